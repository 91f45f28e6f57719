#!/usr/bin/env bash
# Builds and runs the benchmarks of the asynchronous assembly (in process, no
# network): the merge and the intake per part, then the figures: 100000
# assemblies ending together (how long intake waits for the lock), memory per
# open assembly and per counted byte, threads with 10000 open assemblies, and
# resident growth under the memory limit.
#   bench/asynchandler/run.sh
# BUILD_DIR chooses the build folder (default build/release; configured as a
# release build when it does not exist yet).
set -euo pipefail
source "$(dirname "$0")/../build_setup.sh" asynchandler_bench
"$build/bench/asynchandler_bench" --benchmark_counters_tabular=true
exec "$build/bench/asynchandler_bench" figures
