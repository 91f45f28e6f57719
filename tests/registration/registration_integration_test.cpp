// Registration of application instances through the real programs: the
// service in a temporary installation root, the collector stub as its
// collector and the agent simulator as the agents. Connect pauses are
// shortened to milliseconds with the service's retry-pause variable.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/utiljson/json.h"
#include "tests/support/support.h"

using support::Count;
using support::FreePort;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string kIdentifier = "PHP-Shop-web01-80";
constexpr std::size_t kFirstAppPort = 20000;  // application ports of the many-instance tests
// The application port of the sentinel instance ("PHP-Shop-web01-8080").
constexpr int kSentinelAppPort = 8080;

// The connect tasks' lines of the service log, tallied as the log grows.
struct ConnectLines {
  explicit ConnectLines(fs::path log) : follower(std::move(log)) {}
  ConnectLines& Read() {
    for (const support::LogLine& line : follower.NewLines()) {
      const std::string& m = line.message;
      if (m.starts_with(kRetryLine) && m.ends_with(kFirstPhase)) {
        ++refused[m.substr(kRetryLine.size(), m.size() - kRetryLine.size() - kFirstPhase.size())];
      } else if (m.starts_with(kRetryLine)) {
        ++later_phases;
      } else if (m.starts_with("Retrying arh/connect stopped for [")) {
        ++stopped;
      }
    }
    return *this;
  }

  static constexpr std::string_view kRetryLine = "Retrying arh/connect for [";
  static constexpr std::string_view kFirstPhase = "] in one minute";
  support::LogFollower follower;
  std::map<std::string, int> refused;  // identifier -> failed attempts of the first phase
  std::size_t later_phases = 0;        // failed attempts of the later phases
  std::size_t stopped = 0;             // connect tasks ended
};

// One request recorded by the stub.
struct Recorded {
  std::string path;
  std::string query;
  std::string body;
};

class RegistrationTest : public ::testing::Test {
 protected:
  // Starts the stub with `script` (JSON, may be empty) and the service;
  // `prepare` adds to the installation root before the service starts.
  void StartAll(const std::string& script = "", const std::function<void()>& prepare = {}) {
    utilerror::Result<int> stub_port = stub_.Start(script);
    ASSERT_TRUE(stub_port.ok()) << stub_port.error().Message();
    StartService(*stub_port, milliseconds(20), "TRACE", prepare);
  }

  // Starts the service with its collector at `collector_port` and every
  // connect pause shortened to `pause`.
  void StartService(int collector_port, milliseconds pause = milliseconds(20), const std::string& log_level = "TRACE",
                    const std::function<void()>& prepare = {}) {
    support::ServiceSettings settings;
    settings.license_key = "abcdef1234567890";
    settings.log_level = log_level;
    settings.collector_port = collector_port;
    settings.polling_interval = 600;
    // Made once the stub holds its port, so neither agent port can be the stub's.
    service_ = std::make_unique<support::ServiceProcess>(root_, settings);
    utilerror::Error err = service_->Install();
    ASSERT_FALSE(err) << err.Message();
    if (prepare) prepare();
    err = service_->Start({.environment = {"APM_CONNECT_RETRY_PAUSE_MS=" + std::to_string(pause.count())}});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(LogHas("Service status communication started listening")) << Log();
  }

  std::string Log() const { return service_->Log(); }
  bool LogHas(const std::string& text, size_t times = 1) {
    return support::Eventually([&] { return Count(Log(), text) >= times; });
  }

