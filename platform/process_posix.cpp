#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "platform/process.h"

extern char** environ;

namespace platform {

std::size_t ResidentMemoryBytes() {
  // "size resident shared ..." in pages.
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

namespace {

utilerror::Error ErrnoError(std::string_view what, int err) {
  return utilerror::Error(std::string(what) + ": " + std::strerror(err));
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

utilerror::Result<std::string> ExecutablePath() {
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return ErrnoError("readlink /proc/self/exe", errno);
  if (static_cast<size_t>(n) >= buffer.size()) {
    return utilerror::Error("readlink /proc/self/exe: path too long");
  }
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

std::string_view ExecutableSuffix() { return ""; }

int ProcessId() { return static_cast<int>(getpid()); }

utilerror::Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  int rc = posix_spawnattr_init(&attr);
  if (rc != 0) return ErrnoError("posix_spawnattr_init", rc);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc != 0) {
    posix_spawnattr_destroy(&attr);
    return ErrnoError("posix_spawnattr", rc);
  }
  // The new program must not hold our standard input.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  pid_t pid = 0;
  // posix_spawnp takes a name holding a "/" as a path and searches PATH otherwise.
  rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return ErrnoError("start " + program, rc);
  return static_cast<int>(pid);
}

std::string PackageInstaller() { return "msiexec"; }

}  // namespace platform
