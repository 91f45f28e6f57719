// SystemdServiceSupport: the Linux service-support layer.
//   - the process runs as a service when the notification socket is set
//     (systemd sets NOTIFY_SOCKET for a unit of Type=notify);
//   - the dispatcher runs the handler on the calling thread; a SIGTERM while it
//     runs becomes a stop request (context = the signal number);
//   - status reports become notifications: running sends READY=1, stop
//     pending sends STOPPING=1, every report sends STATUS=<state>;
//   - the event log is syslog under the source name.
#pragma once

#include <string>

#include "platform/service_support.h"
#include "platform/signals.h"

namespace platform {

class SystemdServiceSupport : public ServiceSupport {
 public:
  // notify_socket: the value of NOTIFY_SOCKET (empty when unset).
  SystemdServiceSupport(std::string notify_socket, SignalRouter& signals);

  utilerror::Result<bool> IsService() override;
  utilerror::Error Run(std::string_view service_name, ServiceHandler& handler) override;
  utilerror::Result<std::unique_ptr<EventLog>> OpenEventSource(std::string_view source) override;

  // The notification text for one status report.
  static std::string NotificationFor(const ServiceStatus& status);

 private:
  std::string notify_socket_;
  SignalRouter& signals_;
};

}  // namespace platform
