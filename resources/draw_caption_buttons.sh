#!/usr/bin/env bash
# Draws the twelve caption-button pictures of the group client's browser window into the
# folder given as the first argument, one 40 x 30 PNG per resource name: rows SYS_CLOSE,
# SYS_MAX, SYS_MIN and SYS_RESTORE, states _NORMAL, _OVER and _SELECT. Run by the build;
# the pictures are our own, drawn here from shapes.
#   draw_caption_buttons.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
im=/usr/bin/convert

glyph() {
  case $1 in
    SYS_CLOSE) echo "line 15,10 25,20|line 25,10 15,20" ;;
    SYS_MAX) echo "rectangle 15,10 25,20" ;;
    SYS_MIN) echo "line 15,15 25,15" ;;
    SYS_RESTORE) echo "rectangle 14,12 22,20|polyline 17,12 17,9 25,9 25,17 22,17" ;;
  esac
}

for row in SYS_CLOSE SYS_MAX SYS_MIN SYS_RESTORE; do
  for state in _NORMAL _OVER _SELECT; do
    back=none
    ink='#333333'
    case $row$state in
      SYS_CLOSE_OVER) back='#E81123' ink=white ;;
      SYS_CLOSE_SELECT) back='#F1707A' ink=white ;;
      *_OVER) back='#E5E5E5' ;;
      *_SELECT) back='#CCCCCC' ;;
    esac
    args=()
    IFS='|' read -ra shapes <<<"$(glyph $row)"
    for s in "${shapes[@]}"; do args+=(-draw "$s"); done
    "$im" -size 40x30 "xc:$back" -fill none -stroke "$ink" -strokewidth 1.2 "${args[@]}" "PNG32:$out/$row$state.png"
  done
done
