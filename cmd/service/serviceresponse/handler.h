// The handling of the collector's answers to connect, data, trace and agent
// configuration update requests.
//
// Every answer may announce a new service version ("service_update_available"
// non-empty). The first such answer sets the update flag in one atomic
// test-and-set and calls the injected stop function once; later ones log
// "Update already in progress". An announcing answer is never applied to the
// instance configuration. Other answers go to the instance configuration
// store; a connect answer first registers an instance id the store does not
// hold yet.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "cmd/service/instanceconfig/store.h"
#include "pkg/utillogger/logger.h"

namespace serviceresponse {

class ResponseHandler {
 public:
  // `update_available` is UPDATE_AVAILABLE; `stop_service` is StopService.
  ResponseHandler(instanceconfig::InstanceConfigurationStore& store, utillogger::Log& log,
                  std::atomic<bool>& update_available, std::function<void()> stop_service);

  void ProcessArhConnectResponse(std::string_view answer, const response::InstanceInformation& information);
  void ProcessArhDataResponse(std::string_view answer, const std::string& instance_id);
  void ProcessArhTraceResponse(std::string_view answer, const std::string& instance_id);
  void ProcessArhAgentConfigUpdateResponse(std::string_view answer, const std::string& instance_id);

  // True when `announcement` is non-empty (the answer is then not applied);
  // stops the service on the first announcement of the run.
  bool SetUpdateAvailableStatus(std::string_view announcement);

 private:
  void ProcessInstanceResponse(std::string_view answer, const std::string& instance_id);

  instanceconfig::InstanceConfigurationStore& store_;
  utillogger::Log& log_;
  std::atomic<bool>& update_available_;
  std::function<void()> stop_service_;
};

}  // namespace serviceresponse
