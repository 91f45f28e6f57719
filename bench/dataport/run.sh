#!/usr/bin/env bash
# Builds and runs the data-port intake benchmark (loopback only).
#   bench/dataport/run.sh [--lines N] [--rounds R] [--agents 1,8,64]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPM_BENCH=ON >/dev/null
ninja -C "$build" dataport_bench >/dev/null
exec "$build/bench/dataport_bench" run "$@"
