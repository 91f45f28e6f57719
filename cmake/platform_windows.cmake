# Windows (cross-built with MinGW-w64, see cmake/mingw64.cmake): WinHTTP for
# HTTP and TLS, BCrypt for hashing, the service control manager and the event
# log from advapi32, the wide command line split by shell32; RE2 from its
# CMake package. Programs carry the C and C++ runtimes inside (no MinGW DLLs
# beside them).
find_package(re2 CONFIG REQUIRED)
# The same target name as the pkg-config import on Linux, so the packages
# link RE2 alike everywhere.
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::RE2 INTERFACE re2::re2)

add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 UNICODE _UNICODE)
link_libraries(ws2_32 mswsock winhttp bcrypt advapi32 shell32)
add_link_options(-static)

# Platform-specific sources are named <name>_windows.cpp here.
set(APM_PLATFORM_SUFFIX windows)
# MinGW's C runtime has no aligned_alloc; Asio then uses _aligned_malloc.
# The agent ports wait for a listening socket to become readable and then
# accept without blocking; with I/O completion ports Asio waits on a stream
# socket through a zero-byte receive, which a listening socket refuses, so
# Asio runs on its select reactor here.
set(APM_ASIO_PLATFORM_DEFINITIONS ASIO_DISABLE_IOCP)
# Standalone Asio's headers, copied by scripts/install-deps-windows.sh.
set(APM_ASIO_INCLUDE_DIR ${MINGW_DEPS_PREFIX}/include)
# The collector stub, the agent simulator and the program-level tests run on
# the Linux side for now.
set(APM_BUILD_TOOLS_AND_PROGRAM_TESTS OFF)

# Targets whose Windows code is not written yet; they and every target built
# on them are left out of the Windows build (cmake/apm.cmake). None today.
set(APM_PLATFORM_PENDING)
