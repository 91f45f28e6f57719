/*
 * Moves collected metrics from the store to the request functions. SendAPMData takes snapshots of
 * all instances, probes those without recent deliveries, then sends or reports them one instance
 * at a time and writes the outcome to the store records. SendAPMAllTraceOnlyForInstanceId sends
 * one instance's spans outside that cycle on a detached thread. The store lock is held only to
 * copy or update records, not during requests, and early_running_, guarded by early_mu_, lets the
 * destructor wait for the detached threads.
 */
#include "cmd/service/apmsend/send_cycle.h"

#include <array>
#include <thread>
#include <utility>

#include "pkg/utilrecover/recover.h"

namespace apmsend {

using apmprocessor::kShownInstanceIdChars;
using instancemetrics::kStateInactiveReported;
using instancemetrics::kStateSent;

SendCycle::~SendCycle() {
  std::unique_lock<std::mutex> lock(early_mu_);
  early_cv_.wait(lock, [this] { return early_running_ == 0; });
}

Snapshots SendCycle::TakeSnapshots() {
  Snapshots taken;
  apmprocessor::InstanceMetricsStore::Lock lock = deps_.store.Acquire();
  std::vector<std::string> ids = deps_.store.InstanceIds(lock);
  taken.instances.reserve(ids.size());
  utildatatype::Set<std::string>& delivered = deps_.store.ApplicationCommunicationStatus();
  for (std::string& id : ids) {
    auto metrics = std::make_shared<InstanceMetrics>(deps_.store.ClearInstanceMetrics(lock, id));
    // Looked up before the id is moved into the list on the next line.
    const bool active = delivered.Exists(id);
    taken.instances.push_back({std::move(id), std::move(metrics), active});
  }
  // Cleared after all ids were checked, so an instance must be marked again before the next cycle
  // to skip the probe.
  delivered.Clear();
  return taken;
}

void SendCycle::SendAPMData() {
  Snapshots taken = TakeSnapshots();
  // All probes finish before the first send, so a slow connect delays every instance of the cycle.
  for (Snapshots::Instance& instance : taken.instances) {
    if (!instance.active) instance.active = deps_.check_status(instance.id);
  }
  for (const Snapshots::Instance& instance : taken.instances) {
    if (instance.active) {
      SendActive(instance);
    } else {
      ReportInactive(instance);
    }
  }
}

void SendCycle::SendActive(const Snapshots::Instance& instance) {
  deps_.log.LogMessage(utillogger::INFO, "Sending Instance data [%.*s***]", kShownInstanceIdChars, instance.id);
  const std::array<const RequestFunction*, 4> requests = {&deps_.requests.data, &deps_.requests.trace,
                                                          &deps_.requests.trace_spans,
                                                          &deps_.requests.agent_config_update};
  std::array<std::thread, 4> tasks;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const RequestFunction& request = *requests[i];
    tasks[i] = std::thread([this, &request, &instance] {
      utilrecover::ExecuteSafe(
          [&] {
            if (request) request(instance.id, *instance.metrics);
          },
          deps_.panic_queue);
    });
  }
  // The tasks hold references to instance and to the request functions, so they must end before
  // this method returns.
  for (std::thread& task : tasks) task.join();  // ExecuteSafe returns on every path
  // Set whatever the requests returned, so a failed post does not hold back the last send time.
  UpdateApplicationStatusForInstanceId(instance.id, kStateSent, deps_.now_ms());
}

void SendCycle::ReportInactive(const Snapshots::Instance& instance) {
  deps_.log.LogMessage(utillogger::WARNING, "Application [%.*s***] is not active", kShownInstanceIdChars,
                       instance.id);
  // Already reported in an earlier cycle. If the health check fails, the state stays unchanged and
  // the next inactive cycle tries again.
  if (instance.metrics->State == kStateInactiveReported) return;
  if (deps_.health_check(instance.id, kStateInactiveReported)) {
    UpdateApplicationStatusForInstanceId(instance.id, kStateInactiveReported, std::nullopt);
  }
}

void SendCycle::UpdateApplicationStatusForInstanceId(const std::string& instance_id, int64_t state,
                                                     std::optional<int64_t> last_send_time) {
  apmprocessor::InstanceMetricsStore::Lock lock = deps_.store.Acquire();
  InstanceMetrics* record = deps_.store.Find(lock, instance_id);
  if (record == nullptr) return;
  if (last_send_time) record->Last_send_time = *last_send_time;
  record->State = state;
}

void SendCycle::SendAPMAllTraceOnlyForInstanceId(const std::string& instance_id) {
  auto snapshot = std::make_shared<InstanceMetrics>();  // made before the lock is taken
  {
    apmprocessor::InstanceMetricsStore::Lock lock = deps_.store.Acquire();
    InstanceMetrics* record = deps_.store.Find(lock, instance_id);
    if (record == nullptr) return;
    snapshot->State = record->State;
    snapshot->Last_send_time = record->Last_send_time;
    // Swapping takes the spans out of the record, so the regular cycle does not send them a second
    // time; other metrics stay there.
    snapshot->Tracespan_metrics_map.swap(record->Tracespan_metrics_map);
  }
  {
    std::lock_guard<std::mutex> lock(early_mu_);
    // Counted before the thread starts, so the destructor cannot miss it.
    ++early_running_;
  }
  std::thread([this, instance_id, snapshot = std::shared_ptr<const InstanceMetrics>(std::move(snapshot))] {
    utilrecover::ExecuteSafe(
        [&] {
          if (deps_.requests.trace_spans) deps_.requests.trace_spans(instance_id, *snapshot);
        },
        deps_.panic_queue);
    std::lock_guard<std::mutex> lock(early_mu_);
    // Notified under the lock, so the destructor cannot finish and destroy early_cv_ before the
    // call is over.
    if (--early_running_ == 0) early_cv_.notify_all();
  }).detach();
}

}  // namespace apmsend
