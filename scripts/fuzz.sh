#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for SECONDS seconds each
# (default 60), one after the other, each on a working copy of its seed
# corpus in fuzz/corpus/. Stops at the first target that finds a crash or a
# broken property; the input is kept in build/fuzz/artifacts/.
# VELMAR_FUZZ_BUILD_DIR names another build directory than build/fuzz.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(agenda_classify agenda_file lodas_merge record_sort_key format_error_debug)
fi

build_dir=${VELMAR_FUZZ_BUILD_DIR:-build/fuzz}
cmake --preset fuzz -B "$build_dir" >/dev/null
cmake --build "$build_dir"

# Absolute paths: the targets that write files work in a scratch directory
# of their own, below a TMPDIR (on tmpfs where there is one) removed after
# each target, since libFuzzer leaves without cleaning up.
build=$(realpath "$build_dir")
scratch_base=/dev/shm
[[ -d $scratch_base && -w $scratch_base ]] || scratch_base=${TMPDIR:-/tmp}
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  mkdir -p "$corpus"
  cp -n fuzz/corpus/"$target"/* "$corpus"/
  scratch=$(mktemp -d "$scratch_base/velmar-fuzz-$target-XXXXXX")
  echo "== fuzzing $target for $seconds s"
  status=0
  TMPDIR=$scratch "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=60 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$corpus" \
    2>"$build/$target.log" || status=$?
  rm -rf "$scratch"
  if ((status != 0)); then
    tail -n 60 "$build/$target.log"
    echo "== $target failed; the input is in $build/artifacts/" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$build/$target.log"
done
