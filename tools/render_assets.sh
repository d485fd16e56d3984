#!/usr/bin/env bash
# Renders the page's emblem from its vector source: src/assets/logo.svg -> src/assets/logo.png (220x220, alpha).
set -euo pipefail
cd "$(dirname "$0")/.."
convert -background none -density 96 src/assets/logo.svg -resize 220x220 -define png:color-type=6 -strip src/assets/logo.png
identify src/assets/logo.png
