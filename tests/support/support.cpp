/*
 * Starts real programs as child processes and watches them from outside, through their exit
 * status, output files, logs and /proc. StartProgram spawns a child and returns its process id; a
 * Process then owns that id, reaps the child once and kills it on destruction if it still runs.
 * ServiceProcess and CollectorStub each prepare files, start a program and hold it in such a
 * Process. Readiness is found by polling with Eventually, since spawning returns before the
 * program is ready. RegisterInstance ties the pieces together and needs a service that is already
 * serving.
 */
#include "tests/support/support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <asio.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/exporter/configuration/edition.h"
#include "pkg/utiljson/json.h"

namespace support {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::vector<std::string> ProgramEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"CLOUD_METADATA_URL=none", "PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (const std::string& entry : extra) {
    // The name keeps its equals sign, so PATH= cannot match a variable whose name only begins with
    // PATH. An entry with a known name replaces the default instead of standing beside it as a
    // duplicate. Each entry must hold an equals sign.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
    if (same != env.end()) {
      *same = entry;
    } else {
      env.push_back(entry);
    }
  }
  return env;
}

utilerror::Result<pid_t> StartProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                      const fs::path& output, const fs::path& working_folder) {
  if (args.empty()) return utilerror::Error("no program given");
  // posix_spawn takes arrays of writable char pointers ending in a null pointer. The arrays point
  // into these copies, so the strings must not change or move until the call has returned.
  std::vector<std::string> arg_text = args;
  std::vector<std::string> env_text = env;
  std::vector<char*> argv;
  for (std::string& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    // The order matters: descriptor 1 is opened first and then duplicated to 2, so output and
    // errors share one file position and do not overwrite each other.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Changes the folder in the child only, and after the open above, so a relative output path
  // still counts from this process's folder.
  if (!working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
  pid_t pid = -1;
  const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return utilerror::Error("cannot start " + args[0] + ": " + std::strerror(err));
  return pid;
}

utilerror::Error CopyProgram(const std::string& name, const fs::path& folder, const std::string& as_name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::copy_file(fs::path(APM_BINARY_DIR) / "bin" / name, folder / (as_name.empty() ? name : as_name),
                fs::copy_options::overwrite_existing, ec);
  if (ec) return utilerror::Error("cannot copy the " + name + " program: " + ec.message());
  return {};
}

AgentSimRun RunAgentSim(const std::vector<std::string>& args, const fs::path& output) {
  std::vector<std::string> command = {(fs::path(APM_BINARY_DIR) / "bin" / "agent-sim").string()};
  command.insert(command.end(), args.begin(), args.end());
  AgentSimRun run;
  utilerror::Result<pid_t> pid = StartProgram(command, ProgramEnvironment(), output);
  if (!pid.ok()) {
    run.output = pid.error().Message();
    return run;
  }
  // Takes charge of the child: if it does not end in time, exit_code becomes -1 and the destructor
  // kills it on return.
  Process process(*pid);
  run.exit_code = process.WaitExit().value_or(-1);
  run.output = ReadFile(output);
  return run;
}

std::string AgentSimRunner::Run(std::vector<std::string> args, int port) {
  args.insert(args.end(), {"--port", std::to_string(port)});
  const AgentSimRun run = RunAgentSim(args, folder_ / ("agent-" + std::to_string(++runs_) + ".out"));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return run.output;
}

std::vector<LogLine> ParseLog(const std::string& text, std::size_t from) {
  std::vector<LogLine> lines;
  std::size_t at = from;
  for (std::size_t end = text.find('\n', at); end != std::string::npos; at = end + 1, end = text.find('\n', at)) {
    std::string_view line(text.data() + at, end - at);
    LogLine parsed;
    // "[LEVEL]\t[time]\tmessage"
    std::size_t level_end = line.find("]\t");
    // For "[INFO]\t[t]\tup" level_end is 5, the second search starts at 7 and finds 9, so the
    // level is INFO and the message begins at 11. Further "]\t" pairs stay part of the message.
    // When the first search fails, npos is kept as it is, because adding 2 would wrap to 1.
    std::size_t time_end = level_end == std::string_view::npos ? level_end : line.find("]\t", level_end + 2);
    if (line.starts_with('[') && time_end != std::string_view::npos) {
      parsed.level = std::string(line.substr(1, level_end - 1));
      parsed.message = std::string(line.substr(time_end + 2));
    } else {
      parsed.message = std::string(line);  // continuation of a message that held a line feed
    }
    lines.push_back(std::move(parsed));
  }
  return lines;
}

std::vector<LogLine> LogFollower::NewLines() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only text up to the last line feed is consumed. With "a\nb" added, the line a is returned,
  // offset_ grows by 2 and b is read again next time. The file must only grow, as offset_ is not
  // set back here.
  const std::size_t complete = added.rfind('\n');
  if (complete == std::string::npos) return {};
  added.resize(complete + 1);
  offset_ += added.size();
  return ParseLog(added);
}

std::size_t ThreadCount(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

Process::~Process() { Kill(); }

// The source is left with -1 and no status, so its destructor does nothing and the child has one
// owner.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_status_(std::exchange(other.exit_status_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first; overwriting its id would leave it running with no
    // owner.
    Kill();
    pid_ = std::exchange(other.pid_, -1);
    exit_status_ = std::exchange(other.exit_status_, std::nullopt);
  }
  return *this;
}