  // Runs the agent simulator and returns what it printed.
  std::string Agent(std::vector<std::string> args) {
    std::string command = (fs::path(APM_BINARY_DIR) / "bin" / "agent-sim").string();
    for (const std::string& a : args) command += " '" + a + "'";
    command += " --port " + std::to_string(service_->settings().status_port) + " 2>/dev/null";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();  // the simulator ends its print with a line feed
    return out;
  }
  utiljson::Any Status(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "status");
    const std::string reply = Agent(args);
    utiljson::Any v;
    EXPECT_FALSE(utiljson::Unmarshal(reply, v)) << reply;
    return v;
  }
  static int64_t Code(const utiljson::Any& reply) { return reply.Find("instance.status") ? reply.Find("instance.status")->AsInt64() : -1; }
  static std::string Id(const utiljson::Any& reply) { return reply.Find("instance.id") ? reply.Find("instance.id")->AsString() : ""; }

  std::vector<Recorded> Requests(const std::string& path) {
    std::vector<Recorded> out;
    std::stringstream s(support::ReadFile(stub_.RecordFile()));
    for (std::string line; std::getline(s, line);) {
      utiljson::Any v;
      if (utiljson::Unmarshal(line, v) || v.Find("path")->AsString() != path) continue;
      out.push_back({v.Find("path")->AsString(), v.Find("query")->AsString(),
                     v.Find("body") ? v.Find("body")->AsString() : ""});
    }
    return out;
  }
  // Status queries of `n` new instances ("PHP-Shop-web01-<port>" from
  // kFirstAppPort on), eight at a time; true when every one was answered.
  bool AskAsManyInstances(std::size_t n) {
    const std::string summary = Agent({"load", "--kind", "status", "--instances", std::to_string(n), "--count",
                                       std::to_string(n), "--concurrency", "8", "--app-port",
                                       std::to_string(kFirstAppPort)});
    EXPECT_NE(summary.find("\"ok\":" + std::to_string(n) + ","), std::string::npos) << summary;
    return summary.find("\"ok\":" + std::to_string(n) + ",") != std::string::npos;
  }
  fs::path InstanceFile() const { return root_ / "conf" / (kIdentifier + ".json"); }
  // Waits until the connect task for the identifier has ended `times` times.
  bool ConnectEnded(size_t times = 1, const std::string& identifier = kIdentifier) {
    return LogHas("Retrying arh/connect stopped for [" + identifier + "]", times);
  }
  // A query of another instance whose connect is waited for: the queries
  // before it were answered before it was sent, so a connect one of them
  // started would have reached the stub by then. Returns that connect.
  std::optional<Recorded> Sentinel() {
    EXPECT_EQ(Code(Status({"--app-port", std::to_string(kSentinelAppPort)})), 910);
    if (!ConnectEnded(1, "PHP-Shop-web01-" + std::to_string(kSentinelAppPort))) return std::nullopt;
    for (const Recorded& r : Requests("/arh/connect")) {
      if (r.body.find("\"port\":" + std::to_string(kSentinelAppPort)) != std::string::npos) return r;
    }
    return std::nullopt;
  }

  utiltest::TempRoot root_;                 // the service's installation root
  utiltest::TempRoot stub_folder_{"stub"};  // the collector stub's files
  support::CollectorStub stub_{stub_folder_};
  std::unique_ptr<support::ServiceProcess> service_;
};

TEST_F(RegistrationTest, NewInstanceIsConnectedRegisteredAndAnsweredFromMemory) {
  StartAll();
  utiljson::Any first = Status();
  EXPECT_EQ(Code(first), 910);
  EXPECT_EQ(Id(first), "");
  ASSERT_TRUE(ConnectEnded()) << Log();

  std::vector<Recorded> connects = Requests("/arh/connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].query, "license.key=abcdef1234567890");
  utiljson::Any body;
  ASSERT_FALSE(utiljson::Unmarshal(connects[0].body, body));
  EXPECT_EQ(body.Find("agent_info")->Find("service.version")->AsString(), "1.0.2.0");
  EXPECT_EQ(body.Find("agent_info")->Find("cloud.instance.id"), nullptr);
  const utiljson::Any* env = body.Find("environment");
  EXPECT_EQ(env->Find("exporter_ostype")->AsString(), "linux");
  EXPECT_FALSE(env->Find("exporter_osarch")->AsString().empty());
  EXPECT_EQ(env->Find("exporter_installpath")->AsString(), (root_ / "bin").string());
  EXPECT_NE(env->Find("runtime.version"), nullptr);  // the agent's own entries stay

  ASSERT_TRUE(fs::exists(InstanceFile()));
  utiljson::Any file;
  ASSERT_FALSE(utiljson::Unmarshal(support::ReadFile(InstanceFile()), file));
  const utiljson::Any* data = file.Find("data");
  EXPECT_EQ(data->Find("response-code")->AsInt64(), 911);
  EXPECT_EQ(data->Find("config_info")->Find("transaction.trace.threshold")->AsDouble(), 2.0);
  EXPECT_EQ(data->Find("config_info")->Find("metricstore.dbmetric.bucket.size")->AsInt64(), 500);
  const std::string instance_id = data->Find("instance-info")->Find("instanceid")->AsString();
  ASSERT_FALSE(instance_id.empty());
  EXPECT_EQ(fs::status(InstanceFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  utiljson::Any second = Status();
  EXPECT_EQ(Code(second), 911);
  EXPECT_EQ(Id(second), instance_id);
  EXPECT_EQ(second.Find("fernhollow.log.level")->AsString(), "WARNING");
  ASSERT_TRUE(Sentinel().has_value()) << Log();
  EXPECT_EQ(Requests("/arh/connect").size(), 2u);  // same agent version: no new connect, the sentinel's only
  EXPECT_EQ(Log().find("abcdef1234567890"), std::string::npos);
}

TEST_F(RegistrationTest, TwoQuickQueriesStartOneConnect) {
  StartAll(R"({"endpoints":{"/arh/connect":{"status":200,"delay_ms":400,
      "body":{"data":{"response-code":911,"instance-info":{"instanceid":"slow-instance-1"}}}}}})");
  EXPECT_EQ(Code(Status()), 910);
  EXPECT_EQ(Code(Status()), 910);
  ASSERT_TRUE(ConnectEnded()) << Log();
  EXPECT_EQ(Requests("/arh/connect").size(), 1u);
  EXPECT_EQ(Count(Log(), "Waiting for connect response from server"), 1u);
}

