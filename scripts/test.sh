#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test, then runs
# every test again under AddressSanitizer + UndefinedBehaviorSanitizer, and
# once more under ThreadSanitizer, then cross-builds for Windows and runs the
# Windows tests under Wine (scripts/test-windows.sh).
#   scripts/test.sh            full run (what CI runs)
#   SKIP_SANITIZE=1 scripts/test.sh   skip the AddressSanitizer pass
#   SKIP_TSAN=1 scripts/test.sh       skip the ThreadSanitizer pass
#   SKIP_FUZZ=1 scripts/test.sh       skip the short run of every fuzz target
#   SKIP_WINDOWS=1 scripts/test.sh    skip the Windows cross-build and its tests under Wine
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
# ccache hits across clones: paths inside the tree are hashed relative to it.
export CCACHE_BASEDIR="$(pwd)"
# Debug info then names paths of the clone that filled the cache; a fair price
# for reusing objects across clones.
export CCACHE_NOHASHDIR=1

JOBS=$(nproc)
export CLOUD_METADATA_URL=none   # no test may probe a real metadata service

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
cmake --build build/release -j "$JOBS"
(cd build/release && ctest --output-on-failure -j "$JOBS" --timeout 300)

if [ "${SKIP_FUZZ:-0}" != "1" ]; then
  # Every fuzz target fuzzed for 10 seconds from its seed corpus (clang,
  # libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer); a crash, leak
  # or sanitizer report fails the run. The release pass above already
  # replayed each seed corpus.
  JOBS="$JOBS" ./scripts/fuzz.sh 10
fi

if [ "${SKIP_SANITIZE:-0}" != "1" ]; then
  # Every test again, the program-level ones included: they run the sanitized
  # programs of this build, which get the options below passed through.
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DAPM_SANITIZE=ON -DAPM_BENCH=OFF
  cmake --build build/asan -j "$JOBS"
  (cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure -j "$JOBS" --timeout 300)
fi
if [ "${SKIP_TSAN:-0}" != "1" ]; then
  # Every test once more under ThreadSanitizer; a report fails the test.
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DAPM_TSAN=ON -DAPM_BENCH=OFF
  cmake --build build/tsan -j "$JOBS"
  (cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
     ctest --output-on-failure -j "$JOBS" --timeout 300)
fi
if [ "${SKIP_WINDOWS:-0}" != "1" ]; then
  ./scripts/test-windows.sh
fi
echo "test.sh: all tests passed"
