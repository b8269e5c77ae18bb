#!/usr/bin/env bash
# display_xvfb.sh program [args...]
#
# Runs a Windows test program of the live display on an X server of its own:
# starts Xvfb on a free display number (loopback socket only), runs the
# program with DISPLAY set, and takes screenshots for it on request. The
# program asks for one by creating $TAPCAL_SHOT_DIR/request; the root window
# is then captured with ImageMagick's import into $TAPCAL_SHOT_DIR/shot.ppm
# and $TAPCAL_SHOT_DIR/done is created. Exits with the program's exit value.
set -uo pipefail

work=$(mktemp -d "${TMPDIR:-/tmp}/tapcal-display.XXXXXX")
xvfb_pid=
program_pid=
cleanup() {
  [ -n "$program_pid" ] && kill -TERM "$program_pid" 2>/dev/null
  if [ -n "$xvfb_pid" ]; then
    kill -TERM "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

for n in $(seq 90 120); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$xvfb_pid" 2>/dev/null && [ -e "/tmp/.X11-unix/X$n" ]; then
    export DISPLAY=":$n"
    break
  fi
  # Another server took the number first: try the next one.
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=
done
[ -n "$xvfb_pid" ] || { echo "display_xvfb: no free display for Xvfb" >&2; cat "$work/xvfb.log" >&2; exit 2; }

export TAPCAL_SHOT_DIR=$work
# A wineserver session of its own, whose desktop is on this display.
if [ -n "${TAPCAL_WINE_PREFIX:-}" ]; then
  WINEPREFIX=$TAPCAL_WINE_PREFIX wineserver -k 2>/dev/null
fi
"$@" &
program_pid=$!
while kill -0 "$program_pid" 2>/dev/null; do
  if [ -e "$work/request" ]; then
    rm -f "$work/request"
    import -window root -depth 8 "ppm:$work/shot.tmp" 2>"$work/import.log" &&
      mv -f "$work/shot.tmp" "$work/shot.ppm"
    touch "$work/done"
  fi
  sleep 0.02
done
wait "$program_pid"
status=$?
program_pid=
if [ -n "${TAPCAL_WINE_PREFIX:-}" ]; then
  WINEPREFIX=$TAPCAL_WINE_PREFIX wineserver -k 2>/dev/null
fi
exit $status
