/*
 * Opens, writes, copies and removes files. WriteCurrentPID and CopyFile both go through OpenFile
 * and set the permission bits only after the content is written and the file closed; their own
 * failures become a text of operation, path and system error. RemoveAll stands apart: it works
 * depth first and reports through a std::error_code.
 */
#include "pkg/utilstd/files.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "pkg/utilstd/os.h"
#include "pkg/utilstd/paths.h"
#ifdef _WIN32
#include "pkg/utilstd/unicode.h"
#endif

namespace utilstd {

namespace {

utilerror::Error PathError(const char* op, const std::string& path, int error_number) {
  return utilerror::Error(std::string(op) + " " + path + ": " + ErrorText(error_number));
}

}  // namespace

std::FILE* OpenFile(const std::string& path, const char* mode) {
#ifdef _WIN32
  return ::_wfopen(ToWide(path).c_str(), ToWide(mode).c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

utilerror::Error WriteCurrentPID(const std::string& path) {
  std::FILE* f = OpenFile(path, "wb");
  if (f == nullptr) return PathError("open", path, errno);
  const std::string pid = std::to_string(CurrentProcessId());
  const bool written = std::fwrite(pid.data(), 1, pid.size(), f) == pid.size();
  // Saved because fclose may change errno. The close result counts too, as buffered bytes may
  // reach the file only then.
  const int write_errno = errno;
  if (std::fclose(f) != 0 || !written) return PathError("write", path, written ? errno : write_errno);
  return SetFileModeBits(path, kFileMode);
}

utilerror::Error CopyFile(const std::string& source, const std::string& target) {
  std::FILE* in = OpenFile(source, "rb");
  if (in == nullptr) return PathError("open", source, errno);
  std::FILE* out = OpenFile(target, "w+b");
  if (out == nullptr) {
    // Closing the source could overwrite the reason the target did not open.
    const int open_errno = errno;
    std::fclose(in);
    return PathError("open", target, open_errno);
  }

  utilerror::Error err;
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
    if (n > 0 && std::fwrite(buffer, 1, n, out) != n) {
      err = PathError("write", target, errno);
      break;
    }
    // A short read means the end or an error, and ferror tells which. A source of exactly 64 KiB
    // takes a second read, which returns 0.
    if (n < sizeof buffer) {
      if (std::ferror(in)) err = PathError("read", source, errno);
      break;
    }
  }
  std::fclose(in);
  // An earlier read or write error is kept in preference to the one from closing.
  if (std::fclose(out) != 0 && !err) err = PathError("close", target, errno);
  if (err) return err;

  auto mode = FileModeBits(source);
  if (!mode.ok()) return mode.error();
  return SetFileModeBits(target, *mode);
}

std::uintmax_t RemoveAll(const std::filesystem::path& path, std::error_code& ec) {
  namespace fs = std::filesystem;
  // The link itself is looked at, so a link to a folder is not listed but goes to fs::remove
  // below.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) {
    if (!fs::exists(status)) ec.clear();  // nothing there
    return 0;
  }
  std::uintmax_t removed = 0;
  if (fs::is_directory(status)) {
    // The listing is completed before anything is removed, as it is unspecified whether an open
    // iterator notices changes to its folder.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return removed;
    for (const fs::path& entry : entries) {
      removed += RemoveAll(entry, ec);
      // The first failure ends the removal at every level, and the count so far is still returned.
      if (ec) return removed;
    }
  }
  if (fs::remove(path, ec)) ++removed;
  return removed;
}

}  // namespace utilstd
