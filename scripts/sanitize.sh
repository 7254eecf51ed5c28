#!/usr/bin/env bash
# Builds and runs the sanitizer presets: every test under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the logger, read-ahead and end-to-end
# tests under ThreadSanitizer (the log's flusher thread and the thread that
# reads the files ahead run beside the conversion).
set -euo pipefail
cd "$(dirname "$0")/.."

for preset in asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
