/*
 * Runs ResponseHandler against a real configuration store and a real log in a temporary directory,
 * with a counter in place of the stop function. The tests feed JSON answers to the public entry
 * points, then check the store, the counter and the text of the log file. They cover connect
 * answers, the three instance answers, and update announcements arriving from several threads.
 */
#include "cmd/service/serviceresponse/handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/utiltest/temp_root.h"

namespace serviceresponse {
namespace {

namespace fs = std::filesystem;

// The handler keeps references to the store, the log and the flag, so SetUp() builds it after
// them. The members are declared in the same order, which makes destruction run backwards: handler
// first, then store, log and directory.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "conf");
    log_ = std::make_unique<utillogger::Log>("service.log", (root_ / "logs").string(), utillogger::DEV);
    // An Error converts to true on failure, so ASSERT_FALSE means the log started.
    ASSERT_FALSE(log_->Start());
    store_ = std::make_unique<instanceconfig::InstanceConfigurationStore>((root_ / "conf").string(), *log_);
    handler_ = std::make_unique<ResponseHandler>(*store_, *log_, update_, [this] { ++stops_; });
    info_.Instance_identifier = "PHP-Shop-web01-80";
  }
  std::string LogText() {
    // The log is stopped before its file is read, so tests call LogText() after the last handler
    // call whose lines they check.
    log_->Stop();
    return utiltest::ReadFile(root_ / "logs" / "service.log");
  }

  utiltest::TempRoot root_;
  std::unique_ptr<utillogger::Log> log_;
  std::unique_ptr<instanceconfig::InstanceConfigurationStore> store_;
  std::atomic<bool> update_{false};
  std::atomic<int> stops_{0};
  std::unique_ptr<ResponseHandler> handler_;
  response::InstanceInformation info_;
};

// The cases share one store and their order matters: the first two must leave "inst-1" unknown,
// the third registers it and the fourth updates it.
TEST_F(HandlerTest, ConnectAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    bool registered;  // "inst-1" afterwards
    const char* log_line;
  };
  const Case cases[] = {
      {"html page", "<html></html>", false, "Cannot parse server response ["},
      {"no instance id", R"({"data":{"response-code":911}})", false, "Connect response left unused"},
      {"registers", R"({"data":{"response-code":911,"instance-info":{"instanceid":"inst-1"}}})", true,
       "Creating Instance details for instance [inst-1***]"},
      {"known id updates", R"({"data":{"response-code":920,"instance-info":{"instanceid":"inst-1"},
                              "config_info":{"apdex.threshold":2}}})",
       true, "Updating Instance details"},
  };
  for (const Case& c : cases) {
    handler_->ProcessArhConnectResponse(c.answer, info_);
    EXPECT_EQ(store_->IsInstanceConfigurationAvailableForInstanceId("inst-1"), c.registered) << c.name;
  }
  // Both values come from the last case, which shows that its update replaced the 911 stored by
  // the third.
  EXPECT_EQ(store_->GetInstanceStatusFromInstanceId("inst-1"), 920);
  EXPECT_EQ(store_->GetInstanceConfiginfoFromInstanceId("inst-1", "")->Apdex_threshold, 2);
  EXPECT_EQ(stops_, 0);
  const std::string log = LogText();
  for (const Case& c : cases) EXPECT_NE(log.find(c.log_line), std::string::npos) << c.name;
  size_t creations = 0;
  // Stepping p past the start of a match lets find() reach the next one. One creation in total
  // shows that the fourth case did not register the known id again.
  for (size_t p = 0; (p = log.find("Creating Instance details", p)) != std::string::npos; ++p) ++creations;
  EXPECT_EQ(creations, 1u);
}

TEST_F(HandlerTest, InstanceAnswersOfTheThreeKinds) {
  handler_->ProcessArhConnectResponse(R"({"data":{"instance-info":{"instanceid":"inst-1"}}})", info_);
  using Fn = void (ResponseHandler::*)(std::string_view, const std::string&);
  const Fn kinds[] = {&ResponseHandler::ProcessArhDataResponse, &ResponseHandler::ProcessArhTraceResponse,
                      &ResponseHandler::ProcessArhAgentConfigUpdateResponse};
  double apdex = 1;
  // The threshold goes 1, 2, 3 over the three kinds, so a kind that applied nothing would still
  // show the previous value and fail. The second call passes an empty id to bring out the warning
  // checked below.
  for (Fn fn : kinds) {
    std::string answer = R"({"data":{"response-code":920,"config_info":{"apdex.threshold":)" +
                         std::to_string(apdex) + "}}}";
    (handler_.get()->*fn)(answer, "inst-1");
    EXPECT_EQ(store_->GetInstanceConfiginfoFromInstanceId("inst-1", "")->Apdex_threshold, apdex);
    (handler_.get()->*fn)(R"({"data":{"response-code":920}})", "");
    apdex += 1;
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("Server response not processed because instance-id unavailable"), std::string::npos);
  EXPECT_NE(log.find("Processing server response for instance [inst-1***]"), std::string::npos);
}

// Eight threads send the same announcement and race for the flag, then a connect answer announces
// once more, so nine announcements must give one stop.
TEST_F(HandlerTest, UpdateAnnouncementStopsOnceAndIsNotApplied) {
  handler_->ProcessArhConnectResponse(R"({"data":{"instance-info":{"instanceid":"inst-1"}}})", info_);
  const std::string announce =
      R"({"data":{"response-code":920,"service_update_available":"1.0.3.0","config_info":{"apdex.threshold":7}}})";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { handler_->ProcessArhDataResponse(announce, "inst-1"); });
  }
  for (auto& t : threads) t.join();
  handler_->ProcessArhConnectResponse(
      R"({"data":{"service_update_available":"x","instance-info":{"instanceid":"inst-2"}}})", info_);
  EXPECT_EQ(stops_, 1);
  EXPECT_TRUE(update_.load());
  // The announcement carried 7; finding 0.5 shows that its settings were dropped along with the
  // rest of the answer.
  EXPECT_EQ(store_->GetInstanceConfiginfoFromInstanceId("inst-1", "")->Apdex_threshold, 0.5);
  EXPECT_FALSE(store_->IsInstanceConfigurationAvailableForInstanceId("inst-2"));
  // Answers without an announcement are still applied.
  handler_->ProcessArhDataResponse(R"({"data":{"response-code":920,"config_info":{"apdex.threshold":7}}})", "inst-1");
  // The same 7 is now accepted although the flag is still set: what blocks an answer is its own
  // announcement, not the flag.
  EXPECT_EQ(store_->GetInstanceConfiginfoFromInstanceId("inst-1", "")->Apdex_threshold, 7);
  const std::string log = LogText();
  EXPECT_NE(log.find("Service update started"), std::string::npos);
  EXPECT_NE(log.find("Update already in progress"), std::string::npos);
}

}  // namespace
}  // namespace serviceresponse
