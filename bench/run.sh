#!/usr/bin/env bash
# Builds the static converters (release preset) and runs the benchmark on the
# large corpus, generated under /tmp/velmar-bench on first use (about 1 GB
# with the growth and stress corpora). Arguments go to benchmark.py, e.g.
#   bash bench/run.sh --readme bench/README.md     # also update the table here
#   bash bench/run.sh --size small --runs 3
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target velmar_converter_agenda velmar_converter_lodas
python3 bench/benchmark.py --agenda build/release/agenda/velmar_converter_agenda \
  --lodas build/release/lodas/velmar_converter_lodas "$@"
