// What program-level tests share: starting a program with its arguments and
// environment, the collector stub program, the service program, its log.
//
// The service program runs in a temporary installation root: <root>/bin holds a copy of the program (it finds its folder from its
// own file), <root>/conf/configuration.json is written the way the installer
// writes it, the agent ports are free loopback ports, cloud probing is off and
// the start-up wait and supervision tick are shortened with the program's
// options; the health endpoint is on a free loopback port too. The collector
// address points at a loopback port given by the test.
//
//   CollectorStub stub(root);
//   utilerror::Result<int> stub_port = stub.Start();
//   ServiceProcess service(root, {.log_level = "TRACE", .collector_port = *stub_port});
//   utilerror::Error err = service.Start();
//   service.WaitForLog("\tStarting service [");
//   ...
//   std::optional<int> code = service.Stop();   // SIGTERM, then waits
//
// The destructors kill a program that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/utilerror/error.h"
#include "pkg/utiljson/any.h"
#include "pkg/utiltest/eventually.h"
#include "pkg/utiltest/ports.h"
#include "pkg/utiltest/temp_root.h"
#include "pkg/utiltest/text.h"

namespace support {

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
  int polling_interval = 60;       // "service.polling.interval", seconds
  std::size_t memory_budget_mib = 0;  // --memory-budget-mib; 0: the program's default
  int health_port = 0;             // "service.health.port"; 0: a free loopback port; negative: key left out
};

// What one start of the service program adds to its usual command line and
// environment.
struct StartExtras {
  std::vector<std::string> arguments = {};    // after the program's own (a later option wins)
  std::vector<std::string> environment = {};  // "NAME=value" each
};

// The environment of a program under test: a fixed PATH, cloud probing off,
// the sanitizers' options of this process passed through, then `extra`
// ("NAME=value" each; one naming a variable already there replaces it, so
// PATH=... puts stand-in programs first).
std::vector<std::string> ProgramEnvironment(const std::vector<std::string>& extra = {});

// Starts a program (args[0] is its path) with exactly `env`, without a shell.
// Its standard output and error go to `output` when one is given; it runs in
// `working_folder` when one is given (else in this process's). Returns the
// process id.
utilerror::Result<pid_t> StartProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                      const std::filesystem::path& output = {},
                                      const std::filesystem::path& working_folder = {});

// Copies the program `name` of this build into `folder` (created when
// missing), as `as_name` when one is given. A copy, not a link: the programs
// find their installation root from their own file.
utilerror::Error CopyProgram(const std::string& name, const std::filesystem::path& folder,
                             const std::string& as_name = "");

// The bounded wait of utiltest, with the patience a program needs.
template <class F>
bool Eventually(F done, std::chrono::milliseconds max_wait = kPatience) {
  return utiltest::Eventually(std::move(done), max_wait);
}

using utiltest::Count;
using utiltest::FreePort;
using utiltest::FreePorts;
using utiltest::ReadFile;
using utiltest::WriteFile;

// A started program: its exit status once it ended; killed when still
// running at the end.
class Process {
 public:
  Process() = default;
  explicit Process(pid_t pid) : pid_(pid) {}
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool Running();
  bool Signal(int signal_number);
  // The exit status (128 + signal when a signal ended it) once the program
  // ended; empty when it did not end within max_wait.
  std::optional<int> WaitExit(std::chrono::milliseconds max_wait = kStartStopPatience);
  // SIGTERM, then WaitExit.
  std::optional<int> Stop();
  void Kill();

