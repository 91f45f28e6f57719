// FakeServiceSupport: a service-support layer for tests. The test decides
// whether the process "runs as a service", feeds control requests, and reads
// back the status reports and event-log entries in the order they were made.
//
//   platform::FakeServiceSupport fake;
//   fake.SetIsService(true);
//   std::thread t([&] { adapter.Run(fake); });
//   fake.WaitForStatusCount(2);
//   fake.SendControl({platform::ControlCode::kStop});
//   t.join();
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/control_channel.h"
#include "platform/service_support.h"

namespace platform {

struct EventEntry {
  enum Kind { kInfo, kError };
  Kind kind = kInfo;
  uint32_t event_id = 0;
  std::string text;

  bool operator==(const EventEntry&) const = default;
};

class FakeServiceSupport : public ServiceSupport {
 public:
  // Settings (before the code under test runs).
  void SetIsService(utilerror::Result<bool> answer);
  void SetOpenEventLogError(utilerror::Error error);
  void SetRunError(utilerror::Error error);  // returned after the handler ends
  void SetStartArgs(std::vector<std::string> args);  // default: {service name}

  // Feeding the running handler.
  void SendControl(const ChangeRequest& request);
  // Ends the request stream (the handler's Next() answers empty).
  void CloseControls();

  // Observations.
  std::vector<ServiceStatus> Statuses();
  std::vector<EventEntry> Events();
  std::vector<std::string> RunNames();
  bool EventLogClosed();
  // Waits until at least count statuses were reported; false after max_wait.
  bool WaitForStatusCount(size_t count, std::chrono::milliseconds max_wait = std::chrono::seconds(10));

  // ServiceSupport
  utilerror::Result<bool> IsService() override;
  utilerror::Error Run(std::string_view service_name, ServiceHandler& handler) override;
  utilerror::Result<std::unique_ptr<EventLog>> OpenEventSource(std::string_view source) override;

 private:
  class Reporter;
  class Log;
  void Record(const ServiceStatus& status);
  void RecordEvent(EventEntry entry);

  std::mutex mu_;
  std::condition_variable cv_;
  utilerror::Result<bool> is_service_ = false;
  utilerror::Error open_error_;
  utilerror::Error run_error_;
  std::vector<std::string> start_args_;
  bool start_args_set_ = false;
  ControlChannel channel_;
  std::vector<ServiceStatus> statuses_;
  std::vector<EventEntry> events_;
  std::vector<std::string> run_names_;
  bool closed_ = false;
};

}  // namespace platform
