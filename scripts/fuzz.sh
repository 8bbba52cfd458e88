#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every one of them at the same time for a while, each from its seed
# corpus in tests/fuzz/corpus/ plus what earlier runs of this build folder found.
#   scripts/fuzz.sh                 10 seconds per target (the CI smoke run)
#   scripts/fuzz.sh 3600            an hour per target
#   scripts/fuzz.sh 600 warp_fuzz   only the named targets
# Findings go to build/fuzz/findings/; the exit status is non-zero when a
# target failed. See docs/fuzzing.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZEL_BUILD_DIR:-$root/build}/fuzz
seconds=${1:-10}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(pgm_fuzz bmp_fuzz processor_fuzz warp_fuzz histo_fuzz bitmap_fuzz session_fuzz record_fuzz)

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEL_SANITIZE=address,undefined -DZEL_BUILD_FUZZ=ON -DZEL_BUILD_TESTS=OFF > "$build.configure.log" 2>&1 \
    || { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" --target fuzz_targets -j "${ZEL_JOBS:-4}"

mkdir -p "$build/findings"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for t in "${targets[@]}"; do
  # New inputs land in the build folder's corpus; the seeds in the tree stay as they are.
  mkdir -p "$build/corpus/$t"
  "$build/bin/$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
    "$build/corpus/$t" "$root/tests/fuzz/corpus/$t" > "$build/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log")
    echo "$t: ${runs:-?} executions in ${seconds} s, no finding"
  else
    echo "$t: FAILED (log: $build/$t.log)"
    grep -E 'ERROR|property failed|SUMMARY|Test unit written' "$build/$t.log" | head -20 || true
    failed=1
  fi
done
exit $failed
