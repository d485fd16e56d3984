#!/usr/bin/env bash
# Install benchmark. One run measures, on archives served over loopback (127.0.0.1 only):
#   1. a 512 MiB deflated build of thousands of files installed by the launcher's download_and_install,
#      against curl -o + sha256sum + unzip -o run one after the other;
#   2. extraction alone: the launcher's unpacking (from its "extract" event to the end of the call,
#      archive already local and verified, deleted at the end) against the unzip -o step of the same
#      round, and against libarchive's bsdtar -xf on the same freshly downloaded archive, alone and
#      followed by deleting that archive as the launcher does;
#   3. peak resident memory of an install above the idle process, for 64 MiB and 1 GiB archives.
# Times are medians of BENCH_RUNS rounds (default 5). Not part of the test suite.
#   tools/bench/install.sh [BUILD_DIR]    (default: build-bench, configured Release)
# BENCH_DIR (default /tmp/varnhold-bench-install) holds the archives and is removed at the end
# unless BENCH_KEEP=1, which also reuses archives made by an earlier run.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-$root/build-bench}
work=${BENCH_DIR:-/tmp/varnhold-bench-install}
runs=${BENCH_RUNS:-5}
mkdir -p "$work"
command -v bsdtar >/dev/null || { echo "bsdtar is missing (Debian libarchive-tools; scripts/setup installs it)" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNHOLD_BUILD_SHELL=OFF >/dev/null
fi
cmake --build "$build" --target varnhold-bench-install >/dev/null
bench_bin=$(find "$build" -name varnhold-bench-install -type f -perm -u+x | head -n1)

server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  if [ "${BENCH_KEEP:-0}" = 1 ]; then rm -rf "$work/ours" "$work/ref" "$work/ref-bsdtar" "$work/ref.zip"; else rm -rf "$work"; fi
}
trap cleanup EXIT

for mib in 512 64 1024; do
  if [ ! -f "$work/build-$mib.zip" ]; then
    echo "making a $mib MiB build archive ..."
    python3 "$root/tools/bench/make_build_zip.py" "$work/build-$mib.zip.part" "$mib"
    mv "$work/build-$mib.zip.part" "$work/build-$mib.zip"
  fi
done

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work" >/dev/null 2>&1 &
server=$!
for _ in $(seq 50); do curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/build-512.zip" && break; sleep 0.1; done

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" "$2"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Installs one archive with the launcher's code into $work/ours; the key=value line lands in $work/ours.out.
ours() {
  rm -rf "$work/ours"
  TMPDIR=$work "$bench_bin" "$1" "$2" "$work/ours" >"$work/ours.out"
}

# ---- 1 and 2: the 512 MiB build, both installers in every round --------------------------------
archive=$work/build-512.zip
size=$(stat -c %s "$archive")
files=$(unzip -Z1 "$archive" | grep -vc '/$')
unpacked=$(unzip -Zt "$archive" | sed -n 's/.* \([0-9]*\) bytes uncompressed.*/\1/p')
digest=$(sha256sum "$archive" | cut -d' ' -f1)
url="http://127.0.0.1:$port/build-512.zip"
: >"$work/times"
for run in $(seq "$runs"); do
  ours "$url" "$digest"
  o_total=$(field seconds "$work/ours.out"); o_extract=$(field extract_seconds "$work/ours.out")

  rm -rf "$work/ref" "$work/ref.zip"
  t0=$(now)
  curl -s -o "$work/ref.zip" "$url"
  t_curl=$(since "$t0"); t1=$(now)
  [ "$(sha256sum "$work/ref.zip" | cut -d' ' -f1)" = "$digest" ]
  t_sha=$(since "$t1"); t2=$(now)
  unzip -q -o "$work/ref.zip" -d "$work/ref"
  t_unzip=$(since "$t2"); r_total=$(since "$t0")
  rm -rf "$work/ref-bsdtar"; mkdir "$work/ref-bsdtar"; t3=$(now)
  bsdtar -xf "$work/ref.zip" -C "$work/ref-bsdtar"
  t_bsdtar=$(since "$t3"); t4=$(now)
  rm "$work/ref.zip"
  t_rm=$(since "$t4")
  echo "$o_total $o_extract $r_total $t_curl $t_sha $t_unzip $t_bsdtar $t_rm" >>"$work/times"
  printf 'round %d: ours %.2f s (extract %.2f s), reference %.2f s (curl %.2f, sha256sum %.2f, unzip %.2f); bsdtar %.2f, rm %.2f\n' \
    "$run" "$o_total" "$o_extract" "$r_total" "$t_curl" "$t_sha" "$t_unzip" "$t_bsdtar" "$t_rm"
