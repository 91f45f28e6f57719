// The operating-system calls of utilstd (POSIX).
#include "pkg/utilstd/os.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <vector>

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

utilerror::Result<int64_t> FileModifiedMillis(const std::string& path) {
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return utilerror::Error("stat " + path + ": " + ec.message());
  const auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

utilerror::Error SetFileModifiedMillis(const std::string& path, int64_t millis) {
  const std::chrono::sys_time<std::chrono::milliseconds> time{std::chrono::milliseconds(millis)};
  std::error_code ec;
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(time), ec);
  if (ec) return utilerror::Error("utimes " + path + ": " + ec.message());
  return {};
}

}  // namespace utilstd
