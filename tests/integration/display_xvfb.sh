#!/usr/bin/env bash
# display_xvfb.sh program [args...]
#
# Runs a Windows test program of the live display on an X server of its own:
# starts Xvfb on a free display number (local socket only), runs the
# program with DISPLAY set, and takes screenshots for it on request. The
# program asks for one by creating $TAPCAL_SHOT_DIR/request; the root window
# is then captured with ImageMagick's import into $TAPCAL_SHOT_DIR/shot.ppm
# and $TAPCAL_SHOT_DIR/done is created. Exits with the program's exit value.
set -uo pipefail

work=$(mktemp -d "${TMPDIR:-/tmp}/tapcal-display.XXXXXX")
xvfb_pid=
program_pid=
status=1
cleanup() {
  [ -n "$program_pid" ] && kill -TERM "$program_pid" 2>/dev/null
  if [ -n "$xvfb_pid" ]; then
    kill -TERM "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  # The last screenshot and Xvfb's log stay for a program that failed.
  if [ "$status" -eq 0 ]; then
    rm -rf "$work"
  else
    echo "display_xvfb: its files are kept in $work" >&2
  fi
}
trap cleanup EXIT

# Xvfb takes the first free display number itself (under its own lock, so
# servers started side by side never share one) and writes it to fd 3 once
# it accepts connections.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 200); do
  grep -q '^[0-9][0-9]*$' "$work/display" 2>/dev/null && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q '^[0-9][0-9]*$' "$work/display" 2>/dev/null; then
  echo "display_xvfb: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 2
fi
export DISPLAY=":$(cat "$work/display")"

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
