// The real service program behind a slow consumer: its APM data processor is
// held back for a short while (APM_PROCESSOR_START_DELAY_MS) as agents send
// more lines than the storage and APM queues hold together. Nothing the data
// port accepts is lost: the decoders wait for room in the APM queue, the data
// port stops taking connections while the storage queue is full (the agents
// wait in the listen backlog), and once the processor runs every line is
// processed. The count is taken where the collector stub records it: the
// instance-wide apdex figures of the "/arh/data" bodies (the log is no count:
// its writer drops lines in a burst). The supervision tick is 20 ms and the
// polling interval 49 ticks, so a send cycle runs about every second.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/utiljson/json.h"
#include "tests/support/support.h"
#include "tools/agent-sim/load.h"
#include "tools/agent-sim/transaction.h"

namespace {

using support::Count;

// How long the processor is held back after the start: registering the
// instance takes a fraction of it.
constexpr int kStallMs = 5000;
// More than the storage queue (500) and the APM queue (1000) hold together.
constexpr int kLines = 2000;
constexpr int kAgents = 16;
constexpr int kPollingTicks = 49;

// Web transactions counted in a data body: the instance-wide apdex entry's
// satisfied, tolerating and frustrated counts (positions 3 and 8).
int64_t Counted(const support::RecordedRequest& request) {
  if (!request.json.IsList() || request.json.AsList().size() != 3 || !request.json.AsList()[2].IsList()) return 0;
  for (const utiljson::Any& entry : request.json.AsList()[2].AsList()) {
    const utiljson::Any::ListType& parts = entry.AsList();
    if (parts.size() != 2) continue;
    const utiljson::Any* ns = parts[0].Find("ns");
    const utiljson::Any* name = parts[0].Find("name");
    if (ns == nullptr || ns->AsString() != "" || name == nullptr || name->AsString() != "apdex") continue;
    const utiljson::Any::ListType& apdex = parts[1].AsList().at(0).AsList();
    return apdex.at(3).AsInt64() + apdex.at(8).AsInt64();
  }
  return 0;
}

class SlowConsumerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    utilerror::Result<int> stub_port = stub_.Start();
    ASSERT_TRUE(stub_port.ok()) << stub_port.error().Message();
    support::ServiceSettings settings;
    settings.log_level = "WARNING";  // INFO and WARNING lines; not the decoded payloads
    settings.collector_port = *stub_port;
    settings.polling_interval = kPollingTicks;
    service_ = std::make_unique<support::ServiceProcess>(root_, settings);
    utilerror::Error err = service_->StartServing(
        {.environment = {"APM_PROCESSOR_START_DELAY_MS=" + std::to_string(kStallMs), "APM_CONNECT_RETRY_PAUSE_MS=20"}});
    ASSERT_FALSE(err) << err.Message();
    utilerror::Result<std::string> id = support::RegisterInstance(*service_, 0, root_);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    id_ = *id;
  }

  void TearDown() override {
    if (service_) {
      std::optional<int> code = service_->Stop();
      EXPECT_EQ(code.value_or(-1), 0) << "the service did not end cleanly after SIGTERM";
    }
  }

  int64_t CountedSoFar() const {
    int64_t total = 0;
    for (const support::RecordedRequest& request : stub_.Requests("/arh/data", id_)) total += Counted(request);
    return total;
  }

  utiltest::TempRoot root_;
  utiltest::TempRoot stub_folder_{"stub"};
  support::CollectorStub stub_{stub_folder_};
  std::unique_ptr<support::ServiceProcess> service_;
  std::string id_;
};

TEST_F(SlowConsumerTest, EveryAcceptedLineIsProcessed) {
  agentsim::TransactionOptions transaction;
  transaction.instance_id = id_;
  agentsim::LoadOptions load;
  load.target.port = static_cast<uint16_t>(service_->settings().data_port);
  load.concurrency = kAgents;
  load.count = kLines;
  load.payloads = {agentsim::BuildDataLine(transaction)};
  load.timeout = std::chrono::milliseconds(kStallMs) + support::kPatience;  // agents wait out the stall
  const agentsim::LoadReport report = agentsim::RunLoad(load);
  EXPECT_EQ(report.ok, kLines) << report.first_error;
  EXPECT_EQ(report.errors, 0);

  EXPECT_TRUE(support::Eventually([&] { return CountedSoFar() == kLines; }))
      << CountedSoFar() << " of " << kLines << " lines counted";
  const std::string log = service_->Log();
  for (const char* refusal : {"Cannot insert data into storage", "Cannot insert APM data into storage",
                              "service data communication failed", "Reading failed in service data communication"}) {
    EXPECT_EQ(Count(log, refusal), 0u) << refusal;
  }
  EXPECT_TRUE(service_->Running());
}

}  // namespace
