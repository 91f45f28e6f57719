#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and benchmark the relay.
# Idempotent; run as root (or with sudo available) on a fresh Debian 12 machine.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libre2-dev libsimdjson-dev libasio-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tinyproxy-bin openssl ccache procps
  # The fuzz targets (scripts/fuzz.sh): clang, its libFuzzer and sanitizer
  # runtimes, and llvm-symbolizer for readable reports.
  clang libclang-rt-14-dev llvm
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
