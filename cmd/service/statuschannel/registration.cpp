/*
 * Wires the connect side and the status side of the service around one instance store and one wait
 * list. A status query handled by the exchange can ask for a connect, which comes back through
 * LaunchConnect() to the connector, and the connector's answers reach the shared store through the
 * response handler. It also reads the retry schedule from a variable's text and runs the status
 * port.
 */
#include "cmd/service/statuschannel/registration.h"

#include <cstdlib>
#include <utility>

namespace statuschannel {

namespace {
std::shared_ptr<utilhttp::Sender> OrCurl(std::shared_ptr<utilhttp::Sender> sender) {
  if (sender) return sender;
  return std::make_shared<utilhttp::CurlSender>();
}
}  // namespace

// A whole decimal number above zero sets all four pauses, in milliseconds: "250" gives 250 ms
// each. Null, "", "0", "-5" and "250ms" fall back to the default schedule, the last because
// parsing stops at the "m".
std::vector<serviceconnect::RetryPhase> RetryScheduleFromEnvironment(const char* variable_value) {
  if (variable_value != nullptr) {
    char* end = nullptr;
    const long long ms = std::strtoll(variable_value, &end, 10);
    if (end != variable_value && *end == '\0' && ms > 0) {
      const std::chrono::milliseconds pause(ms);
      return serviceconnect::RetryScheduleWithPauses(pause, pause, pause, pause);
    }
  }
  return serviceconnect::DefaultRetrySchedule();
}

Registration::Registration(RegistrationDependencies deps)
    : deps_(std::move(deps)),
      sender_(OrCurl(deps_.sender)),
      store_(deps_.configuration_directory, deps_.log),
      responses_(store_, deps_.log, deps_.update_available, deps_.stop_service),
      connect_scheduler_({.workers = kConnectWorkers}),
      connector_(deps_.log, deps_.configuration, deps_.environment, *sender_, responses_, store_, wait_list_,
                 connect_scheduler_, deps_.shutdown.GetListener(kConnectListener), deps_.retry_schedule,
                 deps_.panic_queue),
      exchange_(deps_.log, deps_.configuration, store_, wait_list_,
                [this](serviceconnect::ConnectRequest request, response::InstanceInformation information) {
                  LaunchConnect(std::move(request), std::move(information));
                }) {}

void Registration::LaunchConnect(serviceconnect::ConnectRequest request, response::InstanceInformation information) {
  connector_.StartConnectAttempts(std::move(request), std::move(information));
}

utilerror::Error Registration::StartStatusCommunication(const StatusPortOptions& options) {
  // The port lives on this stack frame: Start() blocks until the port is stopped, and its error is
  // passed on.
  StatusCommunication port(deps_.log, exchange_, deps_.shutdown, options);
  return port.Start();
}

}  // namespace statuschannel
