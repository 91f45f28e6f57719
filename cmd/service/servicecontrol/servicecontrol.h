// Service-control adapter: connects the service to the platform's service
// manager through platform::ServiceSupport, reports the service's states,
// turns a stop or shutdown request into the service's stop, and writes a few
// event-log entries under the service name (event id 1 each):
//   information "Starting %s service"            before the dispatcher runs
//   information "<args joined with ->-%d"        on stop or shutdown (context)
//   error       "unexpected control request #%d" on any other control
//   error       "%s service failed: %v"          the dispatcher failed
//   information "%s service stopped"             the handler has returned
// In a console run (not started by the service manager) it does nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/utillogger/logger.h"
#include "platform/service_support.h"

namespace servicecontrol {

// Pause between the two answers to an interrogation.
inline constexpr std::chrono::milliseconds kInterrogateDelay{100};
inline constexpr uint32_t kEventId = 1;
// Controls accepted while running or paused.
inline constexpr uint32_t kAcceptedControls =
    platform::kAcceptStop | platform::kAcceptShutdown | platform::kAcceptPauseAndContinue;

using StopFunction = std::function<void()>;

// The service handler (spelled as the service names it). Pause and continue
// change only the reported state: the service's work goes on.
class WindowssService : public platform::ServiceHandler {
 public:
  WindowssService(platform::EventLog& elog, StopFunction stop_service,
                  std::chrono::milliseconds interrogate_delay = kInterrogateDelay);

  platform::HandlerResult Execute(const std::vector<std::string>& args, platform::ControlRequests& requests,
                                  platform::StatusReporter& status) override;

 private:
  platform::EventLog& elog_;
  StopFunction stop_service_;
  std::chrono::milliseconds interrogate_delay_;
};

// Opens the event source, runs the dispatcher with WindowssService until the
// handler returns, and closes the event source. Returns without connecting
// when the event source cannot be opened.
void RunWindowsService(platform::ServiceSupport& support, const std::string& service_name,
                       const StopFunction& stop_service,
                       std::chrono::milliseconds interrogate_delay = kInterrogateDelay);

// The service's task: RunWindowsService with package_name when the process
// runs as a service; returns at once otherwise. A failed question is logged
// as WARNING "Failed to determine if running as service [%v]".
void StartServiceManager(platform::ServiceSupport& support, utillogger::Log& servicelog,
                         const std::string& package_name, const StopFunction& stop_service,
                         std::chrono::milliseconds interrogate_delay = kInterrogateDelay);

}  // namespace servicecontrol
