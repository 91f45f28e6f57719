#include "cmd/service/serviceconnect/connector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pkg/utilrecover/panic_queue.h"
#include "pkg/utiltest/eventually.h"
#include "pkg/utiltest/temp_root.h"

namespace serviceconnect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using utiltest::Eventually;
using utiltest::kPatience;

// Answers from a list (the last repeats) and records every request.
class ScriptedSender : public utilhttp::Sender {
 public:
  explicit ScriptedSender(std::vector<utilhttp::Response> answers) : answers_(std::move(answers)) {}
  utilhttp::Response Send(const utilhttp::Request& request) override {
    utilhttp::Response answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      answer = answers_[std::min(requests_.size() - 1, answers_.size() - 1)];
    }
    if (on_send_) on_send_();  // outside the lock: it may wait for another request
    return answer;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }
  std::vector<utilhttp::Request> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::function<void()> on_send_;

 private:
  std::mutex mu_;
  std::vector<utilhttp::Response> answers_;
  std::vector<utilhttp::Request> requests_;
};

utilhttp::Response Ok(std::string body) { return utilhttp::Response{200, std::move(body), {}, {}}; }
utilhttp::Response Refused() { return utilhttp::Response{0, "", utilerror::Error("connection refused"), {}}; }

serviceconfig::ServiceConfig Config() {
  serviceconfig::ServiceConfig c;
  c.exporterconfiguration.License_key = "abcdef1234567890";
  c.exporterconfiguration.Server_host = "http://127.0.0.1:9";
  return c;
}

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "conf");
    log_ = std::make_unique<utillogger::Log>("service.log", (root_ / "logs").string(), utillogger::DEV, 0, 100000);
    ASSERT_FALSE(log_->Start());
    store_ = std::make_unique<instanceconfig::InstanceConfigurationStore>((root_ / "conf").string(), *log_);
    handler_ = std::make_unique<serviceresponse::ResponseHandler>(*store_, *log_, update_, [] {});
    info_.Instance_identifier = "PHP-Shop-web01-80";
    info_.Agent_version_info = "1.0";
    request_.Agent_info.Hostname = "web01";
    stop_ = std::make_shared<utilshutdown::ShutdownListener>();
  }

  ArhConnector Make(ScriptedSender& sender, std::vector<RetryPhase> schedule,
                    utilrecover::PanicQueue* panic_queue = nullptr) {
    return ArhConnector(*log_, config_, environment_, sender, *handler_, *store_, wait_list_, scheduler_, stop_,
                        std::move(schedule), panic_queue);
  }
  std::string LogText() {
    log_->Stop();
    return utiltest::ReadFile(root_ / "logs" / "service.log");
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
  }

  utiltest::TempRoot root_;
  std::unique_ptr<utillogger::Log> log_;
  serviceconfig::ConfigStore config_{Config()};
  environmentdetails::EnvironmentDetails environment_{"/opt/relay", "linux", "amd64", {}};
  std::unique_ptr<instanceconfig::InstanceConfigurationStore> store_;
  std::atomic<bool> update_{false};
  std::unique_ptr<serviceresponse::ResponseHandler> handler_;
  ConnectWaitList wait_list_;
  // The connect tasks' workers; outlives the connectors of a test.
  utilscheduler::Scheduler scheduler_{{.workers = 2}};
  std::shared_ptr<utilshutdown::ShutdownListener> stop_;
  response::InstanceInformation info_;
  ConnectRequest request_;
};

TEST_F(ConnectorTest, RefusingCollectorGets118AttemptsOnTheSchedule) {
  ScriptedSender sender({Refused()});
  ArhConnector connector = Make(sender, RetryScheduleWithPauses(1ms, 1ms, 1ms, 1ms));
  connector.CreateArhConnectRequest(request_, info_);
  ASSERT_TRUE(scheduler_.WaitIdle(kPatience));
  EXPECT_EQ(sender.Count(), 118u);
  EXPECT_EQ(wait_list_.Size(), 0u);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "Retrying arh/connect for [PHP-Shop-web01-80] in one minute"), 31u);
  EXPECT_EQ(Count(log, "Retrying arh/connect for [PHP-Shop-web01-80] in two minutes"), 31u);
  EXPECT_EQ(Count(log, "Retrying arh/connect for [PHP-Shop-web01-80] in five minutes"), 19u);
  EXPECT_EQ(Count(log, "Retrying arh/connect for [PHP-Shop-web01-80] in fifteen minutes"), 37u);
  EXPECT_EQ(Count(log, "Retrying arh/connect stopped for [PHP-Shop-web01-80]"), 1u);
}

TEST(RetrySchedule, DefaultPausesAddUpTo743Minutes) {
  std::chrono::milliseconds total{0};
  int attempts = 0;
  for (const RetryPhase& p : DefaultRetrySchedule()) {
    total += p.pause * p.attempts;
    attempts += p.attempts;
  }
  EXPECT_EQ(attempts, 118);
  EXPECT_EQ(total, std::chrono::minutes(743));
}

