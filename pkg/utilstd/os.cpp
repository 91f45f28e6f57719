#include "pkg/utilstd/os.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#error "utilstd/os.cpp: the Windows calls belong to the platform layer"
#endif
#include <pwd.h>
#include <unistd.h>

namespace utilstd {

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int64_t CurrentProcessId() { return static_cast<int64_t>(::getpid()); }

utilerror::Result<std::string> CurrentUsername() {
  const uid_t uid = ::geteuid();
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return utilerror::Error("user: lookup userid " + std::to_string(uid) + ": " + ErrorText(rc));
    if (found == nullptr) {
      return utilerror::Error("user: unknown userid " + std::to_string(uid));
    }
    return std::string(found->pw_name);
  }
}

utilerror::Result<unsigned> FileModeBits(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return utilerror::Error("stat " + path + ": " + ec.message());
  return static_cast<unsigned>(status.permissions() & std::filesystem::perms::all);
}

utilerror::Error SetFileModeBits(const std::string& path, unsigned mode) {
  std::error_code ec;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode & 0777),
                               std::filesystem::perm_options::replace, ec);
  if (ec) return utilerror::Error("chmod " + path + ": " + ec.message());
  return {};
}

std::string ErrorText(int error_number) { return std::generic_category().message(error_number); }

}  // namespace utilstd
