// SendCycle: once per polling interval, every instance record is emptied
// into a snapshot and reported to the collector; also the early send of an
// instance's waiting trace-span sets.
//
// SendAPMData:
//   1. Under the processing lock, in one hold: each record's collected
//      containers move into a snapshot (constant time per instance, nothing
//      is copied), the instances that delivered data since the last cycle are
//      taken as active, and that set is cleared. The old containers are
//      freed with the snapshots, after the lock is released.
//   2. Every other instance is active when the status check says so.
//   3. Instance by instance: an active one logs INFO "Sending Instance data
//      [<12 chars>***]" and runs its four request functions (data, trace,
//      trace spans, configuration update) on four tasks, each under
//      ExecuteSafe, and waits for all four; then, when the instance still has
//      a record, Last_send_time = now and State = 811. An inactive one logs
//      WARNING "Application [<12 chars>***] is not active"; unless its
//      snapshot's State is already 810 it sends the health check with 810,
//      and when the collector took it State becomes 810 (if the record is
//      still there). A failed health check is tried again next cycle.
//   Nothing is logged or sent when there are no records.
//
// SendAPMAllTraceOnlyForInstanceId: under the lock the instance's live
// trace-span map is swapped for an empty one; a record holding only that map
// goes to the trace-spans function on a task of its own under ExecuteSafe;
// the call does not wait for it.
//
// Cycles may overlap: each works on its own snapshot, and state changes are
// made under the lock. The destructor waits for early sends still running.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/service/apmprocessor/hooks.h"
#include "cmd/service/apmprocessor/instance_metrics_store.h"
#include "cmd/service/apmsend/requests.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilrecover/panic_queue.h"

namespace apmsend {

// One collector request of an active instance, with its snapshot.
using RequestFunction = std::function<void(const std::string& instance_id, const InstanceMetrics& snapshot)>;

struct RequestFunctions {
  RequestFunction data;
  RequestFunction trace;
  RequestFunction trace_spans;
  RequestFunction agent_config_update;
};

// Whether an instance's application answers (CheckApplicationStatus).
using StatusCheck = std::function<bool(const std::string& instance_id)>;
// Sends a health check; whether the collector took it.
using HealthCheck = std::function<bool(const std::string& instance_id, int64_t status)>;

struct SendCycleDependencies {
  utillogger::Log& log;
  apmprocessor::InstanceMetricsStore& store;
  RequestFunctions requests;
  StatusCheck check_status;
  HealthCheck health_check;
  Clock now_ms;
  utilrecover::PanicQueue* panic_queue = nullptr;  // failures of request tasks go here
};

// What one hold of the processing lock takes.
struct Snapshots {
  struct Instance {
    std::string id;
    std::shared_ptr<const InstanceMetrics> metrics;  // shared by the request tasks
    bool active = false;
  };
  std::vector<Instance> instances;
};

class SendCycle : public apmprocessor::EarlySpanSend {
 public:
  explicit SendCycle(SendCycleDependencies deps) : deps_(std::move(deps)) {}
  ~SendCycle() override;
  SendCycle(const SendCycle&) = delete;
  SendCycle& operator=(const SendCycle&) = delete;

  void SendAPMData();
  void SendAPMAllTraceOnlyForInstanceId(const std::string& instance_id) override;

  // Step 1 alone: the snapshots of every record, the active ones marked.
  Snapshots TakeSnapshots();

 private:
  void SendActive(const Snapshots::Instance& instance);
  void ReportInactive(const Snapshots::Instance& instance);
  // Sets State (and Last_send_time when given) of a record still present.
  void UpdateApplicationStatusForInstanceId(const std::string& instance_id, int64_t state,
                                            std::optional<int64_t> last_send_time);

  SendCycleDependencies deps_;

  std::mutex early_mu_;
  std::condition_variable early_cv_;
  int early_running_ = 0;  // early sends not yet ended
};

}  // namespace apmsend
