# Linux: libcurl and OpenSSL for HTTP, TLS and hashing; RE2 through pkg-config.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# Platform-specific sources are named <name>_posix.cpp here.
set(APM_PLATFORM_SUFFIX posix)
set(APM_ASIO_PLATFORM_DEFINITIONS ASIO_HAS_STD_ALIGNED_ALLOC=1)
set(APM_BUILD_TOOLS_AND_PROGRAM_TESTS ON)
# Every target has its Linux code.
set(APM_PLATFORM_PENDING "")
