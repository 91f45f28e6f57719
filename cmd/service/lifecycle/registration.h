// Registration: everything the service needs to register application
// instances, built once at start-up and kept until the process exits:
// the instance configuration store, the connect wait list, the collector
// answer handling, the connect handshake and the status port's exchange.
//
// Connect tasks run as jobs on one scheduler with kConnectWorkers threads,
// whatever the number of waiting identifiers (at most kMaxWaitingConnects);
// attempts run under HandlePanic, and clearing the stop flag "sl_arhconnect"
// ends the pending pauses at once, so a stop is never delayed by them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/service/health/counters.h"
#include "cmd/service/serviceconfig/config.h"
#include "cmd/service/serviceconnect/connector.h"
#include "cmd/service/serviceconnect/wait_list.h"
#include "cmd/service/instanceconfig/store.h"
#include "cmd/service/serviceresponse/handler.h"
#include "cmd/service/statuschannel/status_exchange.h"
#include "cmd/service/statuschannel/status_port.h"
#include "internal/exporter/environmentdetails/environment_details.h"
#include "pkg/utilhttp/http.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilrecover/panic_queue.h"
#include "pkg/utilscheduler/scheduler.h"
#include "pkg/utilshutdown/shutdown.h"

namespace lifecycle {

inline constexpr const char* kConnectListener = "sl_arhconnect";
// Threads that run the connect attempts (the pauses hold none).
inline constexpr int kConnectWorkers = 4;
// Test and demonstration knob: a positive whole number of milliseconds in
// this variable replaces every pause of the connect retry schedule.
inline constexpr const char* kConnectRetryPauseVariable = "APM_CONNECT_RETRY_PAUSE_MS";

// The service's schedule, or the shortened one when the variable is set.
std::vector<serviceconnect::RetryPhase> RetryScheduleFromEnvironment(const char* variable_value);

// Test and demonstration knob: a positive whole number of milliseconds in
// this variable shortens the limit of every collector request to it.
inline constexpr const char* kCollectorRequestLimitVariable = "APM_COLLECTOR_REQUEST_LIMIT_MS";

// The shortened limit when the variable holds one; nothing otherwise.
std::optional<std::chrono::milliseconds> RequestLimitFromEnvironment(const char* variable_value);

struct RegistrationDependencies {
  utillogger::Log& log;
  serviceconfig::ConfigStore& configuration;
  const environmentdetails::EnvironmentDetails& environment;
  utilshutdown::ShutdownHandler& shutdown;
  std::atomic<bool>& update_available;   // UPDATE_AVAILABLE
  std::function<void()> stop_service;    // StopService
  utilrecover::PanicQueue* panic_queue = nullptr;
  std::string configuration_directory;   // APMINSTANCE_CONFIGURATION_DIRECTORY
  std::shared_ptr<utilhttp::Sender> sender;  // null: libcurl
  // With no sender given: libcurl with every exchange limited to this at most.
  std::optional<std::chrono::milliseconds> request_limit;
  std::vector<serviceconnect::RetryPhase> retry_schedule = serviceconnect::DefaultRetrySchedule();
  // Where every collector request is counted; null: nowhere.
  health::Counters* health = nullptr;
};

class Registration {
 public:
  explicit Registration(RegistrationDependencies deps);
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  instanceconfig::InstanceConfigurationStore& Store() { return store_; }
  serviceconnect::ConnectWaitList& WaitList() { return wait_list_; }
  serviceresponse::ResponseHandler& Responses() { return responses_; }
  serviceconnect::ArhConnector& Connector() { return connector_; }
  statuschannel::StatusExchange& Exchange() { return exchange_; }
  // The HTTP sender of every collector request.
  utilhttp::Sender& Sender() { return *sender_; }

  // StartStatusCommunication: serves the status port until the stop.
  utilerror::Error StartStatusCommunication(const statuschannel::StatusPortOptions& options);

 private:
  void LaunchConnect(serviceconnect::ConnectRequest request, response::InstanceInformation information);

  RegistrationDependencies deps_;
  std::shared_ptr<utilhttp::Sender> sender_;
  instanceconfig::InstanceConfigurationStore store_;
  serviceconnect::ConnectWaitList wait_list_;
  serviceresponse::ResponseHandler responses_;
  utilscheduler::Scheduler connect_scheduler_;  // outlives the connector
  serviceconnect::ArhConnector connector_;
  statuschannel::StatusExchange exchange_;
};

}  // namespace lifecycle
