// Helpers of the status channel tests: a store in a fresh folder, a log to
// read back, queries as agents send them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/service/statuschannel/status_exchange.h"
#include "pkg/utiltest/temp_root.h"

namespace statuschannel::testing {

namespace fs = std::filesystem;

inline std::string Query(const std::string& version_info = "1.0", const std::string& hostname = "web01") {
  return R"({"connect_info":{"agent_info":{"agent.version":"1.0","agent.version.info":")" + version_info +
         R"(","application.name":"My Shop","application.type":"PHP","fqdn":"web01.local","host.type":"",)" +
         (hostname.empty() ? std::string() : R"("hostname":")" + hostname + R"(",)") +
         R"("port":80,"hostlicense.apply":false},"environment":{"runtime":"8.2"}},"misc_info":{"txn.name":"/checkout"}})";
}

class ExchangeFixture : public ::testing::Test {
 public:
  void SetUp() override {
    root_.Clear();  // cases run SetUp again for a fresh store
    fs::create_directories(root_ / "conf");
    log_ = std::make_unique<utillogger::Log>("service.log", (root_ / "logs").string(), utillogger::DEV);
    ASSERT_FALSE(log_->Start());
    serviceconfig::ServiceConfig c;
    c.exporterconfiguration.License_key = "abcdef1234567890";
    config_ = std::make_unique<serviceconfig::ConfigStore>(c);
    store_ = std::make_unique<instanceconfig::InstanceConfigurationStore>((root_ / "conf").string(), *log_);
    exchange_ = std::make_unique<StatusExchange>(
        *log_, *config_, *store_, wait_list_,
        [this](serviceconnect::ConnectRequest request, response::InstanceInformation information) {
          std::lock_guard<std::mutex> lock(mu_);
          launched_.push_back(information);
          launched_requests_.push_back(std::move(request));
          if (on_launch_) on_launch_();
        });
  }

  // Cases call TearDown and SetUp again: the log is closed before its folder
  // is cleared (a file held open cannot be deleted everywhere).
  void TearDown() override {
    if (log_) log_->Stop();
  }

  void Register(const std::string& version_info, const std::string& answer) {
    response::InstanceInformation info;
    info.Instance_identifier = "PHP-MyShop-web01-80";
    info.Agent_version_info = version_info;
    store_->CreateInstanceDetails("inst-0123456789abcdef", info);
    ASSERT_TRUE(store_->UpdateInstanceConfiguration(answer, "inst-0123456789abcdef"));
  }
  std::string LogText() {
    log_->Stop();
    std::string text = utiltest::ReadFile(root_ / "logs" / "service.log");
    EXPECT_FALSE(log_->Start());
    return text;
  }
  size_t Launched() {
    std::lock_guard<std::mutex> lock(mu_);
    return launched_.size();
  }

  utiltest::TempRoot root_;
  std::unique_ptr<utillogger::Log> log_;
  std::unique_ptr<serviceconfig::ConfigStore> config_;
  std::unique_ptr<instanceconfig::InstanceConfigurationStore> store_;
  serviceconnect::ConnectWaitList wait_list_;
  std::unique_ptr<StatusExchange> exchange_;
  std::mutex mu_;
  std::vector<response::InstanceInformation> launched_;
  std::vector<serviceconnect::ConnectRequest> launched_requests_;
  std::function<void()> on_launch_;
};

}  // namespace statuschannel::testing
