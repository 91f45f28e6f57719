// The operating-system calls of utilstd, in one place so another platform
// changes only os_<system>.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/utilerror/error.h"

namespace utilstd {

int64_t CurrentProcessId();

// The name of the account the process runs as, as the system reports it.
utilerror::Result<std::string> CurrentUsername();

// The value of an environment variable; empty when it is not defined (a
// variable defined with the empty value gives the empty text).
std::optional<std::string> LookupEnv(const std::string& name);

// The permission bits (rwx for owner, group, others) of a file.
utilerror::Result<unsigned> FileModeBits(const std::string& path);
utilerror::Error SetFileModeBits(const std::string& path, unsigned mode);

// A file's modification time in milliseconds since 1970-01-01 UTC, and
// setting it (to the millisecond; the C++ library has whole seconds only on
// Windows).
utilerror::Result<int64_t> FileModifiedMillis(const std::string& path);
utilerror::Error SetFileModifiedMillis(const std::string& path, int64_t millis);

// The system's text for an error number.
std::string ErrorText(int error_number);

}  // namespace utilstd
