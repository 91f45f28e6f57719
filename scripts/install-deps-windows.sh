#!/usr/bin/env bash
# Installs the MinGW-w64 cross toolchain and Wine, and builds the libraries
# that Debian ships only for Linux (RE2, fmt, simdjson, GoogleTest/GMock) from
# their Debian source packages for Windows x86-64. Standalone Asio is
# header-only and copied from the Linux package.
#
# The results land in a cache folder outside the source tree, so fresh clones
# share it (default ~/.cache/apm-mingw-deps, override with MINGW_DEPS_DIR); a
# library already installed there is not built again.
# Idempotent; run as root (or with sudo available) on a Debian 12 machine.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

DEPS_DIR="${MINGW_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/apm-mingw-deps}"
PREFIX="$DEPS_DIR/prefix"
SRC="$DEPS_DIR/src"
TOOLCHAIN="$ROOT/cmake/mingw64.cmake"
JOBS="${JOBS:-2}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  g++-mingw-w64-x86-64-posix wine64 wine
  cmake ninja-build dpkg-dev python3 unicode-data libasio-dev
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Source packages come from the distribution's own archive: add a deb-src line
# for every configured deb source when none is present.
need_update=0
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "install-deps-windows: adding deb-src entries"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $SUDO tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
  else
    grep -hE '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $SUDO tee /etc/apt/sources.list.d/debian-src.list >/dev/null
  fi
  need_update=1
fi

export DEBIAN_FRONTEND=noninteractive
if [ "${#missing[@]}" -ne 0 ] || [ "$need_update" = 1 ]; then
  $SUDO apt-get update -q
fi
if [ "${#missing[@]}" -ne 0 ]; then
  echo "install-deps-windows: installing ${missing[*]}"
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

mkdir -p "$PREFIX/include" "$PREFIX/lib" "$SRC"

# fetch <source package>: unpacks it (Debian patches applied) under $SRC and
# prints the unpacked folder.
fetch() {
  local pkg="$1" dir
  dir="$(find "$SRC" -maxdepth 1 -type d -name "$pkg-*" | head -n1)"
  if [ -z "$dir" ]; then
    (cd "$SRC" && apt-get source -q "$pkg" >&2)
    dir="$(find "$SRC" -maxdepth 1 -type d -name "$pkg-*" | head -n1)"
  fi
  echo "$dir"
}

# cmake_install <source dir> <build name> [cmake options...]
cmake_install() {
  local src="$1" name="$2"
  shift 2
  cmake -S "$src" -B "$DEPS_DIR/build-$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF -DCMAKE_CXX_STANDARD=20 \
    -DCMAKE_PREFIX_PATH="$PREFIX" "$@" >/dev/null
  nice -n 10 cmake --build "$DEPS_DIR/build-$name" -j "$JOBS" >/dev/null
  cmake --install "$DEPS_DIR/build-$name" >/dev/null
}

# Asio: header-only, the Linux package's headers serve as they are.
if [ ! -f "$PREFIX/include/asio.hpp" ]; then
  cp -r /usr/include/asio /usr/include/asio.hpp "$PREFIX/include/"
fi

# fmt
if [ ! -f "$PREFIX/lib/libfmt.a" ]; then
  echo "install-deps-windows: building fmt"
  d="$(fetch fmtlib)"
  cmake_install "$d" fmt -DFMT_TEST=OFF -DFMT_DOC=OFF
fi

# GoogleTest and GMock
if [ ! -f "$PREFIX/lib/libgmock.a" ]; then
  echo "install-deps-windows: building googletest"
  d="$(fetch googletest)"
  cmake_install "$d" googletest -Dgtest_disable_pthreads=OFF
fi

# simdjson: the amalgamated header and source of its source package,
# compiled into one static library with a CMake package file.
if [ ! -f "$PREFIX/lib/libsimdjson.a" ]; then
  echo "install-deps-windows: building simdjson"
  d="$(fetch simdjson)"
  sd="$DEPS_DIR/simdjson-single"
  mkdir -p "$sd"
  cp "$d/singleheader/simdjson.h" "$d/singleheader/simdjson.cpp" "$sd/"
  cat > "$sd/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(simdjson_single LANGUAGES CXX)
add_library(simdjson STATIC simdjson.cpp)
target_include_directories(simdjson PUBLIC $<INSTALL_INTERFACE:include>)
install(TARGETS simdjson EXPORT simdjsonTargets ARCHIVE DESTINATION lib)
install(FILES simdjson.h DESTINATION include)
install(EXPORT simdjsonTargets NAMESPACE simdjson:: DESTINATION lib/cmake/simdjson
        FILE simdjsonConfig.cmake)
EOF
  cmake_install "$sd" simdjson
fi

# RE2: Debian's source strips the generated Unicode tables; they are made
# again from the distribution's Unicode data files.
if [ ! -f "$PREFIX/lib/libre2.a" ]; then
  echo "install-deps-windows: building re2"
  d="$(fetch re2)"
  ucd=/usr/share/unicode
  for f in unicode_casefold unicode_groups perl_groups; do
    [ -f "$d/re2/$f.cc" ] && continue
    case "$f" in
      perl_groups) (cd "$d/re2" && perl make_perl_groups.pl > perl_groups.cc) ;;
      *) (cd "$d/re2" && UNICODE_DATA_DIR="$ucd" python3 "make_$f.py" > "$f.cc") ;;
    esac
  done
  cmake_install "$d" re2 -DRE2_BUILD_TESTING=OFF
fi

echo "install-deps-windows: dependencies in $PREFIX"