done
diff -rq "$work/ours" "$work/ref" >/dev/null && diff -rq "$work/ours" "$work/ref-bsdtar" >/dev/null && same=yes || same=NO
rm -rf "$work/ref-bsdtar"
col() { awk -v c="$1" '{ print $c }' "$work/times" | median; }
o_total=$(col 1); o_extract=$(col 2); r_total=$(col 3); t_curl=$(col 4); t_sha=$(col 5); t_unzip=$(col 6)
t_bsdtar=$(col 7); t_bsdtar_rm=$(awk '{ print $7 + $8 }' "$work/times" | median)
peak_512=$(( $(field peak_kib "$work/ours.out") - $(field idle_kib "$work/ours.out") ))

# ---- 3: memory above the idle process ------------------------------------------------------------
declare -A above idle
for mib in 64 1024; do
  a=$work/build-$mib.zip
  ours "http://127.0.0.1:$port/build-$mib.zip" "$(sha256sum "$a" | cut -d' ' -f1)"
  idle[$mib]=$(field idle_kib "$work/ours.out")
  above[$mib]=$(( $(field peak_kib "$work/ours.out") - ${idle[$mib]} ))
done

awk -v size="$size" -v files="$files" -v unpacked="$unpacked" -v runs="$runs" -v same="$same" \
    -v ot="$o_total" -v oe="$o_extract" -v rt="$r_total" -v tc="$t_curl" -v ts="$t_sha" -v tu="$t_unzip" \
    -v tb="$t_bsdtar" -v tbr="$t_bsdtar_rm" \
    -v m64="${above[64]}" -v m1g="${above[1024]}" -v m512="$peak_512" -v idle="${idle[64]}" 'BEGIN {
  mib = size / 1048576
  printf "\narchive: %.1f MiB, %d files, %.1f MiB unpacked; medians of %d rounds; same files unpacked: %s\n", \
    mib, files, unpacked / 1048576, runs, same
  printf "\n1. install over loopback\n"
  printf "   download_and_install                   %6.2f s  %7.1f MiB/s\n", ot, mib / ot
  printf "   curl -o + sha256sum + unzip -o          %6.2f s  %7.1f MiB/s  (%.2f + %.2f + %.2f)\n", rt, mib / rt, tc, ts, tu
  r = ot / rt
  printf "   ratio ours / reference                 %6.2f   goal < 0.90 (aim 0.80): %s\n", r, r < 0.8 ? "met, aim met" : r < 0.9 ? "met" : "MISSED"
  printf "\n2. extraction alone, local archive\n"
  printf "   launcher unpacking                     %6.2f s  %7.1f MiB/s of output\n", oe, unpacked / 1048576 / oe
  printf "   unzip -o                               %6.2f s  %7.1f MiB/s of output\n", tu, unpacked / 1048576 / tu
  printf "   bsdtar -xf                             %6.2f s  %7.1f MiB/s of output\n", tb, unpacked / 1048576 / tb
  printf "   bsdtar -xf, then rm of the archive     %6.2f s\n", tbr
  r = oe / tu
  printf "   ratio ours / unzip                     %6.2f   goal <= 1.10: %s\n", r, r <= 1.1 ? "met" : "MISSED"
  r = oe / tb
  printf "   ratio ours / bsdtar -xf                %6.2f   goal <= 1.00: %s\n", r, r <= 1.0 ? "met" : "MISSED"
  r = oe / tbr
  printf "   ratio ours / bsdtar -xf + rm           %6.2f   (ours ends by deleting its archive too)\n", r
  printf "\n3. peak resident memory above the idle process (idle %.1f MiB)\n", idle / 1024
  printf "    64 MiB archive                        %6.1f MiB  goal < 16: %s\n", m64 / 1024, m64 < 16384 ? "met" : "MISSED"
  printf "   512 MiB archive                        %6.1f MiB  goal < 16: %s\n", m512 / 1024, m512 < 16384 ? "met" : "MISSED"
  printf "     1 GiB archive                        %6.1f MiB  goal < 16: %s\n", m1g / 1024, m1g < 16384 ? "met" : "MISSED"
}'
