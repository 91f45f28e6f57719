// What the log writer's file operations share on every operating system.
#include "pkg/utillogger/log_file.h"

namespace utillogger {

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace utillogger
