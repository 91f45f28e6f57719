// What the real service program shows about the data it carries: its health
// endpoint ("/status" as JSON, "/metrics" in the Prometheus text format) on
// a free loopback port, and the program run with the word "status" against
// the same installation. The collector stub answers the collector requests;
// the agent simulator registers an instance and sends bursts of lines. The
// supervision tick is 20 ms and the polling interval 9 ticks, so a send
// cycle runs about every 200 ms.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/utilhttp/http.h"
#include "pkg/utiljson/json.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using support::Count;

constexpr int kPollingTicks = 9;
// How long the APM data processor is held back at the start, so that a burst
// finds its queues full; far longer than the burst takes.
constexpr std::chrono::milliseconds kProcessorStall{12000};
// More than the APM queue (1000), the decoders' ring and the storage queue
// (500 each) hold together.
constexpr int kBurstLines = 3000;
constexpr int kBurstAgents = 8;
constexpr int kDataPortConnectionCap = 128;  // connections the data port reads at once
constexpr char kUnknownInstance[] = "unknown-instance-0001";

// The program's "status" command: its exit status and what it printed.
struct StatusRun {
  int exit_status = -1;
  std::string output;
};

class HealthTest : public ::testing::Test {
 protected:
  void StartAll(std::vector<std::string> environment = {}) {
    utilerror::Result<int> stub_port = stub_.Start();
    ASSERT_TRUE(stub_port.ok()) << stub_port.error().Message();
    support::ServiceSettings settings;
    settings.collector_port = *stub_port;
    settings.polling_interval = kPollingTicks;
    service_ = std::make_unique<support::ServiceProcess>(root_, settings);
    environment.push_back("APM_CONNECT_RETRY_PAUSE_MS=20");
    utilerror::Error err = service_->StartServing({.environment = environment});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(service_->WaitForLog("\tHealth endpoint listens on [127.0.0.1:" +
                                     std::to_string(service_->settings().health_port) + "]\n"))
        << service_->Log();
  }

  void TearDown() override {
    if (service_ && service_->Running()) {
      std::optional<int> code = service_->Stop();
      EXPECT_EQ(code.value_or(-1), 0) << "the service did not end cleanly after SIGTERM";
    }
  }

  utilhttp::Response Get(const std::string& path) {
    utilhttp::Request request;
    request.Request_type = "GET";
    request.Api = "http://127.0.0.1:" + std::to_string(service_->settings().health_port) + path;
    request.Time_out = 10;
    return sender_.Send(request);
  }

  utiljson::Any Status() {
    utilhttp::Response response = Get("/status");
    EXPECT_FALSE(response.Err) << response.Err.Message();
    utiljson::Any status;
    EXPECT_FALSE(utiljson::Unmarshal(response.Body, status)) << response.Body;
    return status;
  }

  // The number at a path of keys in `value`; -1 when a key is missing.
  static int64_t At(const utiljson::Any& value, std::vector<std::string> keys) {
    const utiljson::Any* at = &value;
    for (const std::string& key : keys) {
      at = at->Find(key);
      if (at == nullptr) return -1;
    }
    return at->AsInt64();
  }

  std::string Metrics() {
    utilhttp::Response response = Get("/metrics");
    EXPECT_FALSE(response.Err) << response.Err.Message();
    return response.Body;
  }

  StatusRun RunStatusCommand() {
    const fs::path output = root_ / ("status-" + std::to_string(++status_runs_) + ".out");
    utilerror::Result<pid_t> pid = support::StartProgram({(root_ / "bin" / "service").string(), "status"},
                                                        support::ProgramEnvironment(), output);
    EXPECT_TRUE(pid.ok()) << pid.error().Message();
    if (!pid.ok()) return {};
    support::Process process(*pid);
    StatusRun run;
    run.exit_status = process.WaitExit().value_or(-1);
    run.output = support::ReadFile(output);
    return run;
  }

  std::string Register() {
    utilerror::Result<std::string> id = support::RegisterInstance(*service_, 0, root_);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.ok() ? *id : std::string();
  }

  std::string Agent(std::vector<std::string> args, int port) { return agents_.Run(std::move(args), port); }

