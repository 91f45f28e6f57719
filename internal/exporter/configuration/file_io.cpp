#include "internal/exporter/configuration/file_io.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "pkg/utilstd/os.h"
#include "pkg/utilstd/paths.h"

namespace configuration {
namespace {

utilerror::Error OpError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec) {
  return utilerror::Error(std::string(op) + " " + utilstd::PathText(path) + ": " + ec.message());
}

#ifndef _WIN32
std::error_code LastError() { return std::error_code(errno, std::generic_category()); }
#endif

}  // namespace

utilerror::Result<int64_t> FileModificationMillis(const std::filesystem::path& path) {
  return utilstd::FileModifiedMillis(utilstd::PathText(path));
}

utilerror::Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return OpError("read", path, std::make_error_code(std::errc::is_a_directory));
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    std::error_code open_ec = err != 0 ? std::error_code(err, std::generic_category())
                                       : std::make_error_code(std::errc::io_error);
    return OpError("open", path, open_ec);
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return OpError("read", path, std::make_error_code(std::errc::io_error));
  return content;
}

utilerror::Error ReplaceFileOwnerOnly(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
#ifndef _WIN32
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return OpError("open", temporary, LastError());
  // An earlier leftover may carry wider permission bits.
  if (::fchmod(fd, 0600) != 0) {
    std::error_code ec = LastError();
    ::close(fd);
    ::unlink(temporary.c_str());
    return OpError("chmod", temporary, ec);
  }
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec = LastError();
      ::close(fd);
      ::unlink(temporary.c_str());
      return OpError("write", temporary, ec);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::error_code ec = LastError();
    ::unlink(temporary.c_str());
    return OpError("write", temporary, ec);
  }
#else
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return OpError("open", temporary, std::make_error_code(std::errc::permission_denied));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) return OpError("write", temporary, std::make_error_code(std::errc::io_error));
  }
#endif
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return OpError("rename", path, ec);
  }
  return {};
}

}  // namespace configuration
