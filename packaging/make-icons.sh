#!/usr/bin/env bash
# Renders panecast.svg into the PNG sizes of the hicolor icon theme (icons/panecast-N.png).
# Run it after changing the SVG; the PNGs are kept in the repository so a build needs no renderer.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
convert=/usr/bin/convert  # /usr/local/bin/convert may be a stand-in
mkdir -p "$here/icons"
for size in 16 22 24 32 48 64 128 256; do
  # Render at four times the size, then scale down: the internal SVG renderer has no antialiasing
  # worth the name at small sizes.
  "$convert" -background none -density $((96 * size / 64)) "$here/panecast.svg" \
    -resize "${size}x${size}" -depth 8 -strip -define png:exclude-chunks=date,time \
    "$here/icons/panecast-$size.png"
done
