// The operating-system calls of utilstd (Windows). Texts cross the system
// calls as UTF-16 and are UTF-8 everywhere else.
#include "pkg/utilstd/os.h"

#include <windows.h>

#include <cerrno>
#include <system_error>

#include "pkg/utilstd/system_error.h"
#include "pkg/utilstd/unicode.h"

namespace utilstd {

std::optional<std::string> LookupEnv(const std::string& name) {
  const std::wstring wide_name = ToWide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return FromWide(value);
    }
    value.resize(n);  // n counts the terminating zero when the buffer was short
  }
}

int64_t CurrentProcessId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

utilerror::Result<std::string> CurrentUsername() {
  std::wstring name(257, L'\0');
  DWORD size = static_cast<DWORD>(name.size());
  if (!::GetUserNameW(name.data(), &size)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) {
      return SystemError("user", error);
    }
    name.resize(size);
    if (!::GetUserNameW(name.data(), &size)) {
      return SystemError("user", ::GetLastError());
    }
  }
  name.resize(size > 0 ? size - 1 : 0);  // size counts the terminating zero
  return FromWide(name);
}

namespace {

// FILETIME counts 100 ns since 1601-01-01.
constexpr int64_t kMillisFrom1601To1970 = 11644473600000;

utilerror::Error FileTimeError(const char* what, const std::string& path) {
  // A missing file reads as it does on every system (and from the C++
  // library's file calls here).
  const DWORD error = ::GetLastError();
  const std::string text = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                               ? ErrorText(ENOENT)
                               : SystemErrorText(error);
  return utilerror::Error(std::string(what) + " " + path + ": " + text);
}

}  // namespace

utilerror::Result<int64_t> FileModifiedMillis(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(ToWide(path).c_str(), GetFileExInfoStandard, &data)) return FileTimeError("stat", path);
  ULARGE_INTEGER ticks;
  ticks.LowPart = data.ftLastWriteTime.dwLowDateTime;
  ticks.HighPart = data.ftLastWriteTime.dwHighDateTime;
  return static_cast<int64_t>(ticks.QuadPart / 10000) - kMillisFrom1601To1970;
}

utilerror::Error SetFileModifiedMillis(const std::string& path, int64_t millis) {
  HANDLE file = ::CreateFileW(ToWide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FileTimeError("open", path);
  ULARGE_INTEGER ticks;
  ticks.QuadPart = static_cast<ULONGLONG>(millis + kMillisFrom1601To1970) * 10000;
  FILETIME time{ticks.LowPart, ticks.HighPart};
  const bool ok = ::SetFileTime(file, nullptr, nullptr, &time);
  utilerror::Error error = ok ? utilerror::Error() : FileTimeError("utimes", path);
  ::CloseHandle(file);
  return error;
}

}  // namespace utilstd