// Collects the child's status at most once and keeps it. After that the system may give the id to
// another process, so waitpid and kill must not use it again; exit_status_ is the mark for this.
// With WNOHANG waitpid returns 0 for a running child, which counts as false here; flags 0 blocks
// until it ends.
bool Process::Reap(int flags) {
  if (pid_ <= 0) return exit_status_.has_value();
  if (exit_status_) return true;
  int status = 0;
  if (waitpid(pid_, &status, flags) != pid_) return false;
  // A child ended by a signal gets the shell's convention: SIGKILL, 9, gives 137.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool Process::Running() { return pid_ > 0 && !Reap(WNOHANG); }

// Running reaps a child that has ended, so a signal goes only to an id that is still ours.
bool Process::Signal(int signal_number) { return Running() && kill(pid_, signal_number) == 0; }

// Running out of time leaves the child running, and the caller may wait again or let the
// destructor kill it.
std::optional<int> Process::WaitExit(milliseconds max_wait) {
  if (pid_ <= 0) return exit_status_;
  if (!Eventually([&] { return Reap(WNOHANG); }, max_wait)) return std::nullopt;
  return exit_status_;
}

std::optional<int> Process::Stop() {
  Signal(SIGTERM);
  return WaitExit();
}

// SIGKILL cannot be caught, so the blocking Reap(0) can wait for the end and leave no zombie.
void Process::Kill() {
  if (pid_ <= 0 || exit_status_) return;
  kill(pid_, SIGKILL);
  Reap(0);
}

utilerror::Result<int> CollectorStub::Start(const std::string& script, int port, const fs::path& files,
                                            const std::vector<std::string>& arguments) {
  const fs::path port_file = folder_ / "stub.port";
  std::error_code ec;
  // A port file from an earlier start would otherwise be read as this stub's answer.
  fs::remove(port_file, ec);
  std::vector<std::string> args = {(fs::path(APM_BINARY_DIR) / "bin" / "collector-stub").string(), "--port",
                                   std::to_string(port), "--port-file", port_file.string(), "--record",
                                   RecordFile().string()};
  if (!files.empty()) args.insert(args.end(), {"--files", files.string()});
  args.insert(args.end(), arguments.begin(), arguments.end());
  if (!script.empty()) {
    WriteFile(folder_ / "script.json", script);
    args.insert(args.end(), {"--script", (folder_ / "script.json").string()});
  }
  utilerror::Result<pid_t> pid = StartProgram(args, ProgramEnvironment(), folder_ / "stub.out");
  if (!pid.ok()) return pid.error();
  process_ = Process(*pid);
  // The stub writes the file once it listens.
  std::string written;
  // Also stops when the stub has ended, so a failed start is reported without using up the whole
  // limit. An empty text afterwards covers both that case and the time limit.
  if (!Eventually([&] { return !(written = ReadFile(port_file)).empty() || !process_.Running(); }, kStartStopPatience) ||
      written.empty()) {
    return utilerror::Error("the collector stub did not start listening; see " + (folder_ / "stub.out").string());
  }
  port_ = std::stoi(written);
  return port_;
}

utilerror::Error CollectorStub::Rescript(const std::string& script, bool merge) {
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    const std::string request = std::string("POST /_stub/script") + (merge ? "?merge=1" : "") +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Connection: close\r\nContent-Length: " +
                                std::to_string(script.size()) + "\r\n\r\n" + script;
    asio::write(socket, asio::buffer(request));
    std::string reply;
    asio::error_code ec;
    // "Connection: close" makes the end of the stream mark the end of the reply. The error code
    // takes that end of file, which would otherwise be thrown as an exception.
    asio::read(socket, asio::dynamic_buffer(reply), ec);  // to the end of the stream
    if (!reply.starts_with("HTTP/1.1 200")) return utilerror::Error("the stub refused the script: " + reply);
  } catch (const std::exception& e) {
    return utilerror::Error(std::string("the stub took no script: ") + e.what());
  }
  return {};
}

