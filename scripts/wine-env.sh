# Sourced by wine-run.sh and wine-session.sh: wine64, quiet, in a prefix of
# this checkout's own, build/wine-prefix (or the one WINEPREFIX names). Its
# own, so that stopping its server stops no other checkout's tests.
: "${WINEPREFIX:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/wine-prefix}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

# Makes the prefix once, even when several programs start at the same time,
# and returns only after the set-up's own server has exited: a program that
# started meanwhile could meet that server on its way out. The mark is
# written last, so a set-up cut short is done again.
make_wine_prefix() {
  local ready=$WINEPREFIX/.velmar-ready
  [[ -f $ready ]] && return
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [[ ! -f $ready ]]; then
      if ! "$wine" wineboot --init > "$WINEPREFIX/wineboot.log" 2>&1; then
        cat "$WINEPREFIX/wineboot.log" >&2
        exit 1
      fi
      "$wineserver" -w
      touch "$ready"
    fi
  ) 9> "$WINEPREFIX.lock"
}
