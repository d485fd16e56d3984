#!/usr/bin/env bash
# Renders the roadmap pictures from tools/roadmap/roadmap-{uk,en}.svg into lossy WebP (2000x1091) and
# writes them as base64 into the generated block of src/main.js (RM_UK, RM_EN).
# Needs rsvg-convert (librsvg2-bin) and ImageMagick with WebP, both installed by scripts/setup.
set -euo pipefail
cd "$(dirname "$0")/.."
quality=${ROADMAP_QUALITY:-88}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for lang in uk en; do
  rsvg-convert -w 2000 -h 1091 "tools/roadmap/roadmap-$lang.svg" -o "$work/$lang.png"
  convert "$work/$lang.png" -quality "$quality" -define webp:method=6 "$work/$lang.webp"
  size=$(identify -format '%wx%h' "$work/$lang.webp")
  [ "$size" = 2000x1091 ] || { echo "roadmap-$lang: unexpected size $size" >&2; exit 1; }
  base64 -w0 "$work/$lang.webp" >"$work/$lang.b64"
done

python3 - "$work" <<'PY'
import pathlib, sys
work = pathlib.Path(sys.argv[1])
js = pathlib.Path('src/main.js')
start = '/* ---- roadmap pictures: written by tools/render_roadmap.sh ---- */'
end = '/* ---- end roadmap pictures ---- */'
text = js.read_text(encoding='utf-8')
i, j = text.find(start), text.find(end)
if i < 0 or j < i or text.count(start) != 1 or text.count(end) != 1:
    sys.exit('src/main.js: the roadmap block markers are missing or repeated')
block = '\n'.join([
    start,
    "const RM_UK = '%s';" % (work / 'uk.b64').read_text().strip(),
    "const RM_EN = '%s';" % (work / 'en.b64').read_text().strip(),
    end,
])
js.write_text(text[:i] + block + text[j + len(end):], encoding='utf-8')
PY
echo "roadmap pictures written: uk $(wc -c <"$work/uk.b64") and en $(wc -c <"$work/en.b64") base64 characters"