// Reads one JSON object per line. An empty path or instance_id means no filter on it, and fields
// that are absent keep their defaults.
std::vector<RecordedRequest> ReadRecordedRequests(const fs::path& record, const std::string& path,
                                                  const std::string& instance_id) {
  std::vector<RecordedRequest> requests;
  std::istringstream lines(ReadFile(record));
  for (std::string line; std::getline(lines, line);) {
    utiljson::Any entry;
    if (utiljson::Unmarshal(line, entry)) continue;  // a line still being written
    RecordedRequest request;
    if (const utiljson::Any* v = entry.Find("seq")) request.seq = v->AsInt64();
    if (const utiljson::Any* v = entry.Find("time_ms")) request.time_ms = v->AsInt64();
    if (const utiljson::Any* v = entry.Find("path")) request.path = v->AsString();
    if (const utiljson::Any* v = entry.Find("query")) request.query = v->AsString();
    if (const utiljson::Any* params = entry.Find("params"); params != nullptr && params->IsObject()) {
      for (const auto& [name, value] : params->AsObject()) {
        if (value.IsString()) request.params[name] = value.AsString();
      }
      if (auto it = request.params.find("instance_id"); it != request.params.end()) request.instance_id = it->second;
    }
    if (const utiljson::Any* v = entry.Find("body")) request.body = v->AsString();
    if (const utiljson::Any* v = entry.Find("status")) request.status = static_cast<int>(v->AsInt64());
    if (utiljson::Unmarshal(request.body, request.json)) request.json = utiljson::Any();
    if (!path.empty() && request.path != path) continue;
    if (!instance_id.empty() && request.instance_id != instance_id) continue;
    requests.push_back(std::move(request));
  }
  return requests;
}

namespace {

std::string ConfigurationJson(const ServiceSettings& s) {
  return "{\"license.key\":\"" + s.license_key + "\",\"apm.host\":\"127.0.0.1\",\"service.log.dir\":\"\"," +
         "\"service.log.level\":\"" + s.log_level + "\",\"proxy.url\":\"\",\"agent.status.port\":" +
         std::to_string(s.status_port) + ",\"agent.data.port\":" + std::to_string(s.data_port) +
         ",\"apm.port\":" + std::to_string(s.collector_port) +
         ",\"service.polling.interval\":" + std::to_string(s.polling_interval) +
         ",\"service.log.size\":50000000,\"apm.protocol.https\":false,"
         "\"behind.proxy\":false,\"insecure.skip.verify\":false" +
         (s.health_port >= 0 ? ",\"service.health.port\":" + std::to_string(s.health_port) : std::string()) + "}";
}

}  // namespace

// Only ports given as 0 are replaced. With status_port 0 and health_port -1, status_port becomes
// free[0] and health_port stays -1, which keeps the health key out of the configuration file.
ServiceProcess::ServiceProcess(fs::path root, ServiceSettings settings)
    : root_(std::move(root)), settings_(std::move(settings)) {
  const std::vector<int> free = FreePorts(3);
  if (settings_.status_port == 0) settings_.status_port = free[0];
  if (settings_.data_port == 0) settings_.data_port = free[1];
  if (settings_.health_port == 0) settings_.health_port = free[2];
}

ServiceProcess::~ServiceProcess() = default;

utilerror::Error ServiceProcess::Install() {
  std::error_code ec;
  // Empties the root, so files a test places there must be written after Install.
  fs::remove_all(root_, ec);
  fs::create_directories(root_ / "conf");
  // Copies, not links: a program finds its folder from its own file.
  if (utilerror::Error err = CopyProgram("service", root_ / "bin")) return err;
  if (fs::exists(fs::path(APM_BINARY_DIR) / "bin" / "updater")) {
    if (utilerror::Error err = CopyProgram("updater", root_ / "bin", UpdaterName())) return err;
  }
  WriteFile(ConfigFile(), ConfigurationJson(settings_));
  // Set last, so after a failure Start tries the installation again; once set, Start leaves the
  // installed files alone.
  installed_ = true;
  return {};
}

