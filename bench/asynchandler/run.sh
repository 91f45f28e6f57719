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
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DAPM_BENCH=ON >/dev/null
fi
ninja -C "$build" -j2 asynchandler_bench >/dev/null
"$build/bench/asynchandler_bench" --benchmark_counters_tabular=true
exec "$build/bench/asynchandler_bench" figures