TEST_F(RegistrationTest, BadQueries) {
  StartAll();
  EXPECT_EQ(Code(Status({"--hostname", ""})), 910);
  EXPECT_EQ(Agent({"raw", "--text", "hello\\n"}), "");
  ASSERT_TRUE(LogHas("Parsing failed in service status communication [")) << Log();
  EXPECT_TRUE(LogHas("Invalid status request from application"));
  ASSERT_TRUE(Sentinel().has_value()) << Log();
  EXPECT_EQ(Requests("/arh/connect").size(), 1u);  // the sentinel's only
}

TEST_F(RegistrationTest, DeletedInstanceStaysDeleted) {
  StartAll(R"({"endpoints":{"/arh/connect":{"body":{"data":{"response-code":900,"instance-info":{"instanceid":"gone-1"}}}}}})");
  EXPECT_EQ(Code(Status()), 910);
  ASSERT_TRUE(ConnectEnded()) << Log();
  ASSERT_TRUE(support::Eventually(
      [&] { return support::ReadFile(InstanceFile()).find("\"response-code\":900") != std::string::npos; }));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Code(Status()), 900);
  EXPECT_TRUE(LogHas("Instance is in deleted state, kindly delete " + kIdentifier + " in conf folder to activate instance"));
  ASSERT_TRUE(Sentinel().has_value()) << Log();
  EXPECT_EQ(Requests("/arh/connect").size(), 2u);  // the first and the sentinel's
}

TEST_F(RegistrationTest, ChangedAgentVersionConnectsAgainWhileAnsweringFromMemory) {
  StartAll();
  Status();
  ASSERT_TRUE(ConnectEnded()) << Log();
  utiljson::Any registered = Status();
  ASSERT_EQ(Code(registered), 911);
  utiljson::Any upgraded = Status({"--version-info", "2.0 agent-sim"});
  EXPECT_EQ(Code(upgraded), 911);
  EXPECT_EQ(Id(upgraded), Id(registered));
  ASSERT_TRUE(ConnectEnded(2)) << Log();
  std::vector<Recorded> connects = Requests("/arh/connect");
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_NE(connects[1].body.find("\"agent.version.info\":\"2.0 agent-sim\""), std::string::npos);
}

TEST_F(RegistrationTest, CodeOutsideTheKnownOnesIsRetried) {
  StartAll(R"({"endpoints":{"/arh/connect":[{"body":{"data":{"response-code":500}},"repeat":2},
      {"body":{"data":{"response-code":911,"instance-info":{"instanceid":"late-instance-1"}}}}]}})");
  Status();
  ASSERT_TRUE(ConnectEnded()) << Log();
  EXPECT_EQ(Requests("/arh/connect").size(), 3u);
  EXPECT_EQ(Count(Log(), "Retrying arh/connect for [" + kIdentifier + "] in one minute"), 2u);
  EXPECT_EQ(Id(Status()), "late-instance-1");
}

TEST_F(RegistrationTest, AnswerThatIsNotJsonEndsTheRetries) {
  StartAll(R"({"endpoints":{"/arh/connect":{"body":"<html>maintenance</html>"}}})");
  Status();
  ASSERT_TRUE(ConnectEnded()) << Log();
  EXPECT_EQ(Requests("/arh/connect").size(), 1u);
  EXPECT_TRUE(LogHas("Cannot parse server response ["));
  EXPECT_FALSE(fs::exists(InstanceFile()));
}

