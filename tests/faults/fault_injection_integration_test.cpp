// Faults around the real service program. The collector stub refuses
// connections, answers late, answers 500, garbage or a cut-off body; a proxy
// is down; the configuration file is deleted, damaged or unreadable; the log
// folder cannot be written. In every case the service keeps running, its
// status port keeps answering, its data port keeps taking lines, and the data
// of later intervals reaches the collector once the fault is gone.
//
// The supervision tick is 20 ms: a send cycle about every second, the
// configuration looked at about every 1.2 seconds; collector requests are
// limited to one second instead of 30.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/utiljson/json.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using support::Count;
using support::RecordedRequest;

constexpr int kPollingTicks = 49;
constexpr int kRequestLimitMs = 1000;
// Longer than the request limit: the answer never arrives in time.
constexpr int kLateAnswerMs = 3 * kRequestLimitMs;
const std::string kConfigurationFile = "configuration.json";

// `text` with the first `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class FaultTest : public ::testing::Test {
 protected:
  // Starts the stub and the service and registers the instance of host
  // 127.0.0.1 with application port 0 (always active).
  void StartAll() {
    StartStubAndService();
    Register();
  }
  // Starts the stub with `stub_arguments` and the service with the
  // configuration file that `edit` makes of the usual one. With
  // `block_log_folder` a plain file stands where the log folder would be: the
  // service writes no log and counts as started once its status port takes
  // connections.
  void StartStubAndService(const std::vector<std::string>& stub_arguments = {},
                           const std::function<std::string(const std::string&)>& edit = {},
                           int connect_pause_ms = 20, bool block_log_folder = false) {
    utilerror::Result<int> stub_port = stub_.Start("", 0, {}, stub_arguments);
    ASSERT_TRUE(stub_port.ok()) << stub_port.error().Message();
    stub_port_ = *stub_port;
    support::ServiceSettings settings;
    settings.collector_port = stub_port_;
    settings.polling_interval = kPollingTicks;
    settings.log_level = "DEBUG";
    service_ = std::make_unique<support::ServiceProcess>(root_, settings);
    ASSERT_FALSE(service_->Install());
    if (edit) support::WriteFile(service_->ConfigFile(), edit(support::ReadFile(service_->ConfigFile())));
    if (block_log_folder) support::WriteFile(root_ / "logs", "");
    const support::StartExtras extras = {
        .environment = {"APM_CONNECT_RETRY_PAUSE_MS=" + std::to_string(connect_pause_ms),
                        "APM_COLLECTOR_REQUEST_LIMIT_MS=" + std::to_string(kRequestLimitMs)}};
    if (block_log_folder) {
      ASSERT_FALSE(service_->Start(extras));
      ASSERT_TRUE(support::Eventually([&] { return Listens(service_->settings().status_port); }));
      return;
    }
    utilerror::Error err = service_->StartServing(extras);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(LogHas("Service status communication started listening")) << Log();
  }
  static bool Listens(int port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    return !ec;
  }
  void Register() {
    utilerror::Result<std::string> id = support::RegisterInstance(*service_, 0, root_);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    id_ = *id;
  }

  std::string Log() const { return service_->Log(); }
  bool LogHas(const std::string& text, std::size_t times = 1) const {
    return support::Eventually([&] { return Count(Log(), text) >= times; });
  }
  bool LogHasAfter(const std::string& text, std::size_t mark) const { return service_->WaitForLog(text, mark); }
  // Each of `lines` appears after `mark`, a line listed n times at least n times.
  void ExpectLinesAfter(const std::vector<std::string>& lines, std::size_t mark) const {
    for (const std::string& line : lines) {
      const std::size_t times = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
      EXPECT_TRUE(support::Eventually([&] { return Count(Log(), line, mark) >= times; })) << line << "\n" << Log();
    }
  }

  std::string Agent(std::vector<std::string> args, int port) { return agents_.Run(std::move(args), port); }
  // The instance id of the status port's answer; empty when it has none.
  std::string Status() {
    const std::string text =
        Agent({"status", "--hostname", "127.0.0.1", "--app-port", "0"}, service_->settings().status_port);
    utiljson::Any reply;
    if (utiljson::Unmarshal(text, reply)) return "";
    const utiljson::Any* id = reply.Find("instance.id");
    return id != nullptr && id->IsString() ? id->AsString() : "";
  }
  // Sends one transaction named "/faults/<name>" to the data port.
  void Send(const std::string& name) {
    Agent({"data", "--spans", "1", "--instance-id", id_, "--name", "/faults/" + name},
          service_->settings().data_port);
  }
  static std::string Reported(const std::string& name) { return "transaction/http/faults/" + name; }

  // The service runs, answers on the status port with the instance's id and
  // takes a transaction from the data port (seen in its log when `log_works`).
  void ExpectServing(const std::string& name, bool log_works = true) {
    ASSERT_TRUE(service_->Running()) << Log();
    EXPECT_EQ(Status(), id_) << Log();
    Send(name);
    if (log_works) {
      EXPECT_TRUE(LogHas("\tTransaction [" + Reported(name) + "] processed\n")) << Log();
    }
  }
  // A "/arh/data" request for the instance that carried the transaction
  // `name` reached the collector and was answered with 200.
  bool DataReported(const std::string& name) {
    return support::Eventually([&] {
      for (const RecordedRequest& request : stub_.Requests("/arh/data", id_)) {
        if (request.status == 200 && request.body.find(Reported(name)) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Sends a transaction once the fault is gone and waits for it to be reported.
  void ExpectLaterDataSent(const std::string& name) {
    Send(name);
    EXPECT_TRUE(DataReported(name)) << Log();
    EXPECT_TRUE(service_->Running());
    EXPECT_FALSE(fs::exists(root_ / "logs" / "panic" / "panic.log"))
        << support::ReadFile(root_ / "logs" / "panic" / "panic.log");
  }

  utiltest::TempRoot root_;
  support::AgentSimRunner agents_{root_.path()};
  utiltest::TempRoot stub_folder_{"stub"};
  support::CollectorStub stub_{stub_folder_};
  int stub_port_ = 0;
  std::unique_ptr<support::ServiceProcess> service_;
  std::string id_;
};

// ---------------------------------------------------------------------------
// The collector misbehaves.

struct CollectorFault {
  std::string name;
  std::string data_answer;  // the stub's answer to "/arh/data"; empty: the stub is stopped
  std::vector<std::string> lines;  // log lines (parts of them) the fault leaves
};

std::string DataScript(const std::string& answer) { return R"({"endpoints":{"/arh/data":)" + answer + "}}"; }

class CollectorFaultTest : public FaultTest, public ::testing::WithParamInterface<CollectorFault> {};

TEST_P(CollectorFaultTest, ServiceKeepsServingAndSendsLaterDataOnceTheCollectorIsBack) {
  const CollectorFault& fault = GetParam();
  StartAll();
  // A first cycle went through.
  ASSERT_TRUE(support::Eventually([&] { return !stub_.Requests("/arh/data", id_).empty(); })) << Log();

  const std::size_t mark = service_->LogMark();
  if (fault.data_answer.empty()) {
    ASSERT_TRUE(stub_.Stop().has_value());
  } else {
    ASSERT_FALSE(stub_.Rescript(DataScript(fault.data_answer)));
  }
  Send("during");
  ExpectLinesAfter(fault.lines, mark);
  ExpectServing("while-failing");
  // Cycles go on failing without harm.
  const std::size_t failures = Count(Log(), fault.lines.front(), mark);
  EXPECT_TRUE(support::Eventually([&] { return Count(Log(), fault.lines.front(), mark) > failures; })) << Log();

  if (fault.data_answer.empty()) {
    utilerror::Result<int> port = stub_.Start("", stub_port_);
    ASSERT_TRUE(port.ok()) << port.error().Message();
  } else {
    ASSERT_FALSE(stub_.Rescript(R"({"endpoints":{}})"));
  }
  ExpectLaterDataSent("after");
}

const std::string kDataFailed = "\t/arh/data request was unsuccessful [";

INSTANTIATE_TEST_SUITE_P(
    Faults, CollectorFaultTest,
    ::testing::Values(
        CollectorFault{"RefusesConnections", "", {kDataFailed}},
        CollectorFault{"AnswersAfterTheRequestLimit",
                       R"({"delay_ms":)" + std::to_string(kLateAnswerMs) + "}",
                       {kDataFailed + "Operation timed out after"}},
        CollectorFault{"Answers500", R"({"status":500})", {kDataFailed + "response code not OK (500)]\n"}},
        CollectorFault{"AnswersGarbage",
                       R"({"body":"<html><body>busy</body></html>"})",
                       {"\t/arh/data request was successful [", "\tCannot parse server response ["}},
        CollectorFault{"AnswersDeeplyNestedJson",
                       R"({"body":")" + std::string(100000, '[') + R"("})",
                       {"\t/arh/data request was successful [", "\tCannot parse server response ["}},
        CollectorFault{"AnswersJsonOfTheWrongShape",
                       R"({"body":{"data":[1,{"response-code":"911"}],"service_update_available":7}})",
                       {"\t/arh/data request was successful [", "\tCannot parse server response ["}},
        CollectorFault{"AnswersATruncatedBody",
                       R"({"body":{"data":{"response-code":911}},"truncate_body":8})",
                       {kDataFailed + "transfer closed with "}},
        CollectorFault{"ClosesWithoutAnswer", R"({"drop":true})", {kDataFailed + "Empty reply from server]\n"}}),
    [](const ::testing::TestParamInfo<CollectorFault>& c) { return c.param.name; });

TEST_F(FaultTest, ConnectRetriesWhileTheCollectorRefusesAndRegistersOnceItIsBack) {
  StartAll();
  ASSERT_TRUE(stub_.Stop().has_value());
  const std::size_t mark = service_->LogMark();
  // A new instance asks while the collector is away.
  const std::vector<std::string> other = {"status", "--hostname", "127.0.0.1", "--app-port", "1"};
  Agent(other, service_->settings().status_port);
  const std::string retry = "\tRetrying arh/connect for [PHP-Shop-127.0.0.1-1] in one minute\n";
  ASSERT_TRUE(LogHasAfter(retry, mark)) << Log();
  EXPECT_TRUE(LogHasAfter("\t/arh/connect request was unsuccessful [", mark)) << Log();
  ExpectServing("while-away");

  utilerror::Result<int> port = stub_.Start("", stub_port_);
  ASSERT_TRUE(port.ok()) << port.error().Message();
  EXPECT_TRUE(LogHasAfter("\tRetrying arh/connect stopped for [PHP-Shop-127.0.0.1-1]\n", mark)) << Log();
  EXPECT_TRUE(support::Eventually([&] { return !stub_.Requests("/arh/connect").empty(); }));
  ExpectLaterDataSent("after");
}

TEST_F(FaultTest, CollectorCertificateThatFailsVerificationIsRefusedUntilVerificationIsSkipped) {
  // HTTPS to a collector whose certificate no authority signed; pauses long
  // enough that the connect task is still trying when the setting changes.
  StartStubAndService(
      {"--tls"}, [](const std::string& text) { return Replaced(text, R"("apm.protocol.https":false)",
                                                                R"("apm.protocol.https":true)"); },
      200);
  Status();
  EXPECT_TRUE(LogHas("\t/arh/connect request was unsuccessful [SSL certificate problem: ")) << Log();
  EXPECT_TRUE(LogHas("\tRetrying arh/connect for [PHP-Shop-127.0.0.1-0] in one minute\n")) << Log();
  EXPECT_TRUE(stub_.Requests().empty());  // nothing got past the handshake
  ASSERT_TRUE(service_->Running());
  EXPECT_FALSE(Agent({"status", "--hostname", "127.0.0.1", "--app-port", "0"}, service_->settings().status_port)
                   .empty());

  const fs::path file = service_->ConfigFile();
  support::WriteFile(file, Replaced(support::ReadFile(file), R"("insecure.skip.verify":false)",
                                    R"("insecure.skip.verify":true)"));
  EXPECT_TRUE(LogHas("\tinsecure.skip.verify=true\n")) << Log();
  Register();
  EXPECT_FALSE(stub_.Requests("/arh/connect").empty());
  ExpectServing("verification-skipped");
  ExpectLaterDataSent("after");
}

// ---------------------------------------------------------------------------
// The configuration file is damaged while the service runs.

struct ConfigurationFault {
  std::string name;
  // Damages the file; gets the file and a free loopback port.
  std::function<void(const fs::path& file, int free_port)> damage;
  std::vector<std::string> lines;  // log lines (parts of them) the fault leaves
  bool collector_reached = true;   // collector requests succeed meanwhile
};

// Puts the file back as it was (content, permissions, a file in its place).
void Restore(const fs::path& file, const std::string& content) {
  std::error_code ec;
  if (fs::is_directory(file)) fs::remove_all(file, ec);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);  // fails when it is gone
  support::WriteFile(file, content);
}

class ConfigurationFaultTest : public FaultTest, public ::testing::WithParamInterface<ConfigurationFault> {};

TEST_P(ConfigurationFaultTest, ServiceGoesOnWithTheRecordItHasAndReloadsOnceTheFileIsBack) {
  const ConfigurationFault& fault = GetParam();
  StartAll();
  const fs::path file = service_->ConfigFile();
  const std::string original = support::ReadFile(file);

  const std::size_t mark = service_->LogMark();
  fault.damage(file, support::FreePort());
  ExpectLinesAfter(fault.lines, mark);
  ExpectServing("while-damaged");
  if (fault.collector_reached) {
    EXPECT_TRUE(DataReported("while-damaged")) << Log();
  }

  const std::size_t restored = service_->LogMark();
  Restore(file, original);
  EXPECT_TRUE(LogHasAfter("\tConfiguration file has been modified at [", restored)) << Log();
  EXPECT_TRUE(LogHasAfter("\t************** Loaded configuration from configuration.json **************\n", restored))
      << Log();
  ExpectLaterDataSent("after");
}

const std::string kReadFailed = "\tError reading " + kConfigurationFile + " [";

INSTANTIATE_TEST_SUITE_P(
    Faults, ConfigurationFaultTest,
    ::testing::Values(
        ConfigurationFault{"Deleted",
                           [](const fs::path& file, int) { fs::remove(file); },
                           {"\t" + kConfigurationFile + " not found ["}},
        ConfigurationFault{"TruncatedToInvalidJson",
                           [](const fs::path& file, int) {
                             const std::string text = support::ReadFile(file);
                             support::WriteFile(file, text.substr(0, text.size() / 2));
                           },
                           // Read and reported again at every look until it decodes.
                           {kReadFailed, kReadFailed}},
        ConfigurationFault{"MadeUnreadable",
                           [](const fs::path& file, int) {
                             const std::string text = support::ReadFile(file);
                             if (geteuid() == 0) {
                               // Permissions do not stop this user: a folder in its place.
                               fs::remove(file);
                               fs::create_directory(file);
                             } else {
                               support::WriteFile(file, text);  // a new modification time
                               fs::permissions(file, fs::perms::none);
                             }
                           },
                           {kReadFailed}},
        ConfigurationFault{"ProxyDown",
                           [](const fs::path& file, int free_port) {
                             const std::string text = support::ReadFile(file);
                             support::WriteFile(
                                 file, Replaced(Replaced(text, R"("behind.proxy":false)", R"("behind.proxy":true)"),
                                                R"("proxy.url":"")",
                                                R"("proxy.url":"http://127.0.0.1:)" + std::to_string(free_port) +
                                                    "\""));
                           },
                           {"\tbehind.proxy=true\n", "\tproxy.url=http://127.0.0.1:", kDataFailed},
                           /*collector_reached=*/false}),
    [](const ::testing::TestParamInfo<ConfigurationFault>& c) { return c.param.name; });

// ---------------------------------------------------------------------------
// The log folder cannot be written.

TEST_F(FaultTest, UnwritableLogFolderSilencesTheLogOnlyUntilItIsMovedBack) {
  StartAll();
  const fs::path file = service_->ConfigFile();
  const std::string original = support::ReadFile(file);
  // A plain file where the log folder would be: no user can create it.
  const fs::path blocked = root_ / "blocked";
  support::WriteFile(blocked, "");
  const std::size_t mark = service_->LogMark();
  support::WriteFile(file, Replaced(original, R"("service.log.dir":"")",
                                    R"("service.log.dir":")" + blocked.string() + "\""));
  // The old log ends with its stop line; no new one can start.
  ASSERT_TRUE(LogHasAfter("\tSTOPPED\n", mark)) << Log();
  const std::vector<support::LogLine> after = support::ParseLog(Log(), mark);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().message, "STOPPED");

  ExpectServing("while-silent", /*log_works=*/false);
  EXPECT_TRUE(DataReported("while-silent"));
  EXPECT_FALSE(fs::exists(blocked / "logs"));

  const std::size_t restored = service_->LogMark();
  support::WriteFile(file, original);
  EXPECT_TRUE(LogHasAfter("\tSTARTED\n", restored)) << Log();
  ExpectServing("after-move");
  ExpectLaterDataSent("after");
}

TEST_F(FaultTest, UnwritableLogFolderAtStartLeavesTheServiceServingWithoutALog) {
  StartStubAndService({}, {}, 20, /*block_log_folder=*/true);
  ASSERT_TRUE(service_->Running());
  ASSERT_TRUE(support::Eventually([&] { return !(id_ = Status()).empty(); }));
  ExpectServing("without-log", /*log_works=*/false);
  EXPECT_TRUE(DataReported("without-log"));
  EXPECT_FALSE(fs::exists(service_->LogFile()));
}

}  // namespace
