// InstanceMetricsStore: the instance records of all application instances
// (Instance_metrics_map, keyed by instance id), the lock that guards them and
// everything they reach (APM_process_mutex), and the set of instances that
// delivered data since the last send (Application_communication_status_map,
// a Set with its own lock).
//
// Operations that read or change records take a Lock, the proof that the
// caller holds APM_process_mutex:
//
//   InstanceMetricsStore::Lock lock = store.Acquire();
//   InstanceMetrics& record = store.FindOrCreate(lock, id);
//
// UpdateInstanceStateInInstanceMetricsMap takes the lock itself. Lock order:
// APM_process_mutex may be held while the instance configuration store's lock
// is taken, never the reverse; no network I/O under it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/apm/outputdata/instancemetrics/instancemetrics.h"
#include "pkg/utildatatype/set.h"
#include "pkg/utillogger/logger.h"

namespace apmprocessor {

using instancemetrics::InstanceMetrics;

// Characters of an instance id that logs show (followed by "***").
inline constexpr int kShownInstanceIdChars = 12;

class InstanceMetricsStore {
 public:
  using Lock = std::unique_lock<std::mutex>;
  // The instance ids that have a configuration, for the maintenance step.
  using ConfiguredIds = std::function<std::vector<std::string>()>;

  explicit InstanceMetricsStore(utillogger::Log& log) : log_(log) {}
  InstanceMetricsStore(const InstanceMetricsStore&) = delete;
  InstanceMetricsStore& operator=(const InstanceMetricsStore&) = delete;

  // Takes APM_process_mutex until the Lock ends.
  Lock Acquire() { return Lock(APM_process_mutex); }
  // Takes APM_process_mutex only when it is free (lock.owns_lock() tells).
  Lock TryAcquire() { return Lock(APM_process_mutex, std::try_to_lock); }

  // The record of `id`, or null.
  InstanceMetrics* Find(const Lock& lock, std::string_view id);
  // The record of `id`, made with CreateInstanceMetrics when there is none.
  InstanceMetrics& FindOrCreate(const Lock& lock, std::string_view id);
  // Logs INFO "Creating instance metrics for [<12 chars>***]" and stores a
  // new empty record under `id` (replacing one that is there).
  InstanceMetrics& CreateInstanceMetrics(const Lock& lock, const std::string& id);
  // Empties the record of `id` (it must exist) and returns what it held:
  // the sets and maps move to the result; the record keeps State,
  // Last_send_time and Integrated_appkey_list. No deep copy.
  InstanceMetrics ClearInstanceMetrics(const Lock& lock, const std::string& id);
  // The ids that have a record.
  std::vector<std::string> InstanceIds(const Lock& lock) const;

  // Maintenance after a send cycle, under the lock: removes the records of
  // instances without configuration (INFO "Deleting instance metrics for
  // [<12 chars>***]" each) and creates one for every configured instance
  // that has none.
  void UpdateInstanceStateInInstanceMetricsMap(const ConfiguredIds& configured_ids);

  // Instances that passed the gate since the send cycle last cleared it.
  utildatatype::Set<std::string>& ApplicationCommunicationStatus() { return Application_communication_status_map; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  utillogger::Log& log_;
  std::mutex APM_process_mutex;
  std::unordered_map<std::string, InstanceMetrics, Hash, std::equal_to<>> Instance_metrics_map;
  utildatatype::Set<std::string> Application_communication_status_map;
};

}  // namespace apmprocessor
