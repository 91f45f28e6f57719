# Sourced by the in-process benchmark scripts (asynchandler, custommetrics):
#
#   source "$(dirname "$0")/../build_setup.sh" TARGET...
#
# sets root (the repository) and build (BUILD_DIR, default build/release;
# configured as a release build with the benchmarks when it does not exist
# yet) and builds the TARGETs there; they land in "$build/bench".
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DAPM_BENCH=ON >/dev/null
fi
ninja -C "$build" -j2 "$@" >/dev/null
