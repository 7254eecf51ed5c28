#!/usr/bin/env bash
# Sets everything up, builds with warnings as errors and runs every test;
# then the same tests under the sanitizers and each fuzz target for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset ci
cmake --build --preset ci
ctest --preset ci
bash scripts/sanitize.sh
bash scripts/fuzz.sh 60
