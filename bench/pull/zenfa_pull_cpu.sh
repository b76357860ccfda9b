#!/bin/sh
# Whole-process cost of one pulled stream: Zenfa pulls URL (window-message code 9) and
# draws it for SECONDS on the current X display, then is asked to close. Meant for
#   farm-bench --vs 'sh -c "timeout -s INT SECONDS gst-launch-1.0 rtspsrc location=URL
#       latency=0 ! rtph264depay ! avdec_h264 ! videoconvert ! ximagesink"'
#       -- bench/pull/zenfa_pull_cpu.sh BIN_DIR URL SECONDS [PROGRAM]
# which counts Zenfa (waited for here) against a GStreamer player of the same stream.
# A private window-message folder and data folder are used, never a user's.
set -eu
bin=$1 url=$2 seconds=$3 program=${4:-Zenfa}
work=$(mktemp -d /tmp/zenfa-pull-cpu.XXXXXX)
mkdir -m 700 "$work/wm"
export LUMORA_WM_DIR="$work/wm" PROGRAMDATA="$work/data" XDG_DATA_HOME="$work/data"
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/lumora-bench-bus SDL_AUDIODRIVER=dummy
# The group client's window, which Zenfa looks for to stay up.
"$bin/wmsg" listen FMTTeamMainForm TeamMainForm >/dev/null 2>&1 &
team=$!
"$bin/$program" >/dev/null 2>&1 &
zenfa=$!
i=0
until "$bin/wmsg" find --class FMTZenfaForm --title ZenfaForm >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -lt 200 ] || { kill $zenfa $team; exit 1; }
  sleep 0.05
done
"$bin/wmsg" copydata --class FMTZenfaForm --title ZenfaForm --wparam 9 --text "[\"$url\"]" --timeout 20000 >/dev/null
sleep "$seconds"
kill -TERM $zenfa
wait $zenfa || true
kill $team 2>/dev/null || true
wait $team 2>/dev/null || true
rm -rf "$work"
