// The send cycle through the real service program: the agent simulator
// registers an instance (host 127.0.0.1) through the status port and sends
// transactions; the collector stub answers and records every request, and
// the test reads what each cycle posted. The supervision tick is 20 ms and the
// polling interval 99 ticks, so a cycle runs about every 2 seconds.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/utiljson/json.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using support::Count;
using support::RecordedRequest;

constexpr int kPollingTicks = 99;
constexpr char kNoConfigUpdate[] = "no config update available for this instance";

// A loopback port that listens while the object lives.
class Listener {
 public:
  explicit Listener(int port) : acceptor_(io_) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

class APMSendTest : public ::testing::Test {
 protected:
  void StartAll(const std::string& script = "") {
    utilerror::Result<int> stub_port = stub_.Start(script);
    ASSERT_TRUE(stub_port.ok()) << stub_port.error().Message();
    support::ServiceSettings settings;
    settings.collector_port = *stub_port;
    settings.polling_interval = kPollingTicks;
    settings.log_level = "DEBUG";  // WARNING lines as well as INFO ones
    service_ = std::make_unique<support::ServiceProcess>(root_, settings);
    utilerror::Error err = service_->StartServing({.environment = {"APM_CONNECT_RETRY_PAUSE_MS=20"}});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(LogHas("Service status communication started listening")) << Log();
  }

  std::string Log() const { return service_->Log(); }
  bool LogHas(const std::string& text, std::size_t times = 1) {
    return support::Eventually([&] { return Count(Log(), text) >= times; });
  }

  std::string Agent(std::vector<std::string> args, int port) {
    args.insert(args.begin(), (fs::path(APM_BINARY_DIR) / "bin" / "agent-sim").string());
    args.insert(args.end(), {"--port", std::to_string(port)});
    const fs::path output = root_ / ("agent-" + std::to_string(++agent_runs_) + ".out");
    utilerror::Result<pid_t> pid = support::StartProgram(args, support::ProgramEnvironment(), output);
    EXPECT_TRUE(pid.ok()) << pid.error().Message();
    if (!pid.ok()) return "";
    support::Process process(*pid);
    std::optional<int> code = process.WaitExit();
    EXPECT_EQ(code, 0) << support::ReadFile(output);
    return support::ReadFile(output);
  }
  // Sends one transaction of the registered instance.
  void Send(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"data", "--spans", "1", "--instance-id", id_});
    Agent(args, service_->settings().data_port);
  }
  // Registers the instance of host 127.0.0.1 with its application on `app_port`.
  void Register(int app_port) {
    const std::vector<std::string> args = {"status", "--hostname", "127.0.0.1", "--app-port",
                                           std::to_string(app_port)};
    const std::string identifier = "PHP-Shop-127.0.0.1-" + std::to_string(app_port);
    Agent(args, service_->settings().status_port);
    ASSERT_TRUE(LogHas("Retrying arh/connect stopped for [" + identifier + "]")) << Log();
    utiljson::Any reply;
    const std::string text = Agent(args, service_->settings().status_port);
    ASSERT_FALSE(utiljson::Unmarshal(text, reply)) << text;
    const utiljson::Any* id = reply.Find("instance.id");
    ASSERT_TRUE(id != nullptr && !id->AsString().empty()) << text;
    id_ = id->AsString();
    shown_ = id_.substr(0, 12) + "***";
  }

  std::vector<RecordedRequest> Requests(const std::string& path) const { return stub_.Requests(path, id_); }
  // Waits until the stub has seen `count` requests to `path` for the instance.
  bool RequestsReach(const std::string& path, std::size_t count) {
    return support::Eventually([&] { return Requests(path).size() >= count; });
  }
  std::size_t InactiveLines() const { return Count(Log(), "\tApplication [" + shown_ + "] is not active\n"); }

  utiltest::TempRoot root_;
  utiltest::TempRoot stub_folder_{"stub"};
  support::CollectorStub stub_{stub_folder_};
  std::unique_ptr<support::ServiceProcess> service_;
  std::string id_;
  std::string shown_;
  int agent_runs_ = 0;
};

