#!/usr/bin/env bash
# Sets everything up, builds the converter and runs it on a copy of the
# example folder, then shows what it wrote.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target velmar_converter_agenda

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r examples/agenda/. "$work"
binary=$PWD/build/release/agenda/velmar_converter_agenda

echo "== Running velmar_converter_agenda in a copy of examples/agenda"
status=0
(cd "$work" && "$binary") || status=$?
echo "== Exit status: $status"
for file in "$work"/*Zusammenfassung*; do
  [[ -e "$file" ]] || continue
  echo "== $(basename "$file")"
  cat "$file"
done
exit "$status"
