#!/usr/bin/env bash
# The prefix helpers against Wine's architectures: a prefix records the
# architectures it was made with; one recorded with others (as one made
# before wine32 was installed) is made anew, one recorded with the same is
# kept; and a program of this build starts in the remade prefix.
#   wine_prefix_test.sh SCRATCH_DIR PROGRAM [ARGS...]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scratch=$1
shift
rm -rf "$scratch"
mkdir -p "$scratch"
export TAPCAL_WINE_PREFIX="$scratch/prefix"
# shellcheck source=../../cmake/wine-env.sh
. "$here/../../cmake/wine-env.sh"
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
cleanup() {
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  tapcal_wine_server_folder_remove
  if [ "$failures" -eq 0 ]; then
    rm -rf "$scratch"
  else
    echo "its files are kept in $scratch"
  fi
}
trap cleanup EXIT

arches=$(tapcal_wine_arches)
[ -n "$arches" ] || fail "no Wine architecture found"

tapcal_wine_prefix_ready
[ "$(cat "$WINEPREFIX/.tapcal-arches" 2>/dev/null)" = "$arches" ] ||
  fail "a new prefix records '$(cat "$WINEPREFIX/.tapcal-arches" 2>/dev/null)', not '$arches'"

# Made with the same architectures: kept as it is.
touch "$WINEPREFIX/kept"
tapcal_wine_prefix_ready
[ -f "$WINEPREFIX/kept" ] || fail "a prefix made with the same architectures was made anew"

# Made with other architectures: made anew, and recorded with these.
echo "an-older-wine" >"$WINEPREFIX/.tapcal-arches"
tapcal_wine_prefix_ready
[ ! -f "$WINEPREFIX/kept" ] || fail "a prefix made with other architectures was kept"
[ "$(cat "$WINEPREFIX/.tapcal-arches" 2>/dev/null)" = "$arches" ] ||
  fail "the remade prefix records '$(cat "$WINEPREFIX/.tapcal-arches" 2>/dev/null)'"

# The remade prefix starts a program of this build's architecture.
if ! wine "$@" >"$scratch/program.out" 2>&1; then
  fail "the program does not start in the remade prefix: $(head -c 400 "$scratch/program.out")"
fi

[ "$failures" -eq 0 ] && echo "passed ($arches)"
[ "$failures" -eq 0 ]
