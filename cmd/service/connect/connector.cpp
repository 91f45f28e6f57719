#include "cmd/service/connect/connector.h"

#include <atomic>
#include <utility>

#include "cmd/service/collector/address.h"
#include "cmd/service/collector/execute.h"
#include "pkg/utilrecover/recover.h"

namespace serviceconnect {

using namespace std::chrono_literals;

std::vector<RetryPhase> RetryScheduleWithPauses(std::chrono::milliseconds one, std::chrono::milliseconds two,
                                                std::chrono::milliseconds five, std::chrono::milliseconds fifteen) {
  return {
      {31, one, "Retrying arh/connect for [%s] in one minute"},
      {31, two, "Retrying arh/connect for [%s] in two minutes"},
      {19, five, "Retrying arh/connect for [%s] in five minutes"},
      {37, fifteen, "Retrying arh/connect for [%s] in fifteen minutes"},
  };
}

std::vector<RetryPhase> DefaultRetrySchedule() { return RetryScheduleWithPauses(1min, 2min, 5min, 15min); }

// One connect task: what it sends and where it is in the schedule. Only the
// job running the task's step reads or changes the position.
struct ArhConnector::Task {
  ConnectRequest request;
  response::InstanceInformation information;
  std::size_t phase = 0;
  int attempts_in_phase = 0;
  std::atomic<bool> ended{false};
};

ArhConnector::ArhConnector(utillogger::Log& log, serviceconfig::ConfigStore& configuration,
                           const environmentdetails::EnvironmentDetails& environment, utilhttp::Sender& sender,
                           serviceresponse::ResponseHandler& responses,
                           instanceconfig::InstanceConfigurationStore& store, ConnectWaitList& wait_list,
                           utilscheduler::Scheduler& scheduler,
                           std::shared_ptr<utilshutdown::ShutdownListener> stop_flag,
                           std::vector<RetryPhase> schedule, utilrecover::PanicQueue* panic_queue)
    : log_(log),
      configuration_(configuration),
      environment_(environment),
      sender_(sender),
      responses_(responses),
      store_(store),
      wait_list_(wait_list),
      scheduler_(scheduler),
      stop_flag_(std::move(stop_flag)),
      schedule_(std::move(schedule)),
      panic_queue_(panic_queue),
      relay_(std::make_shared<StopRelay>(this)) {
  if (stop_flag_) {
    stop_flag_->OnShutdown([relay = std::weak_ptr<StopRelay>(relay_)] {
      if (std::shared_ptr<StopRelay> r = relay.lock()) {
        std::lock_guard<std::mutex> lock(r->mu);
        if (r->owner != nullptr) r->owner->StopAll();
      }
    });
  }
}

ArhConnector::~ArhConnector() {
  {
    // Waits for a stop callback running now; none reaches this object later.
    std::lock_guard<std::mutex> lock(relay_->mu);
    relay_->owner = nullptr;
  }
  StopAll();
  std::unique_lock<std::mutex> lock(mu_);
  ended_cv_.wait(lock, [this] { return live_ == 0; });
}

void ArhConnector::CreateArhConnectRequest(const ConnectRequest& request,
                                           const response::InstanceInformation& information) {
  switch (wait_list_.Admit(information.Instance_identifier)) {
    case Admission::kAdded:
      StartConnectAttempts(request, information);
      return;
    case Admission::kListFull:
      log_.LogMessage(utillogger::WARNING, kWaitListFullLine, wait_list_.Capacity(), information.Instance_identifier);
      return;
    case Admission::kAlreadyWaiting:
      return;
  }
}

void ArhConnector::StartConnectAttempts(ConnectRequest request, response::InstanceInformation information) {
  auto task = std::make_shared<Task>();
  task->request = std::move(request);
  task->information = std::move(information);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++live_;
  }
  Wait(task, std::chrono::milliseconds(0));  // the first attempt at once, on a worker
}

std::size_t ArhConnector::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

void ArhConnector::RunStep(const std::shared_ptr<Task>& task) {
  bool returned = false;
  utilrecover::HandlePanic(
      [&] {
        Step(task);
        returned = true;
      },
      panic_queue_);
  if (!returned) End(task, false);  // reported to the panic queue; the wait list is left all the same
}

void ArhConnector::Step(const std::shared_ptr<Task>& task) {
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    timers_.erase(task.get());
    stopping = stopped_;
  }
  while (task->phase < schedule_.size() && task->attempts_in_phase >= schedule_[task->phase].attempts) {
    ++task->phase;
    task->attempts_in_phase = 0;
  }
  // Stopping, the pause after the last attempt is over, or a usable answer.
  if (stopping || task->phase >= schedule_.size() ||
      ValidateArhConnectRequest(task->request, task->information)) {
    End(task, true);
    return;
  }
  const RetryPhase& phase = schedule_[task->phase];
  log_.LogMessage(utillogger::INFO, phase.line, task->information.Instance_identifier);
  ++task->attempts_in_phase;
  Wait(task, phase.pause);
}

void ArhConnector::Wait(const std::shared_ptr<Task>& task, std::chrono::milliseconds pause) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopped_) {
      const utilscheduler::TaskId timer = scheduler_.Schedule(
          pause, [this, task] { RunStep(task); }, [this, task] { End(task, true); });
      if (timer != utilscheduler::kNoTask) {
        timers_[task.get()] = timer;
        return;
      }
    }
  }
  End(task, true);  // stopping: no further attempt
}

void ArhConnector::End(const std::shared_ptr<Task>& task, bool log_stopped) {
  if (task->ended.exchange(true)) return;
  if (log_stopped) {
    log_.LogMessage(utillogger::INFO, "Retrying arh/connect stopped for [%s]", task->information.Instance_identifier);
  }
  wait_list_.Remove(task->information.Instance_identifier);
  std::lock_guard<std::mutex> lock(mu_);
  if (--live_ == 0) ended_cv_.notify_all();
}

void ArhConnector::StopAll() {
  std::vector<utilscheduler::TaskId> timers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    timers.reserve(timers_.size());
    for (const auto& [task, timer] : timers_) timers.push_back(timer);
    timers_.clear();
  }
  // Each cancelled pause ends its task here; a step that has just started
  // sees the stop and ends by itself.
  for (utilscheduler::TaskId timer : timers) scheduler_.Cancel(timer);
}

bool ArhConnector::ValidateArhConnectRequest(const ConnectRequest& request,
                                             const response::InstanceInformation& information) {
  ConnectRequest attempt = request;
  utilerror::Result<std::string> json = FormArhConnectJson(attempt, environment_);
  if (!json.ok()) {
    log_.LogMessage(utillogger::WARNING, "arh/connect request error for [%s] at forming json [%v]",
                    information.Instance_identifier, json.error());
    return false;
  }
  std::shared_ptr<const serviceconfig::ServiceConfig> config = configuration_.Current();
  const configuration::ExporterConfiguration& record = config->exporterconfiguration;
  const std::string url = collector::CreateAPMUrl(record, log_, kConnectPath, "");
  collector::APMResponse answer = collector::ExecuteAPMUrl(sender_, record, log_, url, *json, kConnectPath);
  if (!answer.ok) return false;
  log_.LogMessage(utillogger::DEV, "Server Returned: %v", answer.body);
  responses_.ProcessArhConnectResponse(answer.body, information);
  const int64_t code = store_.GetInstanceStatusFromResponse(answer.body);
  return code == response::kInstanceDeleted || code == response::kInstanceUnreadable ||
         code == response::kInstanceUnknown || code == response::kInstanceActive ||
         code == response::kInstanceSettingsChanged;
}

}  // namespace serviceconnect
