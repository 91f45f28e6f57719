#!/usr/bin/env bash
# Builds and runs the custom-metrics benchmarks (loopback only): aggregation,
# hand-over, finalising and writing, memory per series and per value, and the
# data-port load with custom-metrics-only lines.
#   bench/custommetrics/run.sh [--lines N] [--agents N]
# BUILD_DIR chooses the build folder (default build/release; configured as a
# release build when it does not exist yet).
set -euo pipefail
source "$(dirname "$0")/../build_setup.sh" custommetrics_bench
"$build/bench/custommetrics_bench" --benchmark_counters_tabular=true
"$build/bench/custommetrics_bench" memory
exec "$build/bench/custommetrics_bench" dataport "$@"
