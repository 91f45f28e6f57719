// File operations of the configuration record, kept in one place so another
// operating system changes only file_io.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/utilerror/error.h"

namespace configuration {

// Modification time of the file in milliseconds since 1970-01-01 UTC.
utilerror::Result<int64_t> FileModificationMillis(const std::filesystem::path& path);

utilerror::Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// Writes content to a temporary file beside path, readable and writable by
// its owner only, then renames it over path: a reader sees the old file or
// the new one, never a part.
utilerror::Error ReplaceFileOwnerOnly(const std::filesystem::path& path, std::string_view content);

}  // namespace configuration
