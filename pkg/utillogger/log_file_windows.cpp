// Operating-system calls of the log writer (Windows). Paths are UTF-8 and may
// use '/' or '\' as separator.
#include "pkg/utillogger/log_file.h"

#include <windows.h>

#include <ctime>
#include <system_error>

#include "pkg/utillogger/timestamp.h"
#include "pkg/utilstd/system_error.h"
#include "pkg/utilstd/unicode.h"

namespace utillogger {
namespace {

std::string LastErrorText(DWORD error) {
  std::string text = utilstd::SystemErrorText(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates directory and its missing parents.
utilerror::Error MakeDirectories(const std::string& directory) {
  if (directory.empty()) return {};
  size_t i = 0;
  while (i <= directory.size()) {
    const size_t slash = directory.find_first_of("/\\", i);
    const size_t end = slash == std::string::npos ? directory.size() : slash;
    const std::string partial = directory.substr(0, end);
    i = end + 1;
    // The root, a drive ("C:") or the start of a network name.
    if (partial.empty() || partial.back() == ':' || partial == "\\" || partial == "/") continue;
    const std::wstring wide = utilstd::ToWide(partial);
    if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_ALREADY_EXISTS && !(error == ERROR_ACCESS_DENIED && IsDirectory(wide))) {
        return utilerror::Error("mkdir " + partial + ": " + LastErrorText(error));
      }
    }
  }
  if (!IsDirectory(utilstd::ToWide(directory))) {
    return utilerror::Error("mkdir " + directory + ": not a directory");
  }
  return {};
}

class OsLogFile : public LogFile {
 public:
  explicit OsLogFile(HANDLE file) : file_(file) {}
  ~OsLogFile() override { ::CloseHandle(file_); }

  void Write(const std::string* lines, size_t count) override {
    // One write per group of lines; a failed write loses that group, as a
    // failed write loses its line.
    constexpr size_t kGroupBytes = 64 * 1024;
    size_t k = 0;
    while (k < count) {
      buffer_.clear();
      while (k < count && (buffer_.empty() || buffer_.size() + lines[k].size() <= kGroupBytes)) {
        buffer_ += lines[k];
        ++k;
      }
      const char* data = buffer_.data();
      size_t size = buffer_.size();
      while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        if (!::WriteFile(file_, data, chunk, &written, nullptr) || written == 0) break;
        data += written;
        size -= written;
      }
    }
  }

 private:
  HANDLE file_;
  std::string buffer_;
};

class OsLogFileSystem : public LogFileSystem {
 public:
  utilerror::Result<std::unique_ptr<LogFile>> OpenAppend(const std::string& directory,
                                                          const std::string& name) override {
    if (utilerror::Error error = MakeDirectories(directory)) return error;
    const std::string path = JoinPath(directory, name);
    // Appending only: every write lands at the end. Others may read, write,
    // rename and delete the file while it is open (the writer renames it when
    // it rotates).
    HANDLE file = ::CreateFileW(utilstd::ToWide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return utilerror::Error("open " + path + ": " + LastErrorText(::GetLastError()));
    return std::unique_ptr<LogFile>(std::make_unique<OsLogFile>(file));
  }

  std::optional<uint64_t> FileSize(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(utilstd::ToWide(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }

  bool Rename(const std::string& from, const std::string& to) override {
    return ::MoveFileExW(utilstd::ToWide(from).c_str(), utilstd::ToWide(to).c_str(),
                         MOVEFILE_REPLACE_EXISTING) != 0;
  }
};

}  // namespace

std::shared_ptr<LogFileSystem> NewOsLogFileSystem() { return std::make_shared<OsLogFileSystem>(); }

std::tm LocalTime(std::time_t seconds) {
  std::tm result{};
  ::localtime_s(&result, &seconds);
  return result;
}

}  // namespace utillogger
