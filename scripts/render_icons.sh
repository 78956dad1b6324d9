#!/usr/bin/env bash
# Renders the icon's PNG sizes into app/icons/ (needs rsvg-convert, Debian
# package librsvg2-bin). The PNGs are committed, so building does not need
# this; run it after changing any of the icon's SVG files.
#   16, 24: drawn on whole pixels for that size (quokka-pack-16.svg, -24.svg)
#   32, 48, 64, 128: the scalable icon (app/quokka-pack.svg) rendered at that size;
#   64 and 128 keep the window icon sharp on a desktop scaled to 200%
set -euo pipefail
cd "$(dirname "$0")/../app"
for size in 16 24; do
  rsvg-convert "icons/quokka-pack-$size.svg" -o "icons/quokka-pack-$size.png"
done
for size in 32 48 64 128; do
  rsvg-convert -w "$size" -h "$size" quokka-pack.svg -o "icons/quokka-pack-$size.png"
done
