/*
 * Takes the collector's answers as raw JSON and decides whether they stop the service or change
 * the instance configuration. The data, trace and agent configuration entry points share one path,
 * while connect has its own because its instance id comes out of the answer. Both paths parse
 * first, then look for an update announcement, then need a non-empty id, and a failed check ends
 * the call with nothing stored.
 */
#include "cmd/service/serviceresponse/handler.h"

#include <utility>

#include "internal/apm/communication/response/records.h"

namespace serviceresponse {

ResponseHandler::ResponseHandler(instanceconfig::InstanceConfigurationStore& store, utillogger::Log& log,
                                 std::atomic<bool>& update_available, std::function<void()> stop_service)
    : store_(store), log_(log), update_available_(update_available), stop_service_(std::move(stop_service)) {}

bool ResponseHandler::SetUpdateAvailableStatus(std::string_view announcement) {
  if (announcement.empty()) return false;
  // exchange() returns the old value in the same step, so of several threads announcing at once a
  // single one reads false and reaches the stop call. A separate load and store could let two
  // through.
  if (update_available_.exchange(true)) {
    log_.LogMessage(utillogger::INFO, "Update already in progress");
    return true;
  }
  log_.LogMessage(utillogger::INFO, "Service update started");
  if (stop_service_) stop_service_();
  return true;
}

void ResponseHandler::ProcessInstanceResponse(std::string_view answer, const std::string& instance_id) {
  response::ServerResponse parsed;
  if (utilerror::Error err = utiljson::Unmarshal(answer, parsed)) {
    log_.LogMessage(utillogger::WARNING, "Cannot parse server response [%v]", err);
    return;
  }
  // Checked before the id, so an announcement counts even when instance_id is empty.
  if (SetUpdateAvailableStatus(parsed.Instance_data.Service_update_available)) return;
  if (instance_id.empty()) {
    log_.LogMessage(utillogger::WARNING, "Server response not processed because instance-id unavailable");
    return;
  }
  log_.LogMessage(utillogger::INFO, "Processing server response for instance [%.*s***]",
                  instanceconfig::kInstanceIdVisibleChars, instance_id);
  store_.UpdateInstanceConfiguration(answer, instance_id);
}

void ResponseHandler::ProcessArhDataResponse(std::string_view answer, const std::string& instance_id) {
  ProcessInstanceResponse(answer, instance_id);
}

void ResponseHandler::ProcessArhTraceResponse(std::string_view answer, const std::string& instance_id) {
  ProcessInstanceResponse(answer, instance_id);
}

void ResponseHandler::ProcessArhAgentConfigUpdateResponse(std::string_view answer, const std::string& instance_id) {
  ProcessInstanceResponse(answer, instance_id);
}

void ResponseHandler::ProcessArhConnectResponse(std::string_view answer,
                                                const response::InstanceInformation& information) {
  response::ServerResponse parsed;
  if (utilerror::Error err = utiljson::Unmarshal(answer, parsed)) {
    log_.LogMessage(utillogger::WARNING, "Cannot parse server response [%v]", err);
    return;
  }
  if (SetUpdateAvailableStatus(parsed.Instance_data.Service_update_available)) return;
  const std::string& instance_id = parsed.Instance_data.Instance_info.Instance_id;
  if (instance_id.empty()) {
    log_.LogMessage(utillogger::WARNING, "Connect response left unused");
    return;
  }
  // The id must be registered with the agent's information before the update below; a known id
  // goes straight to the update.
  if (!store_.IsInstanceConfigurationAvailableForInstanceId(instance_id)) {
    store_.CreateInstanceDetails(instance_id, information);
  }
  store_.UpdateInstanceConfiguration(answer, instance_id);
}

}  // namespace serviceresponse
