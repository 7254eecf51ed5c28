#!/usr/bin/env bash
# Runs a command with one wine server alive from before it starts until after
# it ends, in the project's wine prefix (see wine-env.sh), which is made and
# set up first:
#
#     bash scripts/wine-session.sh ctest --preset windows
#
# Without it every wine program starts a server when none is running, and
# Debian's wrapper starts servers with -p0: a server ends the moment its
# last client leaves. A test starting just then, in parallel or right after
# another, meets the server on its way out and fails with "wine client
# error:0: recvmsg: Connection reset by peer". A persistent server never
# leaves while the command runs.
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
make_wine_prefix
# A server still running (a wine program of this prefix outside a session)
# ends first: `wineserver -p` starts no second one.
"$wineserver" -w
"$wineserver" -p
trap '"$wineserver" -k 2> /dev/null || true' EXIT
# Wine's own services start with the first program and live as long as the
# server, holding on to the standard streams they were started with: started
# here, they hold none of a test's, which a test runner reads to the end.
"$wine" cmd /c exit < /dev/null > /dev/null 2>&1
"$@"
