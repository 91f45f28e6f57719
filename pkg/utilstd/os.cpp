// The operating-system calls of utilstd that the C++ library covers on every
// system; the others are in os_<system>.cpp.
#include "pkg/utilstd/os.h"

#include <filesystem>
#include <system_error>

#include "pkg/utilstd/paths.h"

namespace utilstd {

utilerror::Result<unsigned> FileModeBits(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(ToPath(path), ec);
  if (ec) return utilerror::Error("stat " + path + ": " + ec.message());
  return static_cast<unsigned>(status.permissions() & std::filesystem::perms::all);
}

utilerror::Error SetFileModeBits(const std::string& path, unsigned mode) {
  std::error_code ec;
  std::filesystem::permissions(ToPath(path), static_cast<std::filesystem::perms>(mode & 0777),
                               std::filesystem::perm_options::replace, ec);
  if (ec) return utilerror::Error("chmod " + path + ": " + ec.message());
  return {};
}

std::string ErrorText(int error_number) { return std::generic_category().message(error_number); }

}  // namespace utilstd
