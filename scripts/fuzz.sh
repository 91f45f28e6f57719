#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on, build/fuzz) and runs each one for a while,
# one after the other, one process each.
#   scripts/fuzz.sh               every target for 300 seconds
#   scripts/fuzz.sh 10            every target for 10 seconds (CI)
#   scripts/fuzz.sh 600 dataline_fuzz   one target
#   FUZZ_RUNS=10000000 scripts/fuzz.sh 36000   each target until 10 million
#                                 executions or ten hours, whichever comes first
# Each target starts from its seed corpus testdata/fuzz/<target>/ (with the
# dictionary testdata/fuzz/<target>.dict when there is one); new inputs go to
# a scratch copy under $FUZZ_WORK (default: a fresh temporary folder), never
# into the tree. Prints executions and executions per second per target;
# exits non-zero when any target found a crash, leak or sanitizer report (the
# input is kept under $FUZZ_WORK/<target>/ and named in the output).
# Runs over the same FUZZ_WORK carry on from the corpus the last one left.
# AddressSanitizer keeps every distinct allocation stack it has seen, and
# collectoranswer_fuzz meets new ones all the time (answers nest JSON and
# regular expressions, both taken apart recursively), so that process grows
# by about 250 MB per million executions and would reach the 2 GB limit after
# roughly 6 million: run it in pieces of a few million over one FUZZ_WORK.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-300}
shift || true
export CCACHE_BASEDIR="$(pwd)"
export CCACHE_NOHASHDIR=1
JOBS=${JOBS:-2}
BUILD=build/fuzz

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g -DNDEBUG" -DAPM_FUZZ=ON -DAPM_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" -t fuzz_targets

if [ "$#" -gt 0 ]; then
  TARGETS=("$@")
else
  TARGETS=()
  for dir in testdata/fuzz/*/; do TARGETS+=("$(basename "$dir")"); done
fi

WORK=${FUZZ_WORK:-$(mktemp -d -t apm-fuzz-XXXXXX)}
export CLOUD_METADATA_URL=none
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
printf '%-24s %14s %10s %8s  %s\n' target executions exec/s seconds result
for target in "${TARGETS[@]}"; do
  program="$BUILD/fuzz/$target"
  seeds="testdata/fuzz/$target"
  [ -x "$program" ] || { echo "no fuzz target $target" >&2; exit 2; }
  scratch="$WORK/$target"
  mkdir -p "$scratch/corpus" "$scratch/artifacts"
  cp -r "$seeds"/. "$scratch/corpus/"
  args=("$scratch/corpus" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1
        -artifact_prefix="$scratch/artifacts/" -rss_limit_mb=2048 -timeout=10)
  [ -f "testdata/fuzz/$target.dict" ] && args+=(-dict="testdata/fuzz/$target.dict")
  [ -n "${FUZZ_RUNS:-}" ] && args+=(-runs="$FUZZ_RUNS")
  status=0
  started=$(date +%s)
  "$program" "${args[@]}" >"$scratch/log" 2>&1 || status=$?
  elapsed=$(( $(date +%s) - started ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$scratch/log" | tail -1)
  if [ "$status" -eq 0 ]; then
    result=ok
  else
    result="FAILED (exit $status): $(ls "$scratch/artifacts" | tr '\n' ' ')log $scratch/log"
    failed+=("$target")
  fi
  printf '%-24s %14s %10s %8s  %s\n' "$target" "${runs:-?}" "${rate:-?}" "$elapsed" "$result"
done

echo "scratch corpora and logs: $WORK"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
