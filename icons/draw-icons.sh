#!/usr/bin/env bash
# Draws the Velmiron icon (a white "V" with a gold dot on an indigo-to-cyan rounded square) and writes the
# bundle icons beside this script. Run by hand after changing the artwork; the build only reads the PNGs.
# Needs ImageMagick 6 and icnsutils (png2icns).
set -euo pipefail

out="$(cd "$(dirname "$0")" && pwd)"
im="$(command -v convert-im6.q16 || command -v convert)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

v_shape="polygon 292,330 412,330 512,600 612,330 732,330 572,730 452,730"
"$im" -size 1024x1024 -define gradient:angle=135 gradient:'#4F46E5-#06B6D4' grad.png
"$im" -size 1024x1024 xc:black -fill white -draw "roundrectangle 100,100 923,923 190,190" mask.png
"$im" grad.png mask.png -alpha off -compose CopyOpacity -composite base.png
"$im" -size 1024x1024 xc:none -fill 'rgba(0,0,0,0.22)' \
  -draw "polygon 292,352 412,352 512,622 612,352 732,352 572,752 452,752" -blur 0x14 shadow.png
"$im" base.png shadow.png -compose Over -composite \
  -fill white -draw "$v_shape" \
  -fill '#FDE68A' -draw "circle 512,258 512,216" master.png

size() { "$im" master.png -resize "$1x$1" -depth 8 -strip "PNG32:$2"; }
size 32 "$out/32x32.png"
size 128 "$out/128x128.png"
size 256 "$out/128x128@2x.png"
size 16 i16.png
size 48 i48.png
size 512 i512.png
png2icns "$out/icon.icns" i16.png "$out/32x32.png" i48.png "$out/128x128.png" "$out/128x128@2x.png" i512.png >/dev/null
"$im" master.png -depth 8 -strip -define icon:auto-resize=256,128,64,48,32,16 "$out/icon.ico"
