#!/usr/bin/env bash
# The prefix helpers: a prefix is a copy of the base that wineboot made,
# sharing its system files by hard links and holding its own registry, so
# that nothing Wine or a program does in the copy reaches the base (every
# file of the base is as it was after a run in the copy, whose registry did
# change). A prefix records the architectures it was made with; one recorded
# with others (as one made before wine32 was installed) is made anew, one
# recorded with the same is kept; a base made by another Wine release is
# made anew, and its copies with it; and a program of this build starts in
# the remade prefix.
#   wine_prefix_test.sh SCRATCH_DIR PROGRAM [ARGS...]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scratch=$1
shift
rm -rf "$scratch"
mkdir -p "$scratch"
export TAPCAL_WINE_PREFIX="$scratch/prefix"
export TAPCAL_WINE_BASE="$scratch/base"
# shellcheck source=../../cmake/wine-env.sh
. "$here/../../cmake/wine-env.sh"
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
cleanup() {
  for prefix in "$TAPCAL_WINE_PREFIX" "$TAPCAL_WINE_BASE"; do
    WINEPREFIX=$prefix wineserver -k 2>/dev/null
    WINEPREFIX=$prefix wineserver -w 2>/dev/null
    WINEPREFIX=$prefix tapcal_wine_server_folder_remove
  done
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

# Every file of the base: name, inode, size, time and mode.
snapshot() {
  (cd "$TAPCAL_WINE_BASE" && find . -type f -printf '%P %i %s %T@ %m\n' | sort)
}
inode() {
  stat -c %i "$1"
}

# A cheap copy: the system files shared, the registry its own.
shared=drive_c/windows/system32/kernel32.dll
[ "$(inode "$WINEPREFIX/$shared")" = "$(inode "$TAPCAL_WINE_BASE/$shared")" ] ||
  fail "the copy does not share $shared with the base"
[ ! -w "$TAPCAL_WINE_BASE/$shared" ] || [ "$(id -u)" -eq 0 ] ||
  fail "the base's shared $shared is writable"
[ -z "$(find "$TAPCAL_WINE_BASE/drive_c/windows" -type f -perm /222 ! -name '*.ini' \
          ! -name '*.log' ! -ipath '*/windows/temp/*' | head -1)" ] ||
  fail "the base has shared files that are writable"
for name in system.reg user.reg userdef.reg .update-timestamp; do
  [ -f "$WINEPREFIX/$name" ] || { fail "the copy has no $name"; continue; }
  [ "$(stat -c %h "$WINEPREFIX/$name")" = 1 ] || fail "the copy's $name is a hard link"
done
[ "$(cat "$WINEPREFIX/.update-timestamp")" = disable ] ||
  fail "Wine may update the copy in place: .update-timestamp is not 'disable'"

# A run in the copy changes its registry, and nothing of the base.
before=$(snapshot)
base_registry=$(cat "$TAPCAL_WINE_BASE/user.reg")
wine reg add 'HKCU\Software\tapcal-prefix-test' /v written /d yes /f >/dev/null 2>&1 ||
  fail "wine reg add fails in the copy"
wine "$@" >"$scratch/program.out" 2>&1 ||
  fail "the program does not start in the copy: $(head -c 400 "$scratch/program.out")"
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
grep -q 'tapcal-prefix-test' "$WINEPREFIX/user.reg" ||
  fail "the copy's registry does not hold what was written in it"
[ "$(cat "$TAPCAL_WINE_BASE/user.reg")" = "$base_registry" ] ||
  fail "a run in the copy changed the base's registry"
after=$(snapshot)
[ "$before" = "$after" ] ||
  fail "a run in the copy changed files of the base: $(diff <(echo "$before") <(echo "$after") | head -5)"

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

# Another Wine release installed (its wine.inf of another time): the base and
# its copy were made by the old one, and are made anew.
old_base=$(inode "$TAPCAL_WINE_BASE/$shared")
touch "$WINEPREFIX/kept"
tapcal_wine_inf_stamp() { echo 1; }
tapcal_wine_prefix_ready
[ "$(inode "$TAPCAL_WINE_BASE/$shared")" != "$old_base" ] ||
  fail "a base made by another Wine release was kept"
[ "$(cat "$TAPCAL_WINE_BASE/.tapcal-wine-inf" 2>/dev/null)" = 1 ] ||
  fail "the remade base records '$(cat "$TAPCAL_WINE_BASE/.tapcal-wine-inf" 2>/dev/null)'"
[ ! -f "$WINEPREFIX/kept" ] || fail "a copy of a base of another Wine release was kept"
[ "$(inode "$WINEPREFIX/$shared")" = "$(inode "$TAPCAL_WINE_BASE/$shared")" ] ||
  fail "the remade copy does not share $shared with the remade base"

# The remade prefix starts a program of this build's architecture.
if ! wine "$@" >"$scratch/program.out" 2>&1; then
  fail "the program does not start in the remade prefix: $(head -c 400 "$scratch/program.out")"
fi

[ "$failures" -eq 0 ] && echo "passed ($arches)"
[ "$failures" -eq 0 ]
