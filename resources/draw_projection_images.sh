#!/usr/bin/env bash
# Draws the pictures of Zenfa's projection help window and network-check dialog into
# the folder given as the first argument, one PNG per resource name. Run by the build;
# the pictures are our own, drawn here from shapes.
#   draw_projection_images.sh OUTDIR DOWNLOAD_ADDRESS
set -euo pipefail
out=$1
address=$2
mkdir -p "$out"
im=/usr/bin/convert

# draw NAME WIDTH HEIGHT DRAW-ARGS...: a transparent canvas with the given primitives.
draw() {
  local name=$1 w=$2 h=$3
  shift 3
  "$im" -size "${w}x${h}" xc:none "$@" "PNG32:$out/$name.png"
}

# The suffixed copies of a state or device icon at the four screen scales.
scaled() {
  local base=$1 w=$2 h=$3 sep=$4
  shift 4
  for s in 10 15 20 30; do
    local sw=$((w * s / 10)) sh=$((h * s / 10))
    "$im" -size "${w}x${h}" xc:none "$@" -filter Lanczos -resize "${sw}x${sh}!" "PNG32:$out/${base}${sep}${s}.png"
  done
}

# Backgrounds.
draw PROJECTION_BKG 1280 720 \
  -fill '#0C1F3F' -draw 'roundrectangle 0,0 1279,719 18,18' \
  -fill '#0A1935' -draw 'roundrectangle 0,0 1279,56 18,18' -draw 'rectangle 0,28 1279,56' \
  -fill '#16325C' -draw 'rectangle 700,90 701,680' \
  -fill '#112A52' -draw 'roundrectangle 20,170 700,296 12,12'
draw NETCHECK_BKG 520 390 \
  -fill '#0C1F3F' -draw 'roundrectangle 0,0 519,389 14,14' \
  -fill '#0A1935' -draw 'roundrectangle 0,0 519,70 14,14' -draw 'rectangle 0,40 519,70'

# Title bar.
draw LOGO_ICON 24 24 -fill '#2088FF' -draw 'roundrectangle 0,0 23,23 5,5' \
  -fill '#61FFEC' -draw 'polygon 8,6 18,12 8,18'
draw MIN_ICON 56 56 -fill '#FFFFFF' -draw 'rectangle 20,27 35,29'
draw CLOSE_ICON 56 56 -stroke '#FFFFFF' -strokewidth 2 -draw 'line 21,21 35,35' -draw 'line 35,21 21,35'

# Steps.
qrencode -s 4 -m 2 -o "$out/qr_raw.png" "$address"
"$im" "$out/qr_raw.png" -filter point -resize '120x120!' "PNG32:$out/QRCODE.png"
rm -f "$out/qr_raw.png"
draw STEP_NETWORK 146 158 -fill '#15396B' -draw 'roundrectangle 0,0 145,157 12,12' \
  -fill none -stroke '#61FFEC' -strokewidth 4 \
  -draw 'arc 43,20 103,80 220,320' -draw 'arc 55,32 91,68 220,320' \
  -fill '#61FFEC' -stroke none -draw 'circle 73,58 73,62' \
  -fill '#FFFFFF' -draw 'roundrectangle 16,88 129,112 6,6'
draw STEP_CODE 146 158 -fill '#15396B' -draw 'roundrectangle 0,0 145,157 12,12' \
  -fill '#FFFFFF' -draw 'roundrectangle 16,50 129,100 8,8' \
  -fill '#2088FF' -draw 'rectangle 28,106 117,110'
draw WARN_ICON 24 24 -fill '#F4A460' -draw 'polygon 12,2 23,22 1,22' \
  -fill '#0C1F3F' -draw 'rectangle 11,8 13,15' -draw 'rectangle 11,18 13,20'
draw WINKEY_ICON 16 16 -fill '#2B2B2B' -stroke '#FFFFFF' -strokewidth 1 -draw 'roundrectangle 0,0 15,15 3,3' \
  -fill '#FFFFFF' -stroke none -draw 'rectangle 4,4 11,5' -draw 'rectangle 4,10 11,11'

# Code keys.
draw KEY_BKG6 98 98 -fill '#1A4A8A' -stroke '#2088FF' -strokewidth 2 -draw 'roundrectangle 1,1 96,96 12,12'
draw KEY_BKG9 62 98 -fill '#1A4A8A' -stroke '#2088FF' -strokewidth 2 -draw 'roundrectangle 1,1 60,96 10,10'

# State icons (name + state + "_" + scale).
for state in DEF HOT DOWN; do
  case $state in DEF) c='#8FA3C0' ;; HOT) c='#61FFEC' ;; DOWN) c='#2088FF' ;; esac
  scaled "HELP_ICON_${state}" 24 24 _ -fill none -stroke "$c" -strokewidth 2 -draw 'circle 12,12 12,2' \
    -fill "$c" -stroke none -draw 'rectangle 11,7 13,13' -draw 'rectangle 11,16 13,18'
  case $state in DEF) c='#2088FF' ;; HOT) c='#45A0FF' ;; DOWN) c='#1060C0' ;; esac
  scaled "COPY_ICON_${state}" 48 18 _ -fill "$c" -draw 'roundrectangle 0,0 47,17 9,9'
done
for state in DEF HOT; do
  case $state in DEF) fill='#163560' stroke='#2E5A92' ok='#2088FF' ;; HOT) fill='#1F4C8C' stroke='#61FFEC' ok='#45A0FF' ;; esac
  scaled "NET_ICON_${state}" 200 61 _ -fill "$fill" -stroke "$stroke" -strokewidth 2 -draw 'roundrectangle 1,1 198,59 8,8'
  scaled "CHECK_ICON_${state}" 120 38 _ -fill "$ok" -draw 'roundrectangle 0,0 119,37 19,19'
done

# Device icons (name + scale).
scaled WIN_ICON_ 52 52 '' -fill '#3A8DFF' -draw 'roundrectangle 2,6 49,38 4,4' \
  -fill '#0C1F3F' -draw 'rectangle 6,10 45,34' -fill '#3A8DFF' -draw 'rectangle 20,40 31,44' -draw 'rectangle 14,45 37,47'
scaled AND_ICON_ 52 52 '' -fill '#3DDC84' -draw 'roundrectangle 14,2 37,49 5,5' \
  -fill '#0C1F3F' -draw 'rectangle 17,7 34,41' -fill '#3DDC84' -draw 'circle 26,45 26,47'
scaled IOS_ICON_ 52 52 '' -fill '#FF9F43' -draw 'roundrectangle 8,2 43,49 7,7' \
  -fill '#0C1F3F' -draw 'rectangle 11,8 40,42' -fill '#FF9F43' -draw 'circle 26,46 26,47'

draw ADAPTER_ICON 32 32 -fill '#61FFEC' -draw 'roundrectangle 4,6 27,21 3,3' \
  -fill '#0C1F3F' -draw 'rectangle 7,9 24,18' -fill '#61FFEC' -draw 'rectangle 14,22 17,26' -draw 'rectangle 8,26 23,28'
