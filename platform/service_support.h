// Service-support layer: the contact between the service program and the
// operating system's service manager (the service control manager on Windows,
// systemd on Linux) and its event log.
//
// The types mirror the Windows service control protocol so that the numbers
// written to the event log are the same on every platform:
//   - a ServiceHandler runs on the dispatcher's thread; it takes control
//     requests from ControlRequests one at a time, in order, and reports states
//     through StatusReporter, in order;
//   - when the handler returns, the dispatcher reports the service as stopped
//     and ServiceSupport::Run returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utilerror/error.h"

namespace platform {

// Service states (numbers of the Windows service status values).
enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Controls a service accepts (bit mask, Windows numbers).
enum AcceptedControls : uint32_t {
  kAcceptNone = 0,
  kAcceptStop = 1,
  kAcceptPauseAndContinue = 2,
  kAcceptShutdown = 4,
};

// Control requests (Windows numbers; anything else arrives as its number).
enum class ControlCode : uint32_t {
  kStop = 1,
  kPause = 2,
  kContinue = 3,
  kInterrogate = 4,
  kShutdown = 5,
  kParamChange = 6,
};

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t accepts = kAcceptNone;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;

  bool operator==(const ServiceStatus&) const = default;
};

struct ChangeRequest {
  ControlCode cmd = ControlCode::kInterrogate;
  uint32_t event_type = 0;
  ServiceStatus current_status;
  // Whatever number the platform passes with the request (on Linux the
  // number of the signal that caused it).
  uint32_t context = 0;
};

// The ordered stream of control requests given to a handler.
class ControlRequests {
 public:
  virtual ~ControlRequests() = default;
  // Waits for the next request; empty when the dispatcher has no more.
  virtual std::optional<ChangeRequest> Next() = 0;
};

// Where a handler reports its states.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void Report(const ServiceStatus& status) = 0;
};

struct HandlerResult {
  bool service_specific_exit_code = false;
  uint32_t exit_code = 0;
};

// The service's control handler, run by the dispatcher.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual HandlerResult Execute(const std::vector<std::string>& args, ControlRequests& requests,
                                StatusReporter& status) = 0;
};

// An event source in the system's event log (syslog on Linux).
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual utilerror::Error Info(uint32_t event_id, std::string_view text) = 0;
  virtual utilerror::Error Error(uint32_t event_id, std::string_view text) = 0;
  virtual void Close() = 0;
};

class ServiceSupport {
 public:
  virtual ~ServiceSupport() = default;
  // Whether the process was started by the service manager.
  virtual utilerror::Result<bool> IsService() = 0;
  // Runs the dispatcher for the named service with the handler on the calling
  // thread until the handler returns; an error when the connection to the
  // service manager failed or ended with an error.
  virtual utilerror::Error Run(std::string_view service_name, ServiceHandler& handler) = 0;
  // Opens the event source of that name on the local machine.
  virtual utilerror::Result<std::unique_ptr<EventLog>> OpenEventSource(std::string_view source) = 0;
};

}  // namespace platform
