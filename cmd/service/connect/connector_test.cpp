#include "cmd/service/connect/connector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace serviceconnect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers from a list (the last repeats) and records every request.
class ScriptedSender : public utilhttp::Sender {
 public:
  explicit ScriptedSender(std::vector<utilhttp::Response> answers) : answers_(std::move(answers)) {}
  utilhttp::Response Send(const utilhttp::Request& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    const size_t i = std::min(requests_.size() - 1, answers_.size() - 1);
    if (on_send_) on_send_();
    return answers_[i];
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
    root_ = fs::path(::testing::TempDir()) /
            ("connect-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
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
  void TearDown() override { fs::remove_all(root_); }

  ArhConnector Make(ScriptedSender& sender, std::vector<RetryPhase> schedule) {
    return ArhConnector(*log_, config_, environment_, sender, *handler_, *store_, wait_list_, stop_,
                        std::move(schedule));
  }
  std::string LogText() {
    log_->Stop();
    std::ifstream in(root_ / "logs" / "service.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
  }

  fs::path root_;
  std::unique_ptr<utillogger::Log> log_;
  serviceconfig::ConfigStore config_{Config()};
  environmentdetails::EnvironmentDetails environment_{"/opt/relay", "linux", "amd64", {}};
  std::unique_ptr<instanceconfig::InstanceConfigurationStore> store_;
  std::atomic<bool> update_{false};
  std::unique_ptr<serviceresponse::ResponseHandler> handler_;
  ConnectWaitList wait_list_;
  std::shared_ptr<utilshutdown::ShutdownListener> stop_;
  response::InstanceInformation info_;
  ConnectRequest request_;
};

TEST_F(ConnectorTest, RefusingCollectorGets118AttemptsOnTheSchedule) {
  ScriptedSender sender({Refused()});
  ArhConnector connector = Make(sender, RetryScheduleWithPauses(1ms, 1ms, 1ms, 1ms));
  connector.CreateArhConnectRequest(request_, info_);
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
  ASSERT_TRUE(wait_list_.TryAdd("PHP-Shop-web01-80"));
  connector.CreateArhConnectRequest(request_, info_);
  EXPECT_EQ(sender.Count(), 0u);
  EXPECT_TRUE(wait_list_.Contains("PHP-Shop-web01-80"));
}

TEST_F(ConnectorTest, StopEndsAPauseAtOnce) {
  ScriptedSender sender({Refused()});
  ArhConnector connector = Make(sender, RetryScheduleWithPauses(1h, 1h, 1h, 1h));
  std::thread task([&] { connector.CreateArhConnectRequest(request_, info_); });
  while (sender.Count() == 0) std::this_thread::sleep_for(1ms);
  stop_->Shutdown();
  task.join();  // would wait an hour if the pause ignored the stop
  EXPECT_EQ(sender.Count(), 1u);
  EXPECT_FALSE(wait_list_.Contains("PHP-Shop-web01-80"));
  EXPECT_NE(LogText().find("Retrying arh/connect stopped for [PHP-Shop-web01-80]"), std::string::npos);
}

TEST(ConnectWaitList, InsertIfAbsentFromManyThreads) {
  ConnectWaitList list;
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([&] { added += list.TryAdd("id") ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(added, 1);
  list.Remove("id");
  EXPECT_FALSE(list.Contains("id"));
}

}  // namespace
}  // namespace serviceconnect
