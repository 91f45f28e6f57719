#!/usr/bin/env bash
# Cross-builds the programs and unit tests for Windows x86-64 with MinGW-w64,
# runs the unit tests under Wine through ctest, then service.exe under Wine
# against the native collector stub and agent simulator
# (tests/windows/service_under_wine.sh; their Linux build is made when
# build/release lacks them).
#   scripts/test-windows.sh              install what is missing, build, test
#   JOBS=2 scripts/test-windows.sh       parallel jobs (default: all cores)
#   SKIP_TESTS=1 scripts/test-windows.sh build only
# Wine differs from Windows in a few places that no test may rely on: the
# event log cannot be read back, the Windows Installer's exit codes differ,
# and services end when the last ordinary Wine process exits.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps-windows.sh
export CCACHE_BASEDIR="$(pwd)"
export CCACHE_NOHASHDIR=1
JOBS="${JOBS:-$(nproc)}"

# A Wine prefix outside the tree, made once and shared by clones, without desktop integration
# and without the dialogs Wine shows on a first start.
export WINEPREFIX="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/apm-wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
export CLOUD_METADATA_URL=none   # no test may probe a real metadata service

build_start=$(date +%s)
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
cmake --build build/windows -j "$JOBS"
echo "test-windows: build took $(( $(date +%s) - build_start )) s"

if [ "${SKIP_TESTS:-0}" != "1" ]; then
  test_start=$(date +%s)
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init >/dev/null 2>&1 || true
    wineserver --wait || true
  fi
  # One wineserver for the whole run instead of one per test process, and its
  # session (service manager, devices) started before the first test: a test
  # program that is the session's first process was once seen to wait long
  # at its exit.
  wineserver --persistent=60 || true
  # Ended with the run, so no Wine process outlives it (or holds its output).
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  wine cmd /c exit 0 >/dev/null 2>&1 || true
  (cd build/windows && ctest --output-on-failure -j "$JOBS" --timeout 300)
  if [ ! -x build/release/bin/collector-stub ] || [ ! -x build/release/bin/agent-sim ]; then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
    cmake --build build/release -j "$JOBS" --target collector-stub agent-sim
  fi
  tests/windows/service_under_wine.sh build/windows build/release
  echo "test-windows: tests took $(( $(date +%s) - test_start )) s"
fi
echo "test-windows.sh: done"
