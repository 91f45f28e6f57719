# Cross-build for Windows x86-64 with MinGW-w64 (the POSIX-threads variant,
# which std::thread and std::mutex need). Programs and tests run under Wine.
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw64.cmake
# Libraries built by scripts/install-deps-windows.sh are found under
# MINGW_DEPS_PREFIX (default the script's cache, ~/.cache/apm-mingw-deps/prefix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

if(NOT MINGW_DEPS_PREFIX)
  if(DEFINED ENV{MINGW_DEPS_PREFIX})
    set(MINGW_DEPS_PREFIX $ENV{MINGW_DEPS_PREFIX})
  else()
    if(DEFINED ENV{XDG_CACHE_HOME})
      set(MINGW_DEPS_PREFIX $ENV{XDG_CACHE_HOME}/apm-mingw-deps/prefix)
    else()
      set(MINGW_DEPS_PREFIX $ENV{HOME}/.cache/apm-mingw-deps/prefix)
    endif()
  endif()
endif()
set(MINGW_DEPS_PREFIX ${MINGW_DEPS_PREFIX} CACHE PATH "Prefix of the MinGW builds of the libraries")

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${MINGW_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and test discovery run the .exe files through Wine.
find_program(_wine NAMES wine wine64)
if(_wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_wine})
endif()
