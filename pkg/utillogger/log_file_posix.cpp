// Operating-system calls of the log writer (POSIX).
#include "pkg/utillogger/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "pkg/utillogger/timestamp.h"

namespace utillogger {
namespace {

// Turns the log writer's open, append, size and rename requests into POSIX calls. OpenAppend first
// creates the directory chain, then opens the file and hands the descriptor to an OsLogFile, which
// owns it and closes it on destruction. Open and directory failures come back as error text, while
// write failures are dropped silently.
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;

std::string ErrnoText(int error) {
  // Lowercases the first letter so the text reads on after a prefix, as in "open x: permission
  // denied".
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Creates directory and its missing parents.
utilerror::Error MakeDirectories(const std::string& directory) {
  // An empty directory means the current one: JoinPath then yields the bare name.
  if (directory.empty()) return {};
  std::string partial;
  size_t i = 0;
  // "/var/log" gives "" (skipped), "/var", then "/var/log". The <= lets a trailing slash end the
  // loop after one more mkdir, which reports EEXIST.
  while (i <= directory.size()) {
    const size_t slash = directory.find('/', i);
    const size_t end = slash == std::string::npos ? directory.size() : slash;
    partial = directory.substr(0, end);
    i = end + 1;
    if (partial.empty()) continue;  // the root
    if (::mkdir(partial.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
      return utilerror::Error("mkdir " + partial + ": " + ErrnoText(errno));
    }
  }
  // EEXIST is also reported when a regular file has that name, so the final path is checked here.
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return utilerror::Error("mkdir " + directory + ": not a directory");
  }
  return {};
}

class OsLogFile : public LogFile {
 public:
  explicit OsLogFile(int fd) : fd_(fd) {}
  ~OsLogFile() override { ::close(fd_); }

  void Write(const std::string* lines, size_t count) override {
    // One writev per group of lines; a short or failed write loses the rest of
    // that group, as a failed write loses its line.
    constexpr size_t kGroup = 256;
    iovec vectors[kGroup];
    size_t done = 0;
    while (done < count) {
      const size_t group = std::min(kGroup, count - done);
      size_t bytes = 0;
      for (size_t k = 0; k < group; ++k) {
        // iov_base is not const, but writev only reads from it.
        vectors[k].iov_base = const_cast<char*>(lines[done + k].data());
        vectors[k].iov_len = lines[done + k].size();
        bytes += lines[done + k].size();
      }
      ssize_t written;
      do {
        written = ::writev(fd_, vectors, static_cast<int>(group));
      } while (written < 0 && errno == EINTR);
      if (written >= 0 && static_cast<size_t>(written) < bytes) {
        WriteRest(vectors, group, static_cast<size_t>(written));
      }
      done += group;
    }
  }

 private:
  // Finishes a partial writev. With lines of 10, 20 and 30 bytes and skip 15, the first line is
  // passed over, the second resumes at byte 5 and the third is written whole. An error other than
  // EINTR abandons the rest of this group only.
  void WriteRest(iovec* vectors, size_t group, size_t skip) {
    for (size_t k = 0; k < group; ++k) {
      const char* data = static_cast<const char*>(vectors[k].iov_base);
      size_t size = vectors[k].iov_len;
      if (skip >= size) {
        skip -= size;
        continue;
      }
      data += skip;
      size -= skip;
      skip = 0;
      while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
      }
    }
  }

  int fd_;
};

class OsLogFileSystem : public LogFileSystem {
 public:
  utilerror::Result<std::unique_ptr<LogFile>> OpenAppend(const std::string& directory,
                                                          const std::string& name) override {
    if (utilerror::Error error = MakeDirectories(directory)) return error;
    const std::string path = JoinPath(directory, name);
    int fd;
    do {
      // O_APPEND puts each write at the current end of file; O_CLOEXEC keeps the descriptor out of
      // programs started by exec.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return utilerror::Error("open " + path + ": " + ErrnoText(errno));
    return std::unique_ptr<LogFile>(std::make_unique<OsLogFile>(fd));
  }

  std::optional<uint64_t> FileSize(const std::string& path) override {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<uint64_t>(info.st_size);
  }

  bool Rename(const std::string& from, const std::string& to) override {
    // Fails when the two paths are on different file systems.
    return ::rename(from.c_str(), to.c_str()) == 0;
  }
};

}  // namespace

std::shared_ptr<LogFileSystem> NewOsLogFileSystem() { return std::make_shared<OsLogFileSystem>(); }

std::tm LocalTime(std::time_t seconds) {
  // localtime_r fills this local struct, whereas localtime would return a buffer shared between
  // threads.
  std::tm result{};
  ::localtime_r(&seconds, &result);
  return result;
}

}  // namespace utillogger
