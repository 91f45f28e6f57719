// The real service program behind a slow consumer: its APM data processor is
// held back for a short while (APM_PROCESSOR_START_DELAY_MS) as agents send
// more lines than the storage and APM queues hold together. Nothing the data
// port accepts is lost: the decoders wait for room in the APM queue, the data
// port stops taking connections while the storage queue is full (the agents
// wait in the listen backlog), and once the processor runs every line reaches
// it. The instance is not registered, so the processor logs one INFO line per
// record ("... instance configuration unavailable"): that is the count.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "pkg/utilstd/base64.h"
#include "tests/support/support.h"
#include "tools/agent-sim/load.h"
#include "tools/agent-sim/transaction.h"

namespace {

using support::Count;

// How long the processor is held back after the start.
constexpr int kStallMs = 3000;
// More than the storage queue (500) and the APM queue (1000) hold together.
constexpr int kLines = 2000;
constexpr int kAgents = 16;
constexpr std::size_t kAPMQueueCapacity = 1000;

constexpr char kProcessed[] = "transaction because instance configuration unavailable";
constexpr char kHandedOn[] = "\tAPM data present";

class SlowConsumerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    support::ServiceSettings settings;
    settings.log_level = "WARNING";  // INFO and WARNING lines; not the decoded payloads
    settings.collector_port = support::FreePort();  // nothing answers there; nothing is sent either
    service_ = std::make_unique<support::ServiceProcess>(root_, settings);
    utilerror::Error err =
        service_->StartServing({.environment = {"APM_PROCESSOR_START_DELAY_MS=" + std::to_string(kStallMs)}});
    ASSERT_FALSE(err) << err.Message();
  }

  void TearDown() override {
    if (service_) {
      std::optional<int> code = service_->Stop();
      EXPECT_EQ(code.value_or(-1), 0) << "the service did not end cleanly after SIGTERM";
    }
  }

  std::size_t Logged(const std::string& what) const { return Count(service_->Log(), what); }

  utiltest::TempRoot root_;
  std::unique_ptr<support::ServiceProcess> service_;
};

TEST_F(SlowConsumerTest, EveryAcceptedLineReachesTheProcessor) {
  agentsim::TransactionOptions transaction;
  transaction.instance_id = "slow-consumer";
  agentsim::LoadOptions load;
  load.target.port = static_cast<uint16_t>(service_->settings().data_port);
  load.concurrency = kAgents;
  load.count = kLines;
  load.payloads = {utilstd::EncodeBase64(agentsim::BuildDataPayloadJson(transaction)) + "\n"};
  load.timeout = std::chrono::milliseconds(kStallMs) + support::kPatience;  // agents wait out the stall
  const agentsim::LoadReport report = agentsim::RunLoad(load);
  EXPECT_EQ(report.ok, kLines) << report.first_error;
  EXPECT_EQ(report.errors, 0);

  EXPECT_TRUE(support::Eventually([&] { return Logged(kProcessed) == static_cast<std::size_t>(kLines); }))
      << Logged(kProcessed) << " of " << kLines << " lines reached the processor";
  for (const char* refusal : {"Cannot insert data into storage", "Cannot insert APM data into storage",
                              "service data communication failed", "Reading failed in service data communication"}) {
    EXPECT_EQ(Logged(refusal), 0u) << refusal;
  }
  // While the processor was held back, no more was handed on than the APM
  // queue holds and the one record waiting for room there.
  const std::string log = service_->Log();
  const std::size_t first_processed = log.find(kProcessed);
  ASSERT_NE(first_processed, std::string::npos);
  EXPECT_LE(Count(log.substr(0, first_processed), kHandedOn), kAPMQueueCapacity + 1);
  EXPECT_TRUE(service_->Running());
}

}  // namespace
