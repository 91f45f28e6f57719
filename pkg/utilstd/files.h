// The two file operations of the service's start and stop.
//
// Files are created with permission bits 0644: readable by all, written by
// the owner only.
#pragma once

#include <string>

#include "pkg/utilerror/error.h"

namespace utilstd {

inline constexpr unsigned kFileMode = 0644;

// Writes the process id in decimal, without a line end, creating or
// replacing the file.
utilerror::Error WriteCurrentPID(const std::string& path);

// Copies every byte of `source` to `target`, creating or truncating the
// target; the target then carries the source's permission bits, so a copied
// program stays executable. Opening the source fails first, before the target
// is touched.
utilerror::Error CopyFile(const std::string& source, const std::string& target);

}  // namespace utilstd
