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

# The one prefix that Wine itself makes (wineboot, 1.3 GB, most of it the
# system DLLs) for all the build trees beside this one; every other prefix
# (a build tree's own, its test prefixes, the templates of the end-to-end
# runs) is a cheap copy of it (tapcal_wine_prefix_copy). TAPCAL_WINE_BASE may
# name another.
tapcal_wine_base() {
  echo "${TAPCAL_WINE_BASE:-$(dirname "$(tapcal_find_build_tree)")/wine-base}"
}

# The time stamp of the Wine installation's wine.inf, which a prefix made by
# this Wine holds in .update-timestamp: a prefix that holds another was made
# by another Wine, and Wine would bring it up to date in place at its next
# start (empty when the file is not where Debian puts it).
tapcal_wine_inf_stamp() {
  local inf
  for inf in /usr/share/wine/wine.inf /usr/local/share/wine/wine.inf; do
    if [ -f "$inf" ]; then
      stat -c %Y "$inf"
      return
    fi
  done
}

# Whether a made prefix is of the Wine installed now: the architectures it
# was made with, and the Wine release whose wine.inf it was made from.
tapcal_wine_prefix_current() {
  local prefix=$1 stamp
  [ -f "$prefix/.tapcal-ready" ] || return 1
  [ "$(cat "$prefix/.tapcal-arches" 2>/dev/null)" = "$(tapcal_wine_arches)" ] || return 1
  stamp=$(tapcal_wine_inf_stamp)
  [ -z "$stamp" ] || [ "$(cat "$prefix/.tapcal-wine-inf" 2>/dev/null)" = "$stamp" ]
}

# Which files of a prefix a copy shares with it by hard links: the system
# files under drive_c/windows, which Wine and our programs only read. In a
# run Wine rewrites the registry files *.reg in place and the file
# "wineserver" anew, and all else it or a program writes is new files.
# Everything else is copied, and so are the files under drive_c/windows that
# a Windows program may write (.ini, .log, the temporary folder): about 15 MB
# in all. The shared files are made read-only in the base, so that a write
# through a link fails instead of changing every copy (for all but root).
tapcal_wine_shared_files() {
  (cd "$1" && find drive_c/windows -type f ! -name '*.ini' ! -name '*.log' \
                   ! -ipath 'drive_c/windows/temp/*' -print0)
}

# tapcal_wine_prefix_copy FROM TO: TO made anew as a copy of the prefix FROM,
# its shared files hard links, the rest real copies. Wine never updates a
# copy by itself (.update-timestamp "disable"): it would rewrite the shared
# files in place; a copy of another Wine's prefix is made anew instead.
tapcal_wine_prefix_copy() {
  local from=$1 to=$2 part="$2.part"
  rm -rf "$part" "$to"
  mkdir -p "$(dirname "$to")"
  local shared
  shared=$(mktemp "$(dirname "$to")/.shared.XXXXXX") || return 1
  tapcal_wine_shared_files "$from" >"$shared"
  # Directories and links as they are, every regular file a real copy but
  # the shared ones, which are then linked in.
  (cd "$from" && find . -mindepth 1 -type d -printf '%P\0') |
    (mkdir -p "$part" && cd "$part" && xargs -0 -r mkdir -p) &&
  (cd "$from" && find . \( -type l -o -type f \) ! -name wineserver -printf '%P\0' |
     sort -z | comm -z -23 - <(sort -z "$shared") |
     xargs -0 -r cp -P --preserve=mode,timestamps --parents -t "$part") &&
  (cd "$from" && xargs -0 -r cp -l --parents -t "$part" <"$shared")
  local status=$?
  rm -f "$shared"
  [ "$status" -eq 0 ] || { rm -rf "$part"; return 1; }
  echo disable >"$part/.update-timestamp"
  mv "$part" "$to"
}

# Makes the base with wineboot, once, and leaves no server running in it.
tapcal_wine_base_made() {
  local base=$1
  mkdir -p "$(dirname "$base")"
  (
    flock 9
    if ! tapcal_wine_prefix_current "$base"; then
      WINEPREFIX=$base wineserver -k 9>&- 2>/dev/null || true
      WINEPREFIX=$base wineserver -w 9>&- 2>/dev/null || true
      WINEPREFIX=$base tapcal_wine_server_folder_remove
      rm -rf "$base"
      # The lock's descriptor is closed for Wine: a wineserver may outlive
      # this block and must not hold the lock.
      WINEPREFIX=$base DISPLAY='' wineboot -i >/dev/null 2>&1 9>&- || true
      WINEPREFIX=$base wineserver -w 9>&-
      WINEPREFIX=$base tapcal_wine_server_folder_remove
      rm -f "$base/wineserver"
      [ -d "$base/drive_c/windows" ] || { echo "wineboot made no prefix in $base" >&2; exit 1; }
      tapcal_wine_shared_files "$base" | (cd "$base" && xargs -0 -r chmod a-w)
      tapcal_wine_arches >"$base/.tapcal-arches"
      tapcal_wine_inf_stamp >"$base/.tapcal-wine-inf"
      touch "$base/.tapcal-ready"
    fi
  ) 9>"$base.lock"
}

# Makes the prefix $WINEPREFIX once (serialised between parallel tests), as a
# copy of the base; a prefix made with other Wine architectures (as one made
# before wine32 was installed) or by another Wine release is made anew.
# Starts nothing in it.
tapcal_wine_prefix_made() {
  local base
  base=$(tapcal_wine_base)
  if [ "$WINEPREFIX" = "$base" ]; then
    tapcal_wine_base_made "$base"
    return
  fi
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if ! tapcal_wine_prefix_current "$WINEPREFIX"; then
      tapcal_wine_base_made "$base" 9>&- || exit 1
      if [ -d "$WINEPREFIX" ]; then
        wineserver -k 9>&- 2>/dev/null || true
        wineserver -w 9>&- 2>/dev/null || true
        tapcal_wine_server_folder_remove
      fi
      # Under the base's lock, shared: it is not made anew while copied.
      (flock -s 8; tapcal_wine_prefix_copy "$base" "$WINEPREFIX") 8>"$base.lock" || exit 1
    fi
  ) 9>"$WINEPREFIX.lock"
}

# Makes the prefix once and starts a persistent wineserver for it.
tapcal_wine_prefix_ready() {
  tapcal_wine_prefix_made || return 1
  (
    flock 9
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
