#include "platform/fake_service_support.h"

namespace platform {

class FakeServiceSupport::Reporter : public StatusReporter {
 public:
  explicit Reporter(FakeServiceSupport& owner) : owner_(owner) {}
  void Report(const ServiceStatus& status) override { owner_.Record(status); }

 private:
  FakeServiceSupport& owner_;
};

class FakeServiceSupport::Log : public EventLog {
 public:
  explicit Log(FakeServiceSupport& owner) : owner_(owner) {}
  utilerror::Error Info(uint32_t event_id, std::string_view text) override {
    owner_.RecordEvent({EventEntry::kInfo, event_id, std::string(text)});
    return {};
  }
  utilerror::Error Error(uint32_t event_id, std::string_view text) override {
    owner_.RecordEvent({EventEntry::kError, event_id, std::string(text)});
    return {};
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(owner_.mu_);
    owner_.closed_ = true;
  }

 private:
  FakeServiceSupport& owner_;
};

void FakeServiceSupport::SetIsService(utilerror::Result<bool> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  is_service_ = std::move(answer);
}

void FakeServiceSupport::SetOpenEventLogError(utilerror::Error error) {
  std::lock_guard<std::mutex> lock(mu_);
  open_error_ = std::move(error);
}

void FakeServiceSupport::SetRunError(utilerror::Error error) {
  std::lock_guard<std::mutex> lock(mu_);
  run_error_ = std::move(error);
}

void FakeServiceSupport::SetStartArgs(std::vector<std::string> args) {
  std::lock_guard<std::mutex> lock(mu_);
  start_args_ = std::move(args);
  start_args_set_ = true;
}

void FakeServiceSupport::SendControl(const ChangeRequest& request) { channel_.Send(request); }

void FakeServiceSupport::CloseControls() { channel_.Close(); }

std::vector<ServiceStatus> FakeServiceSupport::Statuses() {
  std::lock_guard<std::mutex> lock(mu_);
  return statuses_;
}

std::vector<EventEntry> FakeServiceSupport::Events() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<std::string> FakeServiceSupport::RunNames() {
  std::lock_guard<std::mutex> lock(mu_);
  return run_names_;
}

bool FakeServiceSupport::EventLogClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool FakeServiceSupport::WaitForStatusCount(size_t count, std::chrono::milliseconds max_wait) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, max_wait, [&] { return statuses_.size() >= count; });
}

utilerror::Result<bool> FakeServiceSupport::IsService() {
  std::lock_guard<std::mutex> lock(mu_);
  return is_service_;
}

utilerror::Error FakeServiceSupport::Run(std::string_view service_name, ServiceHandler& handler) {
  std::vector<std::string> args;
  {
    std::lock_guard<std::mutex> lock(mu_);
    run_names_.emplace_back(service_name);
    args = start_args_set_ ? start_args_ : std::vector<std::string>{std::string(service_name)};
  }
  Reporter reporter(*this);
  handler.Execute(args, channel_, reporter);
  ServiceStatus stopped;
  stopped.state = ServiceState::kStopped;
  Record(stopped);
  std::lock_guard<std::mutex> lock(mu_);
  return run_error_;
}

utilerror::Result<std::unique_ptr<EventLog>> FakeServiceSupport::OpenEventSource(std::string_view) {
  std::lock_guard<std::mutex> lock(mu_);
  if (open_error_) return open_error_;
  return std::unique_ptr<EventLog>(std::make_unique<Log>(*this));
}

void FakeServiceSupport::Record(const ServiceStatus& status) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    statuses_.push_back(status);
  }
  cv_.notify_all();
}

void FakeServiceSupport::RecordEvent(EventEntry entry) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(std::move(entry));
}

}  // namespace platform
