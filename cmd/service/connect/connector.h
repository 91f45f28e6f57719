// The connect handshake: registers an application instance with the
// collector by posting its connect request to "/arh/connect", retrying on a
// fixed schedule until an attempt gets a usable answer.
//
// Schedule (durations are parameters; the defaults below are the service's):
//   31 attempts 1 minute apart, 31 two minutes apart, 19 five minutes apart,
//   37 fifteen minutes apart; the last failure is still followed by its pause.
// An attempt succeeds when the collector answered and the answer's code is
// 900, 901, 910, 911 or 920 (an answer that is not JSON reads as 901).
// Pauses end at once when the service stops (the stop flag's SleepFor).
//
// The task's entry into the wait list is an insert-if-absent; a task whose
// identifier is already waiting ends without an attempt.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cmd/service/config/config.h"
#include "cmd/service/connect/connect_request.h"
#include "cmd/service/connect/wait_list.h"
#include "cmd/service/instanceconfig/store.h"
#include "cmd/service/response/handler.h"
#include "internal/exporter/environmentdetails/environment_details.h"
#include "pkg/utilhttp/http.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilshutdown/shutdown.h"

namespace serviceconnect {

inline constexpr const char* kConnectPath = "/arh/connect";

struct RetryPhase {
  int attempts;
  std::chrono::milliseconds pause;
  const char* line;  // INFO line after a failed attempt, "%s" the identifier
};

// The service's schedule: 118 attempts over 743 minutes of pauses.
std::vector<RetryPhase> DefaultRetrySchedule();
// The same phases and lines with every pause replaced (tests).
std::vector<RetryPhase> RetryScheduleWithPauses(std::chrono::milliseconds one, std::chrono::milliseconds two,
                                                std::chrono::milliseconds five, std::chrono::milliseconds fifteen);

class ArhConnector {
 public:
  ArhConnector(utillogger::Log& log, serviceconfig::ConfigStore& configuration,
               const environmentdetails::EnvironmentDetails& environment, utilhttp::Sender& sender,
               serviceresponse::ResponseHandler& responses, instanceconfig::InstanceConfigurationStore& store,
               ConnectWaitList& wait_list, std::shared_ptr<utilshutdown::ShutdownListener> stop_flag,
               std::vector<RetryPhase> schedule = DefaultRetrySchedule());

  ConnectWaitList& WaitList() { return wait_list_; }

  // The connect task's body: enters the wait list (or ends at once when the
  // identifier is already there), attempts, leaves the wait list.
  void CreateArhConnectRequest(const ConnectRequest& request, const response::InstanceInformation& information);

  // The attempts of a task whose identifier the caller has already put into
  // the wait list; removes it at the end.
  void RunConnectAttempts(const ConnectRequest& request, const response::InstanceInformation& information);

  // One attempt; true when it got a usable answer.
  bool ValidateArhConnectRequest(const ConnectRequest& request, const response::InstanceInformation& information);

 private:
  utillogger::Log& log_;
  serviceconfig::ConfigStore& configuration_;
  const environmentdetails::EnvironmentDetails& environment_;
  utilhttp::Sender& sender_;
  serviceresponse::ResponseHandler& responses_;
  instanceconfig::InstanceConfigurationStore& store_;
  ConnectWaitList& wait_list_;
  std::shared_ptr<utilshutdown::ShutdownListener> stop_flag_;
  const std::vector<RetryPhase> schedule_;
};

}  // namespace serviceconnect
