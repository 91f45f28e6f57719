// Fuzz target: one status query line as an agent sends it, through
// StatusExchange::Handle (parse, validity, instance identifier, lookups in
// memory and in the instance folder, the reply) and, when a connect follows,
// StartConnect with a launcher that only forms the connect request's JSON.
//
// The instance folder is a fresh temporary folder holding two instance files;
// one instance is registered (its file is written there too). Handle only
// reads them; the wait list is empty again after each input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/service/serviceconnect/connect_request.h"
#include "cmd/service/statuschannel/status_exchange.h"

namespace {

namespace fs = std::filesystem;

struct Exchange {
  Exchange() {
    std::string pattern = (fs::temp_directory_path() / "statusrequest_fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    std::ofstream(fs::path(folder) / "PHP-Deleted-web01-80.json") << R"({"data":{"response-code":900}})";
    std::ofstream(fs::path(folder) / "PHP-Active-web01-80.json") << R"({"data":{"response-code":911}})";

    serviceconfig::ServiceConfig c;
    c.exporterconfiguration.License_key = "abcdef1234567890";
    config = std::make_unique<serviceconfig::ConfigStore>(c);
    store = std::make_unique<instanceconfig::InstanceConfigurationStore>(folder, log);
    response::InstanceInformation info;
    info.Instance_identifier = "PHP-MyShop-web01-80";
    info.Agent_version_info = "1.0";
    store->CreateInstanceDetails("inst-0123456789abcdef", info);
    store->UpdateInstanceConfiguration(
        R"({"data":{"response-code":911,"config_info":{"webtransaction.rum.key":"rum"},)"
        R"("transaction_specific_config":[{"transactions":["checkout"],"config_info":{"fernhollow.log.level":"DEBUG"}}]}})",
        "inst-0123456789abcdef");
    exchange = std::make_unique<statuschannel::StatusExchange>(
        log, *config, *store, wait_list,
        [this](serviceconnect::ConnectRequest request, response::InstanceInformation information) {
          (void)serviceconnect::FormArhConnectJson(request, environment);
          wait_list.Remove(information.Instance_identifier);
        });
  }
  ~Exchange() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // Never started: nothing is written.
  utillogger::Log log{"fuzz.log", "/nonexistent", utillogger::DEV};
  std::string folder;
  environmentdetails::EnvironmentDetails environment{"/opt/relay", "linux", "amd64",
                                                     environmentdetails::CloudInfo{true, "AWS", "i-0abc"}};
  std::unique_ptr<serviceconfig::ConfigStore> config;
  std::unique_ptr<instanceconfig::InstanceConfigurationStore> store;
  serviceconnect::ConnectWaitList wait_list;
  std::unique_ptr<statuschannel::StatusExchange> exchange;
};

Exchange& TheExchange() {
  static Exchange exchange;
  return exchange;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Exchange& e = TheExchange();
  statuschannel::StatusOutcome outcome = e.exchange->Handle(std::string_view(reinterpret_cast<const char*>(data), size));
  e.exchange->StartConnect(outcome);
  if (e.wait_list.Size() != 0 || e.store->Size() != 1) {
    std::fprintf(stderr, "statusrequest_fuzz: state left behind\n");
    std::abort();
  }
  return 0;
}
