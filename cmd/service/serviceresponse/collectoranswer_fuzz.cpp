// Fuzz target: a run of collector answers, each taken the way the service
// takes it: the POST's answer through collector::ExecuteAPMUrl (a sender
// that answers with the input instead of a network), then by kind through
// ResponseHandler into a fresh InstanceConfigurationStore: connect answers,
// data, trace and agent configuration update answers (merged over the last
// applied answer, derived settings built), health check answers (not read
// further, as in the service). After each answer the settings are looked up
// as the status channel and the processors look them up.
//
// Input: answers separated by NUL bytes; the first byte of each picks its
// kind. The store's folder does not exist, so writing an instance file
// fails after its JSON was formed and nothing is written.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cmd/service/collector/execute.h"
#include "cmd/service/serviceresponse/handler.h"

namespace {

constexpr std::size_t kMaxAnswers = 4;
constexpr const char* kInstanceId = "inst-0123456789abcdef";
constexpr const char* kIdentifier = "PHP-MyShop-web01-80";

// Answers every request with the body it was given.
class AnsweringSender : public utilhttp::Sender {
 public:
  std::string body;
  utilhttp::Response Send(const utilhttp::Request&) override {
    utilhttp::Response response;
    response.Code = 200;
    response.Body = body;
    return response;
  }
};

struct Collector {
  // Never started: nothing is written.
  utillogger::Log log{"fuzz.log", "/nonexistent", utillogger::DEV};
  std::string folder = (std::filesystem::temp_directory_path() / "collectoranswer_fuzz-missing" / "conf").string();
  configuration::ExporterConfiguration config;
  AnsweringSender sender;
  response::InstanceInformation information;

  Collector() {
    config.License_key = "abcdef1234567890";
    information.Instance_identifier = kIdentifier;
    information.Agent_version_info = "1.0";
    information.Application_name = "MyShop";
    information.Application_type = "PHP";
    information.Hostname = "web01";
    information.Port = 80;
  }
};

Collector& TheCollector() {
  static Collector collector;
  return collector;
}

void Answer(Collector& c, serviceresponse::ResponseHandler& handler, instanceconfig::InstanceConfigurationStore& store,
            std::string_view input) {
  if (input.empty()) return;
  const unsigned kind = static_cast<unsigned char>(input[0]) % 5;
  c.sender.body.assign(input.substr(1));
  static constexpr std::string_view kPaths[] = {"/arh/connect", "/arh/data", "/arh/trace", "/arh/agent_config_update",
                                                "/arh/health_check"};
  collector::APMResponse answer = collector::ExecuteAPMUrl(
      c.sender, c.config, c.log, "https://127.0.0.1:8443/arh/data?license.key=abcdef1234567890", "{}", kPaths[kind]);
  if (!answer.ok) return;
  const std::string id = kInstanceId;
  switch (kind) {
    case 0:
      handler.ProcessArhConnectResponse(answer.body, c.information);
      break;
    case 1:
      handler.ProcessArhDataResponse(answer.body, id);
      break;
    case 2:
      handler.ProcessArhTraceResponse(answer.body, id);
      break;
    case 3:
      handler.ProcessArhAgentConfigUpdateResponse(answer.body, id);
      break;
    default:
      return;  // a health check's answer is not read
  }
  for (const std::string& instance : store.ConfiguredInstanceIds()) {
    (void)store.IsInstanceActive(instance);
    (void)store.GetInstanceConfiginfoFromInstanceId(instance, "/checkout");
  }
  (void)store.GetInstanceInfoFromInstanceIdentifier(kIdentifier, "/checkout");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Collector& c = TheCollector();
  instanceconfig::InstanceConfigurationStore store(c.folder, c.log);
  std::atomic<bool> update_available{false};
  serviceresponse::ResponseHandler handler(store, c.log, update_available, nullptr);
  store.CreateInstanceDetails(kInstanceId, c.information);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t n = 0; n < kMaxAnswers && !input.empty(); ++n) {
    const std::size_t end = input.find('\0');
    Answer(c, handler, store, input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  return 0;
}
