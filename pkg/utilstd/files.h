// The file operations of the programs' start, stop and update.
//
// Files are created with permission bits 0644: readable by all, written by
// the owner only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "pkg/utilerror/error.h"

#ifdef _WIN32
// <windows.h> names its own CopyFile as a macro; it is included here first,
// and the macro dropped, so every file sees one name for ours.
#include <windows.h>
#undef CopyFile
#endif

namespace utilstd {

inline constexpr unsigned kFileMode = 0644;

// std::fopen for a UTF-8 path (on Windows through the wide-character call,
// as fopen takes the C library's code page there).
std::FILE* OpenFile(const std::string& path, const char* mode);

// Writes the process id in decimal, without a line end, creating or
// replacing the file.
utilerror::Error WriteCurrentPID(const std::string& path);

// Copies every byte of `source` to `target`, creating or truncating the
// target; the target then carries the source's permission bits, so a copied
// program stays executable. Opening the source fails first, before the target
// is touched.
utilerror::Error CopyFile(const std::string& source, const std::string& target);

// Removes path and, when it is a folder, everything in it (links are removed,
// not followed); a missing path is no error. Each folder is listed once: an
// entry that cannot be removed, or that stays listed because another program
// holds it open, ends the removal with ec set instead of a retry (the C++
// library's remove_all of this toolchain retries such an entry forever on
// Windows). Returns the number of entries removed.
std::uintmax_t RemoveAll(const std::filesystem::path& path, std::error_code& ec);

}  // namespace utilstd
