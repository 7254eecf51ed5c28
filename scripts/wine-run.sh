#!/usr/bin/env bash
# Runs a Windows program under wine64, quietly, in a wine prefix of the
# project's own. The prefix is made at the first start (that takes a few
# seconds), once, even when several tests start at the same time.
set -euo pipefail
: "${WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/velmar-wine}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [[ ! -f $WINEPREFIX/system.reg ]]; then
      "$wine" wineboot --init > /dev/null 2>&1
      /usr/lib/wine/wineserver -w
    fi
  ) 9> "$WINEPREFIX.lock"
fi
exec "$wine" "$@"
