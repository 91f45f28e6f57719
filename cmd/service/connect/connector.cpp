#include "cmd/service/connect/connector.h"

#include <utility>

#include "cmd/service/collector/address.h"
#include "cmd/service/collector/execute.h"

namespace serviceconnect {

using namespace std::chrono_literals;

std::vector<RetryPhase> RetryScheduleWithPauses(std::chrono::milliseconds one, std::chrono::milliseconds two,
                                                std::chrono::milliseconds five, std::chrono::milliseconds fifteen) {
  return {
      {31, one, "Retrying arh/connect for [%s] in one minute"},
      {31, two, "Retrying arh/connect for [%s] in two minutes"},
      {19, five, "Retrying arh/connect for [%s] in five minutes"},
      {37, fifteen, "Retrying arh/connect for [%s] in fifteen minutes"},
  };
}

std::vector<RetryPhase> DefaultRetrySchedule() { return RetryScheduleWithPauses(1min, 2min, 5min, 15min); }

ArhConnector::ArhConnector(utillogger::Log& log, serviceconfig::ConfigStore& configuration,
                           const environmentdetails::EnvironmentDetails& environment, utilhttp::Sender& sender,
                           serviceresponse::ResponseHandler& responses,
                           instanceconfig::InstanceConfigurationStore& store, ConnectWaitList& wait_list,
                           std::shared_ptr<utilshutdown::ShutdownListener> stop_flag,
                           std::vector<RetryPhase> schedule)
    : log_(log),
      configuration_(configuration),
      environment_(environment),
      sender_(sender),
      responses_(responses),
      store_(store),
      wait_list_(wait_list),
      stop_flag_(std::move(stop_flag)),
      schedule_(std::move(schedule)) {}

void ArhConnector::CreateArhConnectRequest(const ConnectRequest& request,
                                           const response::InstanceInformation& information) {
  if (!wait_list_.TryAdd(information.Instance_identifier)) return;
  RunConnectAttempts(request, information);
}

void ArhConnector::RunConnectAttempts(const ConnectRequest& request,
                                      const response::InstanceInformation& information) {
  const std::string& identifier = information.Instance_identifier;
  // The identifier leaves the wait list however the attempts end.
  struct Leave {
    ConnectWaitList& list;
    const std::string& identifier;
    ~Leave() { list.Remove(identifier); }
  } leave{wait_list_, identifier};
  bool done = false;
  for (const RetryPhase& phase : schedule_) {
    for (int attempt = 0; attempt < phase.attempts && !done; ++attempt) {
      if (ValidateArhConnectRequest(request, information)) {
        done = true;
        break;
      }
      log_.LogMessage(utillogger::INFO, phase.line, identifier);
      if (stop_flag_ && !stop_flag_->SleepFor(phase.pause)) done = true;  // the service is stopping
    }
    if (done) break;
  }
  log_.LogMessage(utillogger::INFO, "Retrying arh/connect stopped for [%s]", identifier);
}

bool ArhConnector::ValidateArhConnectRequest(const ConnectRequest& request,
                                             const response::InstanceInformation& information) {
  ConnectRequest attempt = request;
  utilerror::Result<std::string> json = FormArhConnectJson(attempt, environment_);
  if (!json.ok()) {
    log_.LogMessage(utillogger::WARNING, "arh/connect request error for [%s] at forming json [%v]",
                    information.Instance_identifier, json.error());
    return false;
  }
  std::shared_ptr<const serviceconfig::ServiceConfig> config = configuration_.Current();
  const configuration::ExporterConfiguration& record = config->exporterconfiguration;
  const std::string url = collector::CreateAPMUrl(record, log_, kConnectPath, "");
  collector::APMResponse answer = collector::ExecuteAPMUrl(sender_, record, log_, url, *json, kConnectPath);
  if (!answer.ok) return false;
  log_.LogMessage(utillogger::DEV, "Server Returned: %v", answer.body);
  responses_.ProcessArhConnectResponse(answer.body, information);
  const int64_t code = store_.GetInstanceStatusFromResponse(answer.body);
  return code == response::kInstanceDeleted || code == response::kInstanceUnreadable ||
         code == response::kInstanceUnknown || code == response::kInstanceActive ||
         code == response::kInstanceSettingsChanged;
}

}  // namespace serviceconnect