 private:
  bool Reap(int flags);

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// One request of the collector stub's record file.
struct RecordedRequest {
  int64_t seq = 0;
  int64_t time_ms = 0;         // when the stub received it
  std::string path;            // "/arh/data"
  std::string instance_id;     // the "instance_id" query parameter; empty when absent
  std::string query;           // the query text as received
  std::map<std::string, std::string> params;  // the query parameters, decoded
  std::string body;            // the body text
  utiljson::Any json;          // the body parsed; null when it is no JSON
  int status = 0;              // answered with; 0 when dropped
};

// Runs the agent simulator of this build with `args` (after the program's
// path) and waits for it to end. Its standard output and error go to
// `output`. Returns the exit status (-1 when it did not start or end) and
// what it printed.
struct AgentSimRun {
  int exit_code = -1;
  std::string output;
};
AgentSimRun RunAgentSim(const std::vector<std::string>& args, const std::filesystem::path& output);

// Runs the agent simulator for one test, numbering its output files in
// `folder` (agent-1.out, agent-2.out, ...) so that each run's output stays.
class AgentSimRunner {
 public:
  explicit AgentSimRunner(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Runs it with `args` and "--port <port>"; what it printed. A test failure
  // when it does not end with status 0.
  std::string Run(std::vector<std::string> args, int port);

 private:
  std::filesystem::path folder_;
  int runs_ = 0;
};

// The requests of a record file in the order received, only those to `path`
// when one is given, and only those for `instance_id` when one is given.
std::vector<RecordedRequest> ReadRecordedRequests(const std::filesystem::path& record, const std::string& path = "",
                                                  const std::string& instance_id = "");

// The collector stub program on a loopback port, recording every request it
// is sent. Its files (port file, record, script, output) go to `folder`.
class CollectorStub {
 public:
  explicit CollectorStub(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Starts the stub on `port` (0: a free one) answering as `script` (JSON;
  // empty: the stub's usual answers) tells, serving GET requests from the
  // folder `files` when one is given, with the further options `arguments`
  // ("--tls"); its port once it listens.
  utilerror::Result<int> Start(const std::string& script = "", int port = 0, const std::filesystem::path& files = {},
                               const std::vector<std::string>& arguments = {});
  std::optional<int> Stop() { return process_.Stop(); }

  // One JSON object a line for each request received.
  std::filesystem::path RecordFile() const { return folder_ / "requests.jsonl"; }
  // ReadRecordedRequests of the record file.
  std::vector<RecordedRequest> Requests(const std::string& path = "", const std::string& instance_id = "") const {
    return ReadRecordedRequests(RecordFile(), path, instance_id);
  }
  // Installs `script` in the running stub (its answers from the next request
  // on); merges with the scripts in force when `merge` is set.
  utilerror::Error Rescript(const std::string& script, bool merge = false);
  Process& process() { return process_; }

 private:
  std::filesystem::path folder_;
  int port_ = 0;
  Process process_;
};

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

  // A fresh installation root: the program's copy, the updater's copy as
  // bin/<PACKAGE_NAME>Updater of the key's edition (when the updater was
  // built) and the configuration file made of the settings. Start does it
  // when it was not done before.
  utilerror::Error Install();
  // Starts the program in the installation root.
  utilerror::Error Start(const StartExtras& extras = {});
  // Start, then waits until the service has started and its data, status and
  // health ports listen; the error holds the log when it did not.
  utilerror::Error StartServing(const StartExtras& extras = {});

  // SIGTERM, then the exit status once the program ended; empty when it did
  // not end in time.
  std::optional<int> Stop() { return process_.Stop(); }
  std::optional<int> WaitExit(std::chrono::milliseconds max_wait = kStartStopPatience) {
    return process_.WaitExit(max_wait);
  }
  bool Signal(int signal_number) { return process_.Signal(signal_number); }
  bool Running() { return process_.Running(); }
  pid_t pid() const { return process_.pid(); }

  // Resident memory of the running program now (VmRSS) and at its highest so
  // far (VmHWM), in bytes; empty when it is not running.
  std::optional<std::size_t> ResidentBytes() const { return StatusBytes("VmRSS:"); }
  std::optional<std::size_t> PeakResidentBytes() const { return StatusBytes("VmHWM:"); }

  const ServiceSettings& settings() const { return settings_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path ConfigFile() const { return root_ / "conf" / "configuration.json"; }
  // The updater's name of the key's edition ("<PACKAGE_NAME>Updater").
  std::string UpdaterName() const;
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
  bool installed_ = false;
  Process process_;
};

// Registers the agent-sim's application instance ("Shop", PHP) of host
// 127.0.0.1 with its application on `app_port` (0: always active) through
// the service's status port: a query, the wait for the log line
// "\tRetrying arh/connect stopped for [PHP-Shop-127.0.0.1-<app_port>]\n", a
// second query. The instance id of the second reply, or an error with what
// went wrong. The agent-sim's output goes to files in `output_folder`.
utilerror::Result<std::string> RegisterInstance(const ServiceProcess& service, int app_port,
                                                const std::filesystem::path& output_folder);

}  // namespace support
