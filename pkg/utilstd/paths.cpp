#include "pkg/utilstd/paths.h"

#include <filesystem>

namespace utilstd {

namespace fs = std::filesystem;

Paths SetCurrentDirectory(const utilerror::Result<std::string>& executable_path) {
  Paths paths;
  if (executable_path.ok()) {
    paths.CURRENT_DIRECTORY = fs::path(*executable_path).lexically_normal().parent_path().string();
  }
  if (paths.CURRENT_DIRECTORY.empty()) {
    paths.INSTALLATION_ROOT = "..";
  } else {
    paths.INSTALLATION_ROOT = fs::path(paths.CURRENT_DIRECTORY).parent_path().string();
    if (paths.INSTALLATION_ROOT.empty()) paths.INSTALLATION_ROOT = "/";
  }
  return paths;
}

}  // namespace utilstd
