#!/usr/bin/env bash
# Runs a Windows program under wine64 in the project's wine prefix (see
# wine-env.sh), which is made at the first start. The cross-build runs its
# tests through here; scripts/wine-session.sh keeps one wine server alive
# for all of them.
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
make_wine_prefix
exec "$wine" "$@"
