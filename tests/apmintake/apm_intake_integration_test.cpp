// Transactions through the real service program: the collector stub answers
// the connect handshake (with scripted settings where a case needs rules),
// the agent simulator registers an instance through the status port and
// sends transactions to the data port, and the outcome of each transaction
// is read from the service log (and the panic log for failed records).
// Connect pauses are shortened with the service's retry-pause variable.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/utiljson/json.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using support::Count;

const std::string kIdentifier = "PHP-Shop-web01-80";
constexpr char kRetryingReport[] = "retrying function execution, panic [";

class APMIntakeTest : public ::testing::Test {
 protected:
  // Starts the stub answering as `script` (empty: its usual answers) and the service.
  void StartAll(const std::string& script = "") {
    utilerror::Result<int> stub_port = stub_.Start(script);
    ASSERT_TRUE(stub_port.ok()) << stub_port.error().Message();
    support::ServiceSettings settings;
    settings.collector_port = *stub_port;
    settings.polling_interval = 600;
    service_ = std::make_unique<support::ServiceProcess>(root_, settings);
    utilerror::Error err = service_->StartServing({.environment = {"APM_CONNECT_RETRY_PAUSE_MS=20"}});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(LogHas("Service status communication started listening")) << Log();
  }

  std::string Log() const { return service_->Log(); }
  // Every panic log file (the log is shifted to panic.log.1 after each report).
  std::string PanicLog() const {
    std::string text;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root_ / "logs" / "panic", ignored)) {
      text += support::ReadFile(entry.path());
    }
    return text;
  }
  bool LogHas(const std::string& text, std::size_t times = 1) {
    return support::Eventually([&] { return Count(Log(), text) >= times; });
  }

  // Runs the agent simulator against `port` and returns what it printed.
  std::string Agent(std::vector<std::string> args, int port) { return agents_.Run(std::move(args), port); }
  // Sends one transaction of `instance_id` (empty: none) to the data port.
  void Send(const std::string& instance_id, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"data", "--instance-id", instance_id});
    Agent(args, service_->settings().data_port);
  }
  // Registers the instance through the status port; its id once the
  // collector gave one.
  std::string Register() {
    Agent({"status"}, service_->settings().status_port);
    EXPECT_TRUE(LogHas("Retrying arh/connect stopped for [" + kIdentifier + "]")) << Log();
    utiljson::Any reply;
    const std::string text = Agent({"status"}, service_->settings().status_port);
    EXPECT_FALSE(utiljson::Unmarshal(text, reply)) << text;
    const utiljson::Any* id = reply.Find("instance.id");
    return id ? id->AsString() : "";
  }
  static std::string Shown(const std::string& id) { return id.substr(0, 12) + "***"; }

  utiltest::TempRoot root_;
  support::AgentSimRunner agents_{root_.path()};
  utiltest::TempRoot stub_folder_{"stub"};
  support::CollectorStub stub_{stub_folder_};
  std::unique_ptr<support::ServiceProcess> service_;
};

TEST_F(APMIntakeTest, RegisteredInstanceTransactionsAreProcessed) {
  StartAll();
  const std::string id = Register();
  ASSERT_FALSE(id.empty()) << Log();

  Send(id);
  ASSERT_TRUE(LogHas("\tTransaction [transaction/http/shop/checkout] processed\n")) << Log();
  Send(id, {"--kind", "background"});
  ASSERT_TRUE(LogHas("\tDropping transaction because background transaction tracking is disabled\n")) << Log();
  Send(id, {"--spans", "0"});  // nothing to decide the error flag from: no error
  ASSERT_TRUE(LogHas("\tTransaction [transaction/http/shop/checkout] processed\n", 2)) << Log();

  const std::string log = Log();
  EXPECT_EQ(Count(log, "\tCreating instance metrics for [" + Shown(id) + "]\n"), 1u) << log;
  EXPECT_EQ(Count(log, "\tProcessing transaction [/shop/checkout]\n"), 2u) << log;
  EXPECT_EQ(Count(log, "\tProcessing transaction [ImportOrders]\n"), 1u) << log;
  EXPECT_EQ(Count(PanicLog(), kRetryingReport), 0u) << PanicLog();
}

TEST_F(APMIntakeTest, GateDropsRecordsOfUnknownAndInactiveInstances) {
  StartAll(R"({"endpoints":{"/arh/connect":{"body":{"data":{"response-code":910,
      "instance-info":{"instanceid":"inactive-0123456789"}}}}}})");
  Agent({"status"}, service_->settings().status_port);
  ASSERT_TRUE(LogHas("Retrying arh/connect stopped for [" + kIdentifier + "]")) << Log();

  Send("");
  ASSERT_TRUE(LogHas("\tDropped [/shop/checkout] transaction because instance id is empty\n")) << Log();
  Send("no-such-instance-id");
  ASSERT_TRUE(LogHas("\tDropped [/shop/checkout] transaction because instance configuration unavailable\n")) << Log();
  Send("inactive-0123456789");
  ASSERT_TRUE(LogHas("\tDropped [/shop/checkout] transaction because instance is not active\n")) << Log();

  const std::string log = Log();
  EXPECT_EQ(Count(log, "\tCreating instance metrics for ["), 1u) << log;
  EXPECT_EQ(Count(log, "\tCreating instance metrics for [inactive-012***]\n"), 1u) << log;
  EXPECT_EQ(Count(log, "\tProcessing transaction ["), 0u) << log;
}

TEST_F(APMIntakeTest, RulesFromTheConnectAnswerNameAndDropTransactions) {
  StartAll(R"({"endpoints":{"/arh/connect":{"body":{"data":{"response-code":911,
      "instance-info":{"instanceid":"{{instance_id}}"},
      "config_info":{"transaction.skip.patterns":"^/health",
                     "transaction.prefix.grouping":"/shop=/store\n/old="}}}}}})");
  const std::string id = Register();
  ASSERT_FALSE(id.empty()) << Log();

  Send(id, {"--name", "/health"});
  ASSERT_TRUE(LogHas("\tDropped [/health] transaction\n")) << Log();
  EXPECT_EQ(Count(Log(), "\tDropping Transaction due to match with transaction.skip.patterns configuration [^/health]\n"),
            1u);
  Send(id, {"--name", "/shop/cart/7"});
  ASSERT_TRUE(LogHas("\tTransaction [transaction/http/store/cart/*] processed\n")) << Log();
  Send(id, {"--name", "/old/page"});
  ASSERT_TRUE(LogHas("\tTransaction [transaction/http/page] processed\n")) << Log();

  // A name cut to nothing cannot be prefixed: the record is abandoned with
  // one report, and the processor carries on with the next one.
  Send(id, {"--name", "/old"});
  Send(id, {"--name", "/after"});
  ASSERT_TRUE(LogHas("\tTransaction [transaction/http/after] processed\n")) << Log();
  ASSERT_TRUE(support::Eventually([&] { return Count(PanicLog(), kRetryingReport) >= 1; })) << PanicLog();
  EXPECT_EQ(Count(PanicLog(), kRetryingReport), 1u) << PanicLog();
  EXPECT_EQ(Count(Log(), "\tGrouped transaction to []\n"), 1u) << Log();
  EXPECT_EQ(Count(Log(), "\tTransaction [transaction/http] processed"), 0u) << Log();

  std::optional<int> code = service_->Stop();
  EXPECT_EQ(code, 0) << Log();
}

}  // namespace