  utiltest::TempRoot root_;
  support::CollectorStub stub_{root_};
  std::unique_ptr<support::ServiceProcess> service_;
  support::AgentSimRunner agents_{root_};
  utilhttp::SystemSender sender_;
  int status_runs_ = 0;
};

TEST_F(HealthTest, ABurstForAnUnknownInstanceIntoAFullQueueShowsItsDropsAndTheirReasons) {
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartAll({"APM_PROCESSOR_START_DELAY_MS=" + std::to_string(kProcessorStall.count())}));
  const std::string registered = Register();
  ASSERT_FALSE(registered.empty());
  const int data_port = service_->settings().data_port;
  // The agents close right after writing: once both queues are full the port
  // stops accepting and the rest of the burst waits in the listen backlog.
  Agent({"load", "--kind", "data", "--instance-id", kUnknownInstance, "--spans", "1", "--concurrency",
         std::to_string(kBurstAgents), "--no-wait", "--count", std::to_string(kBurstLines)},
        data_port);

  // While the processor is held back both queues fill and the port holds the
  // rest back instead of refusing it.
  utiljson::Any held;
  ASSERT_TRUE(support::Eventually([&] {
    held = Status();
    // The port stops while the storage queue has no room for one more line
    // per connection it is reading; agents that close right after writing
    // leave up to the port's cap of connections being read.
    return At(held, {"queues", "apm", "depth"}) == 1000 &&
           At(held, {"queues", "storage", "depth"}) >= 500 - kDataPortConnectionCap;
  })) << "the queues did not fill while the processor was held back: apm " << At(held, {"queues", "apm", "depth"})
      << ", storage " << At(held, {"queues", "storage", "depth"});
  ASSERT_LT(std::chrono::steady_clock::now() - started, kProcessorStall)
      << "the burst took longer than the processor was held back; the queues may not have filled";
  EXPECT_EQ(At(held, {"queues", "apm", "high_water"}), 1000);
  EXPECT_EQ(At(held, {"queues", "apm", "capacity"}), 1000);
  EXPECT_GE(At(held, {"queues", "storage", "high_water"}), 500 - kDataPortConnectionCap);
  EXPECT_LT(At(held, {"ports", "data", "lines"}), kBurstLines) << "the port went on reading into full queues";
  EXPECT_EQ(At(held, {"queues", "apm", "refused"}) + At(held, {"queues", "storage", "refused"}), 0);

  // Once the processor runs, the whole burst is read and every record is
  // dropped for its unknown instance; nothing was refused.
  utiljson::Any drained;
  ASSERT_TRUE(support::Eventually([&] {
    drained = Status();
    return At(drained, {"instances", kUnknownInstance, "dropped", "unknown_instance"}) == kBurstLines;
  })) << "dropped: " << At(Status(), {"instances", kUnknownInstance, "dropped", "unknown_instance"});
  const int64_t dropped = At(drained, {"instances", kUnknownInstance, "dropped", "unknown_instance"});
  EXPECT_EQ(At(drained, {"instances", kUnknownInstance, "received"}), kBurstLines);
  EXPECT_EQ(At(drained, {"ports", "data", "lines"}), kBurstLines);
  EXPECT_EQ(At(drained, {"ports", "data", "accepted"}), kBurstLines);
  EXPECT_EQ(At(drained, {"queues", "apm", "refused"}) + At(drained, {"queues", "storage", "refused"}), 0);
  for (const char* reason : {"empty_id", "inactive", "skipped", "failed"}) {
    EXPECT_EQ(At(drained, {"instances", kUnknownInstance, "dropped", reason}), 0) << reason;
  }
  const utiljson::Any* registered_list = drained.Find("registered_instances");
  ASSERT_NE(registered_list, nullptr);
  ASSERT_EQ(registered_list->AsList().size(), 1u);
  EXPECT_EQ(registered_list->AsList()[0].Find("id")->AsString(), registered);
  EXPECT_EQ(At(registered_list->AsList()[0], {"status"}), 911);

  const std::string metrics = Metrics();
  for (const std::string& line : std::vector<std::string>{"service_transactions_dropped_total{instance=\"" + std::string(kUnknownInstance) +
            "\",reason=\"unknown_instance\"} " + std::to_string(dropped),
        "service_transactions_received_total{instance=\"" + std::string(kUnknownInstance) + "\"} " +
            std::to_string(dropped),
        "service_queue_refused_total{queue=\"apm\"} " + std::to_string(At(drained, {"queues", "apm", "refused"})),
        std::string("service_queue_high_water{queue=\"apm\"} 1000"),
        "service_port_lines_read_total{port=\"data\"} " + std::to_string(kBurstLines),
        "service_instance_status{instance=\"" + registered + "\"} 911", std::string("service_registered_instances 1")}) {
    EXPECT_NE(metrics.find("\n" + line + "\n"), std::string::npos) << line << "\nin\n" << metrics;
  }
  EXPECT_EQ(Get("/metrics").Headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8");
}

