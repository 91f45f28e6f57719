#include "cmd/service/servicecontrol/servicecontrol.h"

#include <thread>

#include "pkg/utilformat/format.h"

namespace servicecontrol {

namespace {

platform::ServiceStatus StatusOf(platform::ServiceState state, uint32_t accepts = platform::kAcceptNone) {
  platform::ServiceStatus s;
  s.state = state;
  s.accepts = accepts;
  return s;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

WindowssService::WindowssService(platform::EventLog& elog, StopFunction stop_service,
                                 std::chrono::milliseconds interrogate_delay)
    : elog_(elog), stop_service_(std::move(stop_service)), interrogate_delay_(interrogate_delay) {}

platform::HandlerResult WindowssService::Execute(const std::vector<std::string>& args,
                                                 platform::ControlRequests& requests,
                                                 platform::StatusReporter& status) {
  using platform::ControlCode;
  using platform::ServiceState;
  status.Report(StatusOf(ServiceState::kStartPending));
  status.Report(StatusOf(ServiceState::kRunning, kAcceptedControls));
  while (std::optional<platform::ChangeRequest> request = requests.Next()) {
    switch (request->cmd) {
      case ControlCode::kInterrogate:
        status.Report(request->current_status);
        std::this_thread::sleep_for(interrogate_delay_);
        status.Report(request->current_status);
        break;
      case ControlCode::kStop:
      case ControlCode::kShutdown:
        (void)elog_.Info(kEventId, Join(args, "-") + utilformat::Sprintf("-%d", request->context));
        if (stop_service_) stop_service_();
        status.Report(StatusOf(ServiceState::kStopPending));
        return {false, 0};
      case ControlCode::kPause:
        status.Report(StatusOf(ServiceState::kPaused, kAcceptedControls));
        break;
      case ControlCode::kContinue:
        status.Report(StatusOf(ServiceState::kRunning, kAcceptedControls));
        break;
      default:
        (void)elog_.Error(kEventId, utilformat::Sprintf("unexpected control request #%d",
                                                        static_cast<uint32_t>(request->cmd)));
        break;
    }
  }
  // The dispatcher ended the request stream: nothing more to handle.
  return {false, 0};
}

void RunWindowsService(platform::ServiceSupport& support, const std::string& service_name,
                       const StopFunction& stop_service, std::chrono::milliseconds interrogate_delay) {
  auto opened = support.OpenEventSource(service_name);
  if (!opened.ok()) return;
  std::unique_ptr<platform::EventLog> elog = std::move(*opened);
  (void)elog->Info(kEventId, utilformat::Sprintf("Starting %s service", service_name));
  WindowssService handler(*elog, stop_service, interrogate_delay);
  utilerror::Error err = support.Run(service_name, handler);
  if (err) {
    (void)elog->Error(kEventId, utilformat::Sprintf("%s service failed: %v", service_name, err));
  } else {
    (void)elog->Info(kEventId, utilformat::Sprintf("%s service stopped", service_name));
  }
  elog->Close();
}

void StartServiceManager(platform::ServiceSupport& support, utillogger::Log& servicelog,
                         const std::string& package_name, const StopFunction& stop_service,
                         std::chrono::milliseconds interrogate_delay) {
  utilerror::Result<bool> is_service = support.IsService();
  if (!is_service.ok()) {
    servicelog.LogMessage(utillogger::WARNING, "Failed to determine if running as service [%v]",
                          is_service.error());
    return;
  }
  if (!*is_service) return;
  RunWindowsService(support, package_name, stop_service, interrogate_delay);
}

}  // namespace servicecontrol
