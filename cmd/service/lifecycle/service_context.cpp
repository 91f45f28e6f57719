/*
 * Implements the waits that order the service's stop and end. One mutex and one condition variable
 * serve three conditions (stop requested, run ended, service-manager task running), so each change
 * notifies all waiters and each wait tests its own predicate. Task threads are kept to be joined,
 * while detached duties are only counted.
 */
#include "cmd/service/lifecycle/service_context.h"


#include "pkg/utilstd/time.h"
#include "pkg/utilstd/paths.h"

namespace lifecycle {

void TaskCounter::Begin() {
  std::lock_guard<std::mutex> lock(mu_);
  ++running_;
}

void TaskCounter::End() {
  // Notified under the lock: a waiter that sees zero may destroy the counter
  // as soon as it has the lock again, so nothing here may touch it afterwards.
  std::lock_guard<std::mutex> lock(mu_);
  --running_;
  cv_.notify_all();
}

// True at once when nothing is running, also before the first Begin; false if duties are still
// running after max_wait.
bool TaskCounter::WaitIdle(std::chrono::milliseconds max_wait) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, max_wait, [this] { return running_ == 0; });
}

int TaskCounter::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

void TaskList::Start(std::function<void()> body) {
  std::lock_guard<std::mutex> lock(mu_);
  threads_.emplace_back(std::move(body));
}

void TaskList::JoinAll() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken out so that the joins run without the lock: a task being joined may still call Start.
    // A thread added after the swap is left for the next JoinAll.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

ServiceContext::ServiceContext(Paths p, Timing t, platform::ServiceSupport& support, Limits limits)
    : paths(std::move(p)),
      timing(t),
      servicelogger(std::string(kServiceLogName), utilstd::JoinPath(paths.INSTALLATION_ROOT, "logs", "service"),
                    serviceconfig::kStartLogLevel, serviceconfig::kStartLogSize),
      paniclogger(std::string(kPanicLogName), utilstd::JoinPath(paths.INSTALLATION_ROOT, "logs", "panic"),
                  utillogger::DEV, kPanicLogSize),
      configuration(serviceconfig::InitialiseConfigurationReader(utilstd::ToPath(paths.INSTALLATION_ROOT),
                                                                 utilstd::ToPath(paths.INSTALLATION_ROOT) / "conf")),
      Agent_memory_budget(limits.agent_memory_budget),
      service_support(support) {
  health.process.start_ms.store(utilstd::GetCurrentTimeInUnixMilli());
}

ServiceContext::~ServiceContext() {
  shutdownhandler.NotifyAllListeners();
  // Releases tasks blocked handing over a report, which the join below would otherwise wait for.
  channel_panic.Close();
  tasks.JoinAll();
  // Comes after the join because the polling task calls Begin: an earlier idle count could rise
  // again.
  duties.WaitIdle(std::chrono::hours(1));
}

bool ServiceContext::SleepUnlessStopped(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(stop_mu_);
  return !stop_cv_.wait_for(lock, duration, [this] { return stop_requested_.load(); });
}

void ServiceContext::RequestStop() {
  {
    // Locked although the flag is atomic: a store between a waiter's check and its sleep would
    // lose the notification.
    std::lock_guard<std::mutex> lock(stop_mu_);
    stop_requested_.store(true);
  }
  stop_cv_.notify_all();
}

void ServiceContext::MarkRunEnded() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    run_ended_ = true;
  }
  stop_cv_.notify_all();
}

bool ServiceContext::WaitRunEnded(std::chrono::milliseconds max_wait) {
  std::unique_lock<std::mutex> lock(stop_mu_);
  return stop_cv_.wait_for(lock, max_wait, [this] { return run_ended_; });
}

void ServiceContext::SetServiceManagerRunning(bool running) {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    service_manager_running_ = running;
  }
  stop_cv_.notify_all();
}

// True at once if the manager's task was never marked running, so StartService marks it before
// starting the task.
bool ServiceContext::WaitServiceManagerEnded(std::chrono::milliseconds max_wait) {
  std::unique_lock<std::mutex> lock(stop_mu_);
  return stop_cv_.wait_for(lock, max_wait, [this] { return !service_manager_running_; });
}

void StopService(ServiceContext& ctx) {
  ctx.servicelogger.LogMessage(utillogger::INFO, "Stopping service");
  // Set before the listeners are notified: a loop registering its flag too late for the
  // notification then finds StopRequested true.
  ctx.RequestStop();
  ctx.shutdownhandler.NotifyAllListeners();
}

}  // namespace lifecycle
