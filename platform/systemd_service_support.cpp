#include "platform/systemd_service_support.h"

#include <signal.h>

#include <mutex>

#include "platform/control_channel.h"
#include "platform/notify.h"
#include "platform/syslog_event_log.h"

namespace platform {

namespace {

const char* StateName(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped: return "Stopped";
    case ServiceState::kStartPending: return "Starting";
    case ServiceState::kStopPending: return "Stopping";
    case ServiceState::kRunning: return "Running";
    case ServiceState::kContinuePending: return "Continuing";
    case ServiceState::kPausePending: return "Pausing";
    case ServiceState::kPaused: return "Paused";
  }
  return "Unknown";
}

// Sends every report to the notification socket and remembers the last one,
// which goes with the next control request.
class NotifyReporter : public StatusReporter {
 public:
  explicit NotifyReporter(const std::string& socket) : socket_(socket) {}

  void Report(const ServiceStatus& status) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      current_ = status;
    }
    // A lost notification cannot be reported anywhere useful; systemd
    // notices a missing READY=1 by its start time-out.
    (void)Notify(socket_, SystemdServiceSupport::NotificationFor(status));
  }

  ServiceStatus Current() {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }

 private:
  const std::string& socket_;
  std::mutex mu_;
  ServiceStatus current_;
};

}  // namespace

SystemdServiceSupport::SystemdServiceSupport(std::string notify_socket, SignalRouter& signals)
    : notify_socket_(std::move(notify_socket)), signals_(signals) {}

utilerror::Result<bool> SystemdServiceSupport::IsService() { return !notify_socket_.empty(); }

std::string SystemdServiceSupport::NotificationFor(const ServiceStatus& status) {
  std::string text;
  if (status.state == ServiceState::kRunning) text += "READY=1\n";
  if (status.state == ServiceState::kStopPending) text += "STOPPING=1\n";
  text += "STATUS=";
  text += StateName(status.state);
  return text;
}

utilerror::Error SystemdServiceSupport::Run(std::string_view service_name, ServiceHandler& handler) {
  if (notify_socket_.empty()) return utilerror::Error("not started by the service manager");
  ControlChannel channel;
  NotifyReporter reporter(notify_socket_);
  int token = signals_.Push([&channel, &reporter](int signal) {
    if (signal != SIGTERM) return false;
    ChangeRequest request;
    request.cmd = ControlCode::kStop;
    request.current_status = reporter.Current();
    request.context = static_cast<uint32_t>(signal);
    return channel.Send(request);
  });
  std::vector<std::string> args{std::string(service_name)};
  handler.Execute(args, channel, reporter);
  signals_.Remove(token);
  channel.Close();
  ServiceStatus stopped;
  stopped.state = ServiceState::kStopped;
  reporter.Report(stopped);
  return {};
}

utilerror::Result<std::unique_ptr<EventLog>> SystemdServiceSupport::OpenEventSource(std::string_view source) {
  if (source.empty()) return utilerror::Error("event source name is empty");
  return std::unique_ptr<EventLog>(std::make_unique<SyslogEventLog>(std::string(source)));
}

}  // namespace platform
