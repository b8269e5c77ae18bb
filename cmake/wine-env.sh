# Sourced by the scripts that run Windows programs: sets up the environment of
# the build tree's Wine prefix. TAPCAL_WINE_PREFIX may name another prefix;
# otherwise the prefix lies in the build tree that contains the current
# directory (CTest runs each test in the build tree), or in build/windows.
tapcal_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

tapcal_find_build_tree() {
  local d=$PWD
  while [ "$d" != / ]; do
    if [ -f "$d/CMakeCache.txt" ]; then
      echo "$d"
      return
    fi
    d=$(dirname "$d")
  done
  echo "$tapcal_root/build/windows"
}

if [ -z "${TAPCAL_WINE_PREFIX:-}" ]; then
  TAPCAL_WINE_PREFIX="$(tapcal_find_build_tree)/wine-prefix"
fi
export WINEPREFIX=$TAPCAL_WINE_PREFIX
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer dialogs in a fresh prefix.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64

# The Wine architectures installed here: a prefix holds the system files of
# the architectures that Wine had when it made the prefix, and one made before
# wine32 was installed cannot start any program afterwards, 32-bit or 64-bit.
tapcal_wine_arches() {
  local arches=""
  for loader in /usr/lib/wine/wine64 /usr/lib/wine/wine; do
    [ -x "$loader" ] && arches="$arches ${loader##*/}"
  done
  if [ -z "$arches" ]; then
    # Not Debian's layout: name the Wine build itself.
    arches=" $(wine --version 2>/dev/null)"
  fi
  echo "${arches# }"
}

# Removes the folder of the prefix's wineserver sessions (their socket and
# lock), once its server has ended: Debian's Wine makes it in the temporary
# folder, names it in the prefix's file "wineserver" and leaves it behind.
tapcal_wine_server_folder_remove() {
  local name
  name=$(cat "$WINEPREFIX/wineserver" 2>/dev/null)
  if [[ "$name" =~ ^wine-[A-Za-z0-9_]+$ ]]; then
    rm -rf "${TMPDIR:-/tmp}/$name"
  fi
  true
}

# Makes the prefix once (serialised between parallel tests) and starts a
# persistent wineserver for it. The prefix records the architectures it was
# made with, and a prefix made with others (or before the record existed) is
# made anew.
tapcal_wine_prefix_ready() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    local arches
    arches=$(tapcal_wine_arches)
    if [ -f "$WINEPREFIX/.tapcal-ready" ] &&
       [ "$(cat "$WINEPREFIX/.tapcal-arches" 2>/dev/null)" != "$arches" ]; then
      wineserver -k 9>&- 2>/dev/null || true
      wineserver -w 9>&- 2>/dev/null || true
      tapcal_wine_server_folder_remove
      rm -rf "$WINEPREFIX"
    fi
    if [ ! -f "$WINEPREFIX/.tapcal-ready" ]; then
      # The lock's descriptor is closed for Wine: the wineserver outlives
      # this block and must not hold the lock.
      DISPLAY= wineboot -i >/dev/null 2>&1 9>&- || true
      wineserver -w 9>&-
      echo "$arches" >"$WINEPREFIX/.tapcal-arches"
      touch "$WINEPREFIX/.tapcal-ready"
    fi
    wineserver -p >/dev/null 2>&1 9>&- || true
    # Wine's system processes start with the first program and stay with the
    # persistent wineserver, keeping that program's output open: let a
    # program of ours with no output be that first one, not a test.
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  ) 9>"$WINEPREFIX.lock"
}

# Points COM3 of the prefix at a character device, at once: the dosdevices
# link is what Wine opens; the registry value keeps the mapping when Wine
# rebuilds its device links.
tapcal_map_com3() {
  local device=$1
  # Registry first: Wine may rebuild the links from it; the link made last
  # is the one in force.
  wine reg add 'HKLM\Software\Wine\Ports' /v COM3 /d "$device" /f >/dev/null 2>&1 || true
  ln -sfn "$device" "$WINEPREFIX/dosdevices/com3"
}