TEST_F(HealthTest, ACollectorOutageShowsTheLastFailureAndTheStatusCommandTellsTheThreeCases) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const std::string id = Register();
  ASSERT_FALSE(id.empty());
  Agent({"data", "--spans", "1", "--instance-id", id}, service_->settings().data_port);
  ASSERT_TRUE(support::Eventually([&] { return At(Status(), {"requests", "/arh/data", "last_success_ms"}) > 0; }));
  ASSERT_TRUE(support::Eventually([&] { return At(Status(), {"instances", id, "received"}) == 1; }));

  StatusRun healthy = RunStatusCommand();
  EXPECT_EQ(healthy.exit_status, 0) << healthy.output;
  EXPECT_NE(healthy.output.find("Registered instances: 1\n  " + id.substr(0, 12) + "*** status 911\n"),
            std::string::npos)
      << healthy.output;
  EXPECT_NE(healthy.output.find(", succeeded\n"), std::string::npos) << healthy.output;

  // The collector goes away: every request fails from the next cycle on.
  ASSERT_TRUE(stub_.Stop().has_value());
  utiljson::Any failing;
  ASSERT_TRUE(support::Eventually([&] {
    failing = Status();
    const utiljson::Any* last = failing.Find("last_send");
    return At(failing, {"requests", "/arh/data", "failed"}) > 0 && last != nullptr && last->IsObject() &&
           !last->Find("ok")->AsBool();
  }));
  const utiljson::Any& data = *failing.Find("requests")->Find("/arh/data");
  const std::string reason = data.Find("last_failure_reason")->AsString();
  EXPECT_FALSE(reason.empty());
  EXPECT_GE(At(data, {"last_failure_ms"}), At(data, {"last_success_ms"}));
  EXPECT_NE(Metrics().find("service_collector_last_failure_info{kind=\"/arh/data\",reason=\""), std::string::npos);

  StatusRun outage = RunStatusCommand();
  EXPECT_EQ(outage.exit_status, 1) << outage.output;
  EXPECT_NE(outage.output.find(", failed: "), std::string::npos) << outage.output;

  ASSERT_EQ(service_->Stop().value_or(-1), 0);
  StatusRun stopped = RunStatusCommand();
  EXPECT_EQ(stopped.exit_status, 3) << stopped.output;
  EXPECT_NE(stopped.output.find("does not answer at http://127.0.0.1:" +
                                std::to_string(service_->settings().health_port) + "/status"),
            std::string::npos)
      << stopped.output;
}

TEST_F(HealthTest, ABusyHealthPortLeavesTheServiceRunningWithoutTheEndpoint) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int busy = taken.local_endpoint().port();
  utilerror::Result<int> stub_port = stub_.Start();
  ASSERT_TRUE(stub_port.ok()) << stub_port.error().Message();
  support::ServiceSettings settings;
  settings.collector_port = *stub_port;
  settings.polling_interval = kPollingTicks;
  settings.health_port = busy;
  settings.log_level = "DEBUG";  // WARNING lines as well as INFO ones
  service_ = std::make_unique<support::ServiceProcess>(root_, settings);
  utilerror::Error err = service_->StartServing({.environment = {"APM_CONNECT_RETRY_PAUSE_MS=20"}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(service_->WaitForLog("\tHealth endpoint not started [listen tcp 127.0.0.1:" + std::to_string(busy) +
                                   ": "))
      << service_->Log();
  // The agents are still served.
  EXPECT_FALSE(Register().empty());
  EXPECT_TRUE(service_->Running());
  EXPECT_EQ(Count(service_->Log(), "Health endpoint listens"), 0u);
}

}  // namespace