TEST_F(RegistrationTest, UpdateAnnouncementStopsTheServiceAndStartsTheUpdater) {
  // A stand-in updater that records how it was started.
  const auto install_updater = [&] {
    const fs::path updater = root_ / "bin" / "QLMTBrightQuayUpdater";
    support::WriteFile(updater, "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/updater-ran.txt\"\n");
    fs::permissions(updater, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  };
  StartAll(R"({"endpoints":{"/arh/connect":{"body":{"data":{"response-code":911,
      "service_update_available":"1.0.3.0","instance-info":{"instanceid":"upd-1"}}}}}})",
           install_updater);
  Status();
  std::optional<int> code = service_->WaitExit(support::kPatience);
  ASSERT_TRUE(code.has_value()) << Log();
  EXPECT_EQ(*code, 0);
  // The shell makes the file before it writes the line.
  std::string ran;
  ASSERT_TRUE(support::Eventually([&] { return (ran = support::ReadFile(root_ / "updater-ran.txt")).ends_with('\n'); }))
      << Log();
  EXPECT_EQ(ran, "&\n");
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Service update started"), 1u);
  EXPECT_NE(log.find("Stopping service"), std::string::npos);
  EXPECT_FALSE(fs::exists(InstanceFile()));  // the announcing answer is not applied
}

// With the collector unreachable, a thousand new instances wait for their
// connects without a thread each; once the collector answers, each connects
// at its next attempt of the (shortened) schedule.
TEST_F(RegistrationTest, ThousandWaitingInstancesHoldNoThreadEach) {
  constexpr std::size_t kInstances = 1000;
  constexpr milliseconds kPause{2000};  // every pause of the schedule
  // Threads the service may add over its idle count while connects wait
  // (connection jobs of the status port finishing, and the like).
  constexpr std::size_t kThreadSlack = 8;
  auto identifier = [](std::size_t i) { return "PHP-Shop-web01-" + std::to_string(kFirstAppPort + i); };

  const int collector_port = FreePort();  // nothing listens there until StartStub below
  StartService(collector_port, kPause, "INFO");
  const std::size_t idle = support::ThreadCount(service_->pid());
  const auto down_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(AskAsManyInstances(kInstances));

  // Every instance's first attempt was refused and its pause is running.
  ConnectLines lines(root_ / "logs" / "service" / "service.log");
  ASSERT_TRUE(support::Eventually([&] { return lines.Read().refused.size() == kInstances; }))
      << lines.refused.size() << " instances refused so far";
  const std::size_t waiting = support::ThreadCount(service_->pid());
  std::printf("threads: idle %zu, %zu instances waiting %zu\n", idle, kInstances, waiting);
  RecordProperty("threads_idle", static_cast<int>(idle));
  RecordProperty("threads_waiting", static_cast<int>(waiting));
  EXPECT_LE(waiting, idle + kThreadSlack);
  EXPECT_EQ(lines.stopped, 0u);

  utilerror::Result<int> stub_port = stub_.Start("", collector_port);
  ASSERT_TRUE(stub_port.ok()) << stub_port.error().Message();
  ASSERT_EQ(*stub_port, collector_port);
  const auto down_for = std::chrono::steady_clock::now() - down_since;
  ASSERT_TRUE(support::Eventually([&] { return lines.Read().stopped == kInstances; }))
      << lines.stopped << " connects ended so far";
  const std::size_t connected = support::ThreadCount(service_->pid());
  std::printf("threads: after the %zu connects %zu\n", kInstances, connected);
  RecordProperty("threads_connected", static_cast<int>(connected));
  EXPECT_LE(connected, idle + kThreadSlack);

  // Each instance connected once, and while the collector was down it was
  // tried no more often than its pauses allow (attempts may come later on a
  // loaded machine, never sooner).
  const std::vector<Recorded> connects = Requests("/arh/connect");
  EXPECT_EQ(connects.size(), kInstances);
  const auto most_refusals = static_cast<int>(down_for / kPause) + 1;
  for (std::size_t i = 0; i < kInstances; ++i) {
    EXPECT_GE(lines.refused[identifier(i)], 1) << identifier(i);
    EXPECT_LE(lines.refused[identifier(i)], most_refusals) << identifier(i);
    EXPECT_TRUE(fs::exists(root_ / "conf" / (identifier(i) + ".json"))) << identifier(i);
  }
  EXPECT_EQ(lines.later_phases, 0u);
  EXPECT_EQ(Code(Status({"--app-port", std::to_string(kFirstAppPort + kInstances - 1)})), 911);
}

TEST_F(RegistrationTest, StopIsNotHeldByWaitingConnects) {
  constexpr std::size_t kInstances = 200;
  StartService(FreePort(), milliseconds(600000), "INFO");  // collector down, ten-minute pauses
  ASSERT_TRUE(AskAsManyInstances(kInstances));
  ConnectLines lines(root_ / "logs" / "service" / "service.log");
  ASSERT_TRUE(support::Eventually([&] { return lines.Read().refused.size() == kInstances; }));
  std::optional<int> code = service_->Stop();
  ASSERT_TRUE(code.has_value()) << Log();
  EXPECT_EQ(*code, 0);
  // Every waiting connect ended with its line before the log closed.
  EXPECT_EQ(lines.Read().stopped, kInstances);
}

}  // namespace
