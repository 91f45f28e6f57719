// WindowsServiceSupport: the Windows service-support layer.
//   - the process runs as a service when its parent is the service control
//     manager (services.exe);
//   - Run connects to the service control manager (StartServiceCtrlDispatcher)
//     and runs the handler on the service's own thread; control requests
//     arrive in order through a ControlChannel (context = the control's event
//     type), every status report goes to SetServiceStatus, and when the
//     handler returns the service is reported stopped with its exit code;
//   - the event log is the system's, written with ReportEventW under the
//     source name.
#pragma once

#include "platform/service_support.h"

namespace platform {

class WindowsServiceSupport : public ServiceSupport {
 public:
  utilerror::Result<bool> IsService() override;
  utilerror::Error Run(std::string_view service_name, ServiceHandler& handler) override;
  utilerror::Result<std::unique_ptr<EventLog>> OpenEventSource(std::string_view source) override;
};

}  // namespace platform
