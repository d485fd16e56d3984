#!/usr/bin/env bash
# Install benchmark: a 512 MiB build archive served over loopback, installed by the launcher's
# download_and_install and by curl -o + sha256sum + unzip in the same run. Prints wall times, peak
# resident memory and their ratios. Not part of the test suite.
#   tools/bench/install.sh [BUILD_DIR]    (default: build-bench, configured Release)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-$root/build-bench}
work=${BENCH_DIR:-/tmp/varnhold-bench}
mkdir -p "$work"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNHOLD_BUILD_SHELL=OFF >/dev/null
fi
cmake --build "$build" --target varnhold-bench-install >/dev/null
bench_bin=$(find "$build" -name varnhold-bench-install -type f -perm -u+x | head -n1)

archive=$work/build.zip
if [ ! -f "$archive" ]; then
  echo "making a 512 MiB build archive in $archive ..."
  # Three quarters incompressible data stored, one quarter text-like data deflated: like a game
  # build of packed assets plus scripts and configuration.
  python3 - "$archive" <<'PY'
import os, random, sys, zipfile
rng = random.Random(7)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr(zipfile.ZipInfo("Varnhold.exe"), b"#!/bin/sh\necho varnhold\n")
    for i in range(48):
        z.writestr(zipfile.ZipInfo(f"data/pak{i:02}.pak"), os.urandom(8 << 20), compress_type=zipfile.ZIP_STORED)
    while os.path.getsize(sys.argv[1]) < (512 << 20) - (4 << 20):
        i = len(z.namelist())
        text = b" ".join(rng.choice(words) for _ in range(1 << 18)) + os.urandom(4 << 20)
        z.writestr(zipfile.ZipInfo(f"scripts/s{i:03}.lua"), text, compress_type=zipfile.ZIP_DEFLATED)
        z.fp.flush()
PY
fi
size=$(stat -c %s "$archive")
digest=$(sha256sum "$archive" | cut -d' ' -f1)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work" >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/build.zip" && break; sleep 0.1; done
url="http://127.0.0.1:$port/build.zip"

peak_kib() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
wall_s() { sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$1" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }'; }

runs=${BENCH_RUNS:-3}
best_ours=; best_ref=; rss_ours=0; rss_ref=0
for run in $(seq "$runs"); do
  rm -rf "$work/ours" "$work/ref"
  TMPDIR=$work /usr/bin/time -v "$bench_bin" "$url" "$digest" "$work/ours" >"$work/ours.out" 2>"$work/ours.time"
  t=$(wall_s "$work/ours.time"); r=$(peak_kib "$work/ours.time")
  [ -z "$best_ours" ] || awk -v a="$t" -v b="$best_ours" 'BEGIN { exit !(a < b) }' && best_ours=$t
  (( r > rss_ours )) && rss_ours=$r

  start=$(date +%s.%N)
  r=0
  for step in "curl -s -o $work/ref.zip $url" "sha256sum $work/ref.zip" "unzip -q -o $work/ref.zip -d $work/ref"; do
    /usr/bin/time -v $step >/dev/null 2>"$work/ref.time"
    s=$(peak_kib "$work/ref.time"); (( s > r )) && r=$s
  done
  t=$(echo "$(date +%s.%N) - $start" | bc)
  [ -z "$best_ref" ] || awk -v a="$t" -v b="$best_ref" 'BEGIN { exit !(a < b) }' && best_ref=$t
  (( r > rss_ref )) && rss_ref=$r
  rm -f "$work/ref.zip"
done

diff -rq "$work/ours" "$work/ref" >/dev/null && same=yes || same=NO
awk -v size="$size" -v to="$best_ours" -v tr="$best_ref" -v ro="$rss_ours" -v rr="$rss_ref" -v runs="$runs" -v same="$same" 'BEGIN {
  mib = size / 1048576
  printf "archive: %.1f MiB, best of %d runs, same files unpacked: %s\n", mib, runs, same
  printf "download_and_install:           %6.2f s  %7.1f MiB/s  peak RSS %6.1f MiB (%.3f of the archive)\n", to, mib / to, ro / 1024, ro / 1024 / mib
  printf "curl -o + sha256sum + unzip:    %6.2f s  %7.1f MiB/s  peak RSS %6.1f MiB (largest of the three)\n", tr, mib / tr, rr / 1024
  printf "time ratio (ours / reference):  %.2f\n", to / tr
}'
