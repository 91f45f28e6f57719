/*
 * Keeps one metrics record per instance id in a hash map and brings the set of records in line
 * with the configuration. The Lock parameters are not examined at run time; they only make the
 * caller show a lock. References handed out stay valid while other ids are added, because an
 * unordered_map does not move its elements when it grows, but they end once maintenance erases
 * their record.
 */
#include "cmd/service/apmprocessor/instance_metrics_store.h"

#include <unordered_set>
#include <utility>

namespace apmprocessor {

InstanceMetrics* InstanceMetricsStore::Find(const Lock& /*lock*/, std::string_view id) {
  auto it = Instance_metrics_map.find(id);
  return it == Instance_metrics_map.end() ? nullptr : &it->second;
}

InstanceMetrics& InstanceMetricsStore::FindOrCreate(const Lock& lock, std::string_view id) {
  if (InstanceMetrics* record = Find(lock, id)) return *record;
  return CreateInstanceMetrics(lock, std::string(id));
}

InstanceMetrics& InstanceMetricsStore::CreateInstanceMetrics(const Lock& /*lock*/, const std::string& id) {
  log_.LogMessage(utillogger::INFO, "Creating instance metrics for [%.*s***]", kShownInstanceIdChars, id);
  InstanceMetrics& record = Instance_metrics_map[id];
  // Resets a record that was already there, which operator[] alone would return unchanged.
  record = InstanceMetrics();
  return record;
}

InstanceMetrics InstanceMetricsStore::ClearInstanceMetrics(const Lock& /*lock*/, const std::string& id) {
  // at() throws std::out_of_range for an unknown id instead of adding a record.
  return Instance_metrics_map.at(id).TakeCollected();
}

std::vector<std::string> InstanceMetricsStore::InstanceIds(const Lock& /*lock*/) const {
  std::vector<std::string> ids;
  ids.reserve(Instance_metrics_map.size());
  for (const auto& [id, record] : Instance_metrics_map) ids.push_back(id);
  return ids;
}

void InstanceMetricsStore::UpdateInstanceStateInInstanceMetricsMap(const ConfiguredIds& configured_ids) {
  Lock lock = Acquire();
  const std::vector<std::string> listed = configured_ids();
  // The views point into `listed`, which must stay alive and unchanged while this set is used.
  const std::unordered_set<std::string_view> configured(listed.begin(), listed.end());
  for (auto it = Instance_metrics_map.begin(); it != Instance_metrics_map.end();) {
    if (configured.count(it->first) == 0) {
      log_.LogMessage(utillogger::INFO, "Deleting instance metrics for [%.*s***]", kShownInstanceIdChars, it->first);
      it = Instance_metrics_map.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& id : listed) {
    // An id listed twice still gets one record, since the second pass finds the first.
    if (Find(lock, id) == nullptr) CreateInstanceMetrics(lock, id);
  }
}

}  // namespace apmprocessor
