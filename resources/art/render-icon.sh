#!/usr/bin/env bash
# Renders the application icon from icon.svg into the PNG sizes of the hicolor theme:
# ../icons/<N>x<N>.png. They are committed, so the build needs no renderer; run this
# by hand after changing icon.svg. Needs rsvg-convert (librsvg2-bin).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/../icons
command -v rsvg-convert >/dev/null || { echo "render-icon.sh: rsvg-convert is missing" >&2; exit 1; }
mkdir -p "$out"
for size in 16 22 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" "$here/icon.svg" -o "$out/${size}x${size}.png"
  echo "${size}x${size}.png"
done