std::string ServiceProcess::UpdaterName() const {
  return configuration::ProductNamesFor(configuration::EditionForLicenseKey(settings_.license_key)).updater_name;
}

utilerror::Error ServiceProcess::StartServing(const StartExtras& extras) {
  if (utilerror::Error err = Start(extras)) return err;
  // Every listener has logged its start (or its failure) before a case begins, so no start-up
  // line lands among what a case expects at the end of the log.
  std::vector<const char*> lines = {"\tStarting service [", "\tService data communication started listening\n",
                                    "\tService status communication started listening\n"};
  if (settings_.health_port > 0) lines.push_back("\tHealth endpoint ");  // listens, or not started
  // Each search starts at byte 0, so the lines may be logged in whatever order, and each has its
  // own time limit.
  for (const char* line : lines) {
    if (!WaitForLog(line, 0, kStartStopPatience)) {
      return utilerror::Error(std::string("the service did not log \"") + line + "\":\n" + Log());
    }
  }
  return {};
}

utilerror::Error ServiceProcess::Start(const StartExtras& extras) {
  if (!installed_) {
    if (utilerror::Error err = Install()) return err;
  }
  std::vector<std::string> args = {(root_ / "bin" / "service").string(), "--start-delay-ms", "0", "--tick-ms",
                                   std::to_string(kTickMs)};
  if (settings_.memory_budget_mib > 0) {
    args.push_back("--memory-budget-mib");
    args.push_back(std::to_string(settings_.memory_budget_mib));
  }
  args.insert(args.end(), extras.arguments.begin(), extras.arguments.end());
  utilerror::Result<pid_t> pid = StartProgram(args, ProgramEnvironment(extras.environment), root_ / "service.out");
  if (!pid.ok()) return pid.error();
  // Kills a program held from an earlier Start if it still runs, but only after the new one was
  // spawned; stop the old one first when both would use the same ports.
  process_ = Process(*pid);
  return {};
}

// The Vm lines are missing once the program has ended but is not yet reaped, which gives an empty
// result. The file counts in units of 1024 bytes: 13456 kB gives 13778944.
std::optional<std::size_t> ServiceProcess::StatusBytes(const std::string& field) const {
  if (pid() <= 0) return std::nullopt;
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid()) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(field)) continue;
    std::istringstream value(line.substr(field.size()));
    std::size_t kib = 0;
    if (value >> kib) return kib * 1024;  // "VmRSS:   13456 kB"
  }
  return std::nullopt;
}

std::size_t ServiceProcess::LogMark() const {
  std::string text = Log();
  // For "ab\ncd" the mark is 3, the start of the unfinished line, so that line still counts as
  // new.
  std::size_t last = text.rfind('\n');
  return last == std::string::npos ? 0 : last + 1;
}

bool ServiceProcess::WaitForLog(const std::string& text, std::size_t from, milliseconds max_wait) const {
  return Eventually(
      [&] {
        std::string log = Log();
        return log.size() > from && log.find(text, from) != std::string::npos;
      },
      max_wait);
}

// Two queries are needed: the first makes the service connect for this instance, and the second,
// sent once the log says that the connecting has ended, returns the id.
utilerror::Result<std::string> RegisterInstance(const ServiceProcess& service, int app_port,
                                                const fs::path& output_folder) {
  const std::vector<std::string> args = {"status", "--port", std::to_string(service.settings().status_port),
                                         "--hostname", "127.0.0.1", "--app-port", std::to_string(app_port)};
  const std::string identifier = "PHP-Shop-127.0.0.1-" + std::to_string(app_port);
  const AgentSimRun first = RunAgentSim(args, output_folder / ("register-" + identifier + "-1.out"));
  if (first.exit_code != 0) return utilerror::Error("status query failed: " + first.output);
  if (!service.WaitForLog("\tRetrying arh/connect stopped for [" + identifier + "]\n")) {
    return utilerror::Error("the connect did not end: " + service.Log());
  }
  const AgentSimRun second = RunAgentSim(args, output_folder / ("register-" + identifier + "-2.out"));
  utiljson::Any reply;
  if (second.exit_code != 0 || utiljson::Unmarshal(second.output, reply)) {
    return utilerror::Error("no status reply: " + second.output);
  }
  const utiljson::Any* id = reply.Find("instance.id");
  if (id == nullptr || id->AsString().empty()) return utilerror::Error("no instance id: " + second.output);
  return id->AsString();
}

}  // namespace support
