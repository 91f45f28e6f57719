// The few file operations of the log writer, behind an interface so tests can
// slow the writer down or make files fail, and so another operating system
// changes only its log_file_<system>.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/utilerror/error.h"

namespace utillogger {

// A file opened for appending; closed when destroyed.
class LogFile {
 public:
  virtual ~LogFile() = default;
  // Appends the lines in order. Errors are ignored: a log line that cannot be
  // written is lost.
  virtual void Write(const std::string* lines, size_t count) = 0;
};

class LogFileSystem {
 public:
  virtual ~LogFileSystem() = default;
  // Creates the directory and its missing parents, then opens directory/name
  // for appending, creating the file.
  virtual utilerror::Result<std::unique_ptr<LogFile>> OpenAppend(const std::string& directory,
                                                                  const std::string& name) = 0;
  // Size in bytes, or empty when the file does not exist or cannot be read.
  virtual std::optional<uint64_t> FileSize(const std::string& path) = 0;
  // Renames, replacing the target. False when the rename failed.
  virtual bool Rename(const std::string& from, const std::string& to) = 0;
};

// The operating system's files. On POSIX systems directories are created with
// mode 0755 and files with mode 0644 (before the umask); on Windows they take
// the permissions of their parent folder. An open log file may be renamed.
std::shared_ptr<LogFileSystem> NewOsLogFileSystem();

// directory + separator + name.
std::string JoinPath(std::string_view directory, std::string_view name);

}  // namespace utillogger
