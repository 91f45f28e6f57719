#include "pkg/utilstd/paths.h"

#include <filesystem>

namespace utilstd {

namespace fs = std::filesystem;

fs::path ToPath(std::string_view utf8) {
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string PathText(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  return PathText(ToPath(folder) / ToPath(name));
}

Paths SetCurrentDirectory(const utilerror::Result<std::string>& executable_path) {
  Paths paths;
  if (executable_path.ok()) {
    paths.CURRENT_DIRECTORY = PathText(ToPath(*executable_path).lexically_normal().parent_path());
  }
  if (paths.CURRENT_DIRECTORY.empty()) {
    paths.INSTALLATION_ROOT = "..";
  } else {
    paths.INSTALLATION_ROOT = PathText(ToPath(paths.CURRENT_DIRECTORY).parent_path());
    if (paths.INSTALLATION_ROOT.empty()) paths.INSTALLATION_ROOT = "/";
  }
  return paths;
}

}  // namespace utilstd