TEST_F(ConnectorTest, AnswersDecideWhetherToRetry) {
  const std::string registered = R"({"data":{"response-code":911,"instance-info":{"instanceid":"inst-1"}}})";
  struct Case {
    const char* name;
    std::vector<utilhttp::Response> answers;
    size_t attempts;
    bool registered;
  };
  const Case cases[] = {
      {"registered at once", {Ok(registered)}, 1, true},
      {"code 500 is retried", {Ok(R"({"data":{"response-code":500}})"), Ok(registered)}, 2, true},
      {"status 503 is retried", {utilhttp::Response{503, "", utilerror::Error("response code not OK (503)"), {}}, Ok(registered)}, 2, true},
      {"not JSON ends the retries", {Ok("<html>oops</html>"), Ok(registered)}, 1, false},
      {"deleted ends the retries", {Ok(R"({"data":{"response-code":900}})"), Ok(registered)}, 1, false},
  };
  for (const Case& c : cases) {
    store_ = std::make_unique<instanceconfig::InstanceConfigurationStore>((root_ / "conf").string(), *log_);
    handler_ = std::make_unique<serviceresponse::ResponseHandler>(*store_, *log_, update_, [] {});
    ScriptedSender sender(c.answers);
    ArhConnector connector = Make(sender, RetryScheduleWithPauses(1ms, 1ms, 1ms, 1ms));
    connector.CreateArhConnectRequest(request_, info_);
    ASSERT_TRUE(scheduler_.WaitIdle(kPatience)) << c.name;
    EXPECT_EQ(sender.Count(), c.attempts) << c.name;
    EXPECT_EQ(store_->IsInstanceConfigurationAvailableForInstanceIdentifierInMemory("PHP-Shop-web01-80"),
              c.registered)
        << c.name;
  }
}

TEST_F(ConnectorTest, PostsToConnectWithTheKeyOnly) {
  ScriptedSender sender({Ok(R"({"data":{"response-code":911,"instance-info":{"instanceid":"inst-1"}}})")});
  ArhConnector connector = Make(sender, RetryScheduleWithPauses(1ms, 1ms, 1ms, 1ms));
  connector.CreateArhConnectRequest(request_, info_);
  ASSERT_TRUE(scheduler_.WaitIdle(kPatience));
  auto requests = sender.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Api, "http://127.0.0.1:9/arh/connect?license.key=abcdef1234567890");
  EXPECT_EQ(requests[0].Request_type, "POST");
  ConnectRequest sent;
  ASSERT_FALSE(utiljson::Unmarshal(requests[0].Body, sent));
  EXPECT_EQ(sent.Agent_info.Service_version, "1.0.2.0");
  EXPECT_EQ(sent.Environment.count("exporter_ostype"), 1u);
  EXPECT_EQ(request_.Agent_info.Service_version, "");  // the caller's request is not changed
  EXPECT_NE(LogText().find("Server Returned: {\"data\""), std::string::npos);
}

TEST_F(ConnectorTest, IdentifierAlreadyWaitingMakesNoAttempt) {
  ScriptedSender sender({Refused()});
  ArhConnector connector = Make(sender, RetryScheduleWithPauses(1ms, 1ms, 1ms, 1ms));
  ASSERT_EQ(wait_list_.Admit("PHP-Shop-web01-80"), Admission::kAdded);
  connector.CreateArhConnectRequest(request_, info_);
  ASSERT_TRUE(scheduler_.WaitIdle(kPatience));
  EXPECT_EQ(sender.Count(), 0u);
  EXPECT_TRUE(wait_list_.Contains("PHP-Shop-web01-80"));
}

TEST_F(ConnectorTest, StopEndsAPauseAtOnce) {
  ScriptedSender sender({Refused()});
  ArhConnector connector = Make(sender, RetryScheduleWithPauses(1h, 1h, 1h, 1h));
  connector.CreateArhConnectRequest(request_, info_);
  // The first attempt failed and its hour's pause is on the scheduler.
  ASSERT_TRUE(Eventually([&] { return sender.Count() == 1 && scheduler_.Waiting() == 1; }));
  stop_->Shutdown();
  // Ended by the stop itself, not by a worker noticing later.
  EXPECT_FALSE(wait_list_.Contains("PHP-Shop-web01-80"));
  EXPECT_EQ(connector.Pending(), 0u);
  EXPECT_EQ(scheduler_.Waiting(), 0u);
  EXPECT_EQ(sender.Count(), 1u);
  connector.CreateArhConnectRequest(request_, info_);  // after the stop: no attempt
  ASSERT_TRUE(scheduler_.WaitIdle(kPatience));
  EXPECT_EQ(sender.Count(), 1u);
  EXPECT_FALSE(wait_list_.Contains("PHP-Shop-web01-80"));
  EXPECT_NE(LogText().find("Retrying arh/connect stopped for [PHP-Shop-web01-80]"), std::string::npos);
}

