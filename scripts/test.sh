#!/usr/bin/env bash
# Sets everything up, builds with warnings as errors and runs every test;
# then the same tests under the sanitizers, each fuzz target for a minute,
# the check of the Debian package, and the Windows build with its tests
# under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset ci
cmake --build --preset ci
ctest --preset ci
bash scripts/sanitize.sh
bash scripts/fuzz.sh 60
bash scripts/package-check.sh
bash scripts/windows.sh