// The body of "/arh/data" without metrics: [previous send, now, null].
void ExpectEmptyBody(const RecordedRequest& request, int64_t previous_send) {
  ASSERT_TRUE(request.json.IsList()) << request.body;
  const utiljson::Any::ListType& body = request.json.AsList();
  ASSERT_EQ(body.size(), 3u) << request.body;
  EXPECT_EQ(body[0].AsInt64(), previous_send) << request.body;
  EXPECT_GT(body[1].AsInt64(), previous_send) << request.body;
  EXPECT_LE(body[1].AsInt64(), request.time_ms) << request.body;
  EXPECT_TRUE(body[2].IsNull()) << request.body;
}

TEST_F(APMSendTest, InactiveInstanceIsReportedOnceUntilItAnswersAgain) {
  StartAll(R"({"endpoints":{"/arh/health_check":[{"status":500},{"status":200}]}})");
  const int app_port = support::FreePort();
  Register(app_port);

  // Five cycles with the instance's record: the first health check fails,
  // the second is taken, the others send none.
  ASSERT_TRUE(support::Eventually([&] { return InactiveLines() >= 5; })) << Log();
  std::vector<RecordedRequest> checks = Requests("/arh/health_check");
  ASSERT_EQ(checks.size(), 2u) << Log();
  for (const RecordedRequest& check : checks) EXPECT_EQ(check.body, R"({"status":810})");
  EXPECT_EQ(checks[0].status, 500);
  EXPECT_EQ(checks[1].status, 200);
  EXPECT_TRUE(Requests("/arh/data").empty());
  EXPECT_TRUE(Requests("/arh/agent_config_update").empty());
  EXPECT_GE(Count(Log(), "\tUnable to communicate with " + id_ + " ["), 5u) << Log();

  {
    // The application answers: the instance is active without a health check.
    Listener application(app_port);
    ASSERT_TRUE(RequestsReach("/arh/data", 1)) << Log();
    ExpectEmptyBody(Requests("/arh/data")[0], 0);
    EXPECT_TRUE(LogHas("\tSending Instance data [" + shown_ + "]\n")) << Log();
    EXPECT_EQ(Requests("/arh/health_check").size(), 2u);
  }

  // Gone again: exactly one more health check over the next cycles.
  const std::size_t inactive_before = InactiveLines();
  ASSERT_TRUE(support::Eventually([&] { return InactiveLines() >= inactive_before + 3; })) << Log();
  checks = Requests("/arh/health_check");
  ASSERT_EQ(checks.size(), 3u) << Log();
  EXPECT_EQ(checks[2].body, R"({"status":810})");
  EXPECT_EQ(checks[2].status, 200);
}

TEST_F(APMSendTest, NewRUMKeysAreSentOnceEach) {
  StartAll();
  Register(0);  // port 0: always active

  // Keys seen within one cycle go out with that cycle's configuration update.
  const auto in_next_cycle = [&](const std::vector<std::string>& keys) {
    const std::size_t cycles = Requests("/arh/data").size();
    ASSERT_TRUE(RequestsReach("/arh/data", cycles + 1)) << Log();
    const std::size_t processed = Count(Log(), "\tTransaction [transaction/http/shop/checkout] processed\n");
    for (const std::string& key : keys) Send({"--rum-appkey", key});
    ASSERT_TRUE(LogHas("\tTransaction [transaction/http/shop/checkout] processed\n", processed + keys.size())) << Log();
  };

  in_next_cycle({"K1"});
  ASSERT_TRUE(RequestsReach("/arh/agent_config_update", 1)) << Log();
  in_next_cycle({"K1", "K2"});
  ASSERT_TRUE(RequestsReach("/arh/agent_config_update", 2)) << Log();
  const std::size_t mark = service_->LogMark();
  const std::size_t cycles = Requests("/arh/data").size();
  ASSERT_TRUE(RequestsReach("/arh/data", cycles + 1)) << Log();
  EXPECT_TRUE(service_->WaitForLog("\tarh/agent_config_update request for [" + shown_ +
                                       "] error at forming json [" + kNoConfigUpdate + "]\n",
                                   mark))
      << Log();

  const std::vector<RecordedRequest> updates = Requests("/arh/agent_config_update");
  ASSERT_EQ(updates.size(), 2u) << Log();
  EXPECT_EQ(updates[0].body, R"({"rum.app.keys":["K1"]})");
  EXPECT_EQ(updates[1].body, R"({"rum.app.keys":["K2"]})");
}

}  // namespace