TEST_F(ConnectorTest, PendingConnectsShareTheSchedulerWorkers) {
  ScriptedSender sender({Refused()});
  // The first two attempts overlap: a lock held during the request, or a
  // single worker, would keep the second from starting.
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most_in_flight = 0;
  std::set<std::thread::id> threads;
  sender.on_send_ = [&] {
    std::unique_lock<std::mutex> lock(mu);
    threads.insert(std::this_thread::get_id());
    most_in_flight = std::max(most_in_flight, ++in_flight);
    cv.notify_all();
    cv.wait_for(lock, kPatience, [&] { return most_in_flight >= 2; });
    --in_flight;
  };
  const std::vector<RetryPhase> schedule = {{3, 1ms, "Retrying arh/connect for [%s] in one minute"},
                                            {2, 2ms, "Retrying arh/connect for [%s] in two minutes"}};
  ArhConnector connector = Make(sender, schedule);
  constexpr int kInstances = 40;
  for (int i = 0; i < kInstances; ++i) {
    response::InstanceInformation info = info_;
    info.Instance_identifier = "PHP-Shop-web01-" + std::to_string(8000 + i);
    connector.CreateArhConnectRequest(request_, info);
  }
  ASSERT_TRUE(scheduler_.WaitIdle(kPatience));
  EXPECT_EQ(sender.Count(), kInstances * 5u);
  EXPECT_EQ(wait_list_.Size(), 0u);
  EXPECT_EQ(most_in_flight, 2);
  EXPECT_EQ(threads.size(), 2u);  // the scheduler's workers, whatever the number of instances
  const std::string log = LogText();
  for (int i = 0; i < kInstances; ++i) {
    const std::string id = "PHP-Shop-web01-" + std::to_string(8000 + i);
    EXPECT_EQ(Count(log, "Retrying arh/connect for [" + id + "] in one minute"), 3u) << id;
    EXPECT_EQ(Count(log, "Retrying arh/connect for [" + id + "] in two minutes"), 2u) << id;
    EXPECT_EQ(Count(log, "Retrying arh/connect stopped for [" + id + "]"), 1u) << id;
  }
}

TEST_F(ConnectorTest, FailureInsideAnAttemptIsReportedAndLeavesTheWaitList) {
  ScriptedSender sender({Refused()});
  sender.on_send_ = [] { throw std::runtime_error("sender broke"); };
  utilrecover::PanicQueue panic;
  ArhConnector connector = Make(sender, RetryScheduleWithPauses(1ms, 1ms, 1ms, 1ms), &panic);
  connector.CreateArhConnectRequest(request_, info_);
  std::optional<std::string> report = panic.Receive(kPatience);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->rfind("function execution stopped, panic [sender broke] triggered at\n", 0), 0u) << *report;
  ASSERT_TRUE(scheduler_.WaitIdle(kPatience));
  EXPECT_EQ(sender.Count(), 1u);  // not retried
  EXPECT_FALSE(wait_list_.Contains("PHP-Shop-web01-80"));
  EXPECT_EQ(connector.Pending(), 0u);
}

TEST_F(ConnectorTest, FullWaitListRefusesNewIdentifiers) {
  ScriptedSender sender({Refused()});
  ConnectWaitList small(2);
  ArhConnector connector(*log_, config_, environment_, sender, *handler_, *store_, small, scheduler_, stop_,
                         RetryScheduleWithPauses(1h, 1h, 1h, 1h));
  for (const char* id : {"PHP-A-h-1", "PHP-B-h-1", "PHP-C-h-1"}) {
    response::InstanceInformation info = info_;
    info.Instance_identifier = id;
    connector.CreateArhConnectRequest(request_, info);
  }
  EXPECT_EQ(connector.Pending(), 2u);
  EXPECT_FALSE(small.Contains("PHP-C-h-1"));
  ASSERT_TRUE(Eventually([&] { return sender.Count() == 2; }));
  EXPECT_EQ(small.Admit("PHP-A-h-1"), Admission::kAlreadyWaiting);  // a waiting one is not "full"
  const std::string log = LogText();
  const size_t at = log.find("Connect wait list is full with 2 instances, no connect request for [PHP-C-h-1]");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.compare(log.rfind('\n', at) + 1, 10, "[WARNING]\t"), 0);
}

TEST_F(ConnectorTest, DestroyingTheConnectorEndsItsTasks) {
  ScriptedSender sender({Refused()});
  {
    ArhConnector connector = Make(sender, RetryScheduleWithPauses(1h, 1h, 1h, 1h));
    connector.CreateArhConnectRequest(request_, info_);
    ASSERT_TRUE(Eventually([&] { return sender.Count() == 1; }));
  }  // would wait an hour for the pause, or leave a job pointing at the gone connector
  EXPECT_EQ(scheduler_.Waiting(), 0u);
  EXPECT_FALSE(wait_list_.Contains("PHP-Shop-web01-80"));
  stop_->Shutdown();  // the flag no longer reaches the gone connector
  EXPECT_NE(LogText().find("Retrying arh/connect stopped for [PHP-Shop-web01-80]"), std::string::npos);
}

TEST(ConnectWaitList, InsertIfAbsentFromManyThreads) {
  ConnectWaitList list;
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([&] { added += list.Admit("id") == Admission::kAdded ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(added, 1);
  list.Remove("id");
  EXPECT_FALSE(list.Contains("id"));
}

}  // namespace
}  // namespace serviceconnect
