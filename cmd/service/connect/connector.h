// The connect handshake: registers an application instance with the
// collector by posting its connect request to "/arh/connect", retrying on a
// fixed schedule until an attempt gets a usable answer.
//
// Schedule (durations are parameters; the defaults below are the service's):
//   31 attempts 1 minute apart, 31 two minutes apart, 19 five minutes apart,
//   37 fifteen minutes apart; the last failure is still followed by its pause.
// After each failed attempt the phase's INFO line is logged; at the end
// (success, schedule done or stop) "Retrying arh/connect stopped for [%s]".
// An attempt succeeds when the collector answered and the answer's code is
// 900, 901, 910, 911 or 920 (an answer that is not JSON reads as 901).
//
// A connect task is a chain of jobs on the scheduler: an attempt runs on one
// of its workers (no lock held during the request), and a failed one
// schedules the next after the phase's pause, so pending connects hold no
// thread. Attempts run under HandlePanic with the panic queue; however a
// task ends (also by an unexpected exception) its identifier leaves the wait
// list. Clearing the stop flag ends every task in its pause at once (and the
// others when their attempt returns); no attempt starts after it.
//
// The task's entry into the wait list is an insert-if-absent; a task whose
// identifier is already waiting ends without an attempt.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/service/config/config.h"
#include "cmd/service/connect/connect_request.h"
#include "cmd/service/connect/wait_list.h"
#include "cmd/service/instanceconfig/store.h"
#include "cmd/service/response/handler.h"
#include "internal/exporter/environmentdetails/environment_details.h"
#include "pkg/utilhttp/http.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilrecover/panic_queue.h"
#include "pkg/utilscheduler/scheduler.h"
#include "pkg/utilshutdown/shutdown.h"

namespace serviceconnect {

inline constexpr const char* kConnectPath = "/arh/connect";

struct RetryPhase {
  int attempts;
  std::chrono::milliseconds pause;
  const char* line;  // INFO line after a failed attempt, "%s" the identifier
};

// The service's schedule: 118 attempts over 743 minutes of pauses.
std::vector<RetryPhase> DefaultRetrySchedule();
// The same phases and lines with every pause replaced (tests).
std::vector<RetryPhase> RetryScheduleWithPauses(std::chrono::milliseconds one, std::chrono::milliseconds two,
                                                std::chrono::milliseconds five, std::chrono::milliseconds fifteen);

class ArhConnector {
 public:
  ArhConnector(utillogger::Log& log, serviceconfig::ConfigStore& configuration,
               const environmentdetails::EnvironmentDetails& environment, utilhttp::Sender& sender,
               serviceresponse::ResponseHandler& responses, instanceconfig::InstanceConfigurationStore& store,
               ConnectWaitList& wait_list, utilscheduler::Scheduler& scheduler,
               std::shared_ptr<utilshutdown::ShutdownListener> stop_flag,
               std::vector<RetryPhase> schedule = DefaultRetrySchedule(),
               utilrecover::PanicQueue* panic_queue = nullptr);
  // Ends the pending tasks as a stop does and waits for attempts in flight.
  ~ArhConnector();
  ArhConnector(const ArhConnector&) = delete;
  ArhConnector& operator=(const ArhConnector&) = delete;

  ConnectWaitList& WaitList() { return wait_list_; }

  // The connect task's start: enters the wait list (or returns at once when
  // the identifier is already there, with a WARNING when the list is full)
  // and starts the attempts. Returns without waiting for them.
  void CreateArhConnectRequest(const ConnectRequest& request, const response::InstanceInformation& information);

  // Starts the attempts of a task whose identifier the caller has already put
  // into the wait list; the task removes it at its end.
  void StartConnectAttempts(ConnectRequest request, response::InstanceInformation information);

  // One attempt; true when it got a usable answer.
  bool ValidateArhConnectRequest(const ConnectRequest& request, const response::InstanceInformation& information);

  // Connect tasks started and not yet ended.
  std::size_t Pending() const;

 private:
  struct Task;
  // Lets the stop flag reach a connector that may be gone by then.
  struct StopRelay {
    explicit StopRelay(ArhConnector* o) : owner(o) {}
    std::mutex mu;
    ArhConnector* owner;  // guarded by mu; null once the connector is going
  };

  void RunStep(const std::shared_ptr<Task>& task);
  void Step(const std::shared_ptr<Task>& task);
  void Wait(const std::shared_ptr<Task>& task, std::chrono::milliseconds pause);
  void End(const std::shared_ptr<Task>& task, bool log_stopped);
  void StopAll();

  utillogger::Log& log_;
  serviceconfig::ConfigStore& configuration_;
  const environmentdetails::EnvironmentDetails& environment_;
  utilhttp::Sender& sender_;
  serviceresponse::ResponseHandler& responses_;
  instanceconfig::InstanceConfigurationStore& store_;
  ConnectWaitList& wait_list_;
  utilscheduler::Scheduler& scheduler_;
  std::shared_ptr<utilshutdown::ShutdownListener> stop_flag_;
  const std::vector<RetryPhase> schedule_;
  utilrecover::PanicQueue* const panic_queue_;

  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  std::unordered_map<const Task*, utilscheduler::TaskId> timers_;  // guarded by mu_: tasks in a pause
  std::size_t live_ = 0;                                           // guarded by mu_
  bool stopped_ = false;                                           // guarded by mu_
  std::shared_ptr<StopRelay> relay_;
};

}  // namespace serviceconnect
