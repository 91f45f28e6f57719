// The service program run in a temporary installation root for program-level
// tests: <root>/bin holds a copy of the program (it finds its folder from its
// own file), <root>/conf/configuration.json is written the way the installer
// writes it, the agent ports are free loopback ports, cloud probing is off and
// the start-up wait and supervision tick are shortened with the program's
// options. The collector address points at a loopback port given by the test.
//
//   ServiceProcess service(root, {.log_level = "TRACE", .collector_port = stub_port});
//   utilerror::Error err = service.Start();
//   service.WaitForLog("\tStarting service [");
//   ...
//   std::optional<int> code = service.Stop();   // SIGTERM, then waits
//
// The destructor kills a program that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/utilerror/error.h"

namespace servicetest {

// Upper bound for waits on the program; never reached when it behaves.
inline constexpr std::chrono::milliseconds kPatience{30000};
// Upper bound for the program's start and stop on a loaded machine.
inline constexpr std::chrono::milliseconds kStartStopPatience{30000};
inline constexpr int kTickMs = 20;

struct ServiceSettings {
  std::string license_key = "onpre-test-account-key";
  std::string log_level = "INFO";  // "service.log.level"
  int status_port = 0;             // 0: a free loopback port
  int data_port = 0;               // 0: a free loopback port
  int collector_port = 0;          // "apm.port" of the loopback collector
  std::size_t memory_budget_mib = 0;  // --memory-budget-mib; 0: the program's default
};

// The environment of a program under test: a fixed PATH, cloud probing off,
// the sanitizers' options of this process passed through, then `extra`
// ("NAME=value" each).
std::vector<std::string> ProgramEnvironment(const std::vector<std::string>& extra = {});

// Starts a program (args[0] is its path) with exactly `env`, without a shell.
// Its standard output and error go to `output` when one is given. Returns the
// process id.
utilerror::Result<pid_t> StartProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                      const std::filesystem::path& output = {});

// Polls `condition` every few milliseconds until it holds or `max_wait` passed.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds max_wait = kPatience);

// A loopback port that was free a moment ago.
int FreePort();

std::string ReadFile(const std::filesystem::path& path);
// Replaces the file's content with `text`.
void WriteFile(const std::filesystem::path& path, const std::string& text);
// How often `what` occurs in `text` (overlapping occurrences count).
std::size_t Count(const std::string& text, const std::string& what);

// One line of the service log: "[LEVEL]\t[time]\tmessage".
struct LogLine {
  std::string level;
  std::string message;
  // "[LEVEL]\tmessage": the line without its time stamp.
  std::string WithoutTime() const { return "[" + level + "]\t" + message; }
};

// Complete lines of `text` from byte `from` on (a last line still being
// written is left out).
std::vector<LogLine> ParseLog(const std::string& text, std::size_t from = 0);

// Reads a log file as it grows: each call to NewLines returns the complete
// lines added since the previous call (reading only the new bytes).
class LogFollower {
 public:
  explicit LogFollower(std::filesystem::path path) : path_(std::move(path)) {}
  std::vector<LogLine> NewLines();

 private:
  std::filesystem::path path_;
  std::size_t offset_ = 0;  // bytes of complete lines returned so far
};

// Threads of a running process now (the entries of /proc/<pid>/task).
std::size_t ThreadCount(pid_t pid);

class ServiceProcess {
 public:
  ServiceProcess(std::filesystem::path root, ServiceSettings settings);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Prepares the installation root and starts the program.
  utilerror::Error Start();

  // SIGTERM, then the exit status once the program ended; empty when it did
  // not end in time.
  std::optional<int> Stop();

  bool Running();

  // Resident memory of the running program now (VmRSS) and at its highest so
  // far (VmHWM), in bytes; empty when it is not running.
  std::optional<std::size_t> ResidentBytes() const { return StatusBytes("VmRSS:"); }
  std::optional<std::size_t> PeakResidentBytes() const { return StatusBytes("VmHWM:"); }

  const ServiceSettings& settings() const { return settings_; }
  std::filesystem::path LogFile() const { return root_ / "logs" / "service" / "service.log"; }
  std::string Log() const { return ReadFile(LogFile()); }

  // Length of the log up to its last complete line: a mark for "from now on".
  std::size_t LogMark() const;
  // True once `text` appears in the log at or after byte `from`.
  bool WaitForLog(const std::string& text, std::size_t from = 0,
                  std::chrono::milliseconds max_wait = kPatience) const;

 private:
  std::optional<std::size_t> StatusBytes(const std::string& field) const;

  std::filesystem::path root_;
  ServiceSettings settings_;
  pid_t pid_ = -1;
};

}  // namespace servicetest
