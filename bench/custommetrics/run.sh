#!/usr/bin/env bash
# Builds and runs the custom-metrics benchmarks (loopback only): aggregation,
# hand-over, finalising and writing, memory per series and per value, and the
# data-port load with custom-metrics-only lines.
#   bench/custommetrics/run.sh [--lines N] [--agents N]
# BUILD_DIR chooses the build folder (default build/release; configured as a
# release build when it does not exist yet).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DAPM_BENCH=ON >/dev/null
fi
ninja -C "$build" -j2 custommetrics_bench >/dev/null
"$build/bench/custommetrics_bench" --benchmark_counters_tabular=true
"$build/bench/custommetrics_bench" memory
exec "$build/bench/custommetrics_bench" dataport "$@"
