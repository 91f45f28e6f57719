// InstanceMetrics: everything collected for one application instance between
// two sends to the collector. Members in this order: the send state and the
// time of the last send, three sets of names and keys, ten maps keyed by the
// final transaction name (trace id for the trace spans).
//
// The record is move-only: a copy would duplicate every map. The send cycle
// takes what was collected with TakeCollected, which moves the containers out
// in constant time and leaves new empty ones, so nothing is deep-copied while
// the processing lock is held. The three sets are shared pointers:
// Integrated_appkey_list is shared between the record and what was taken.
//
// Not synchronised: the owner's lock guards a record and all it reaches (the
// sets also carry their own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "internal/apm/metrics/apdex/apdex.h"
#include "internal/apm/metrics/appparameters/appparameters.h"
#include "internal/apm/metrics/bckgrnd/bckgrnd.h"
#include "internal/apm/metrics/component/component.h"
#include "internal/apm/metrics/database/database.h"
#include "internal/apm/metrics/errors/errors.h"
#include "internal/apm/metrics/exceptions/exceptions.h"
#include "internal/apm/trace/tracespans/tracespans.h"
#include "internal/apm/trace/tracetree/tracetree.h"
#include "pkg/utildatatype/set.h"

namespace instancemetrics {

// Send states.
inline constexpr int64_t kStateCreated = 0;
inline constexpr int64_t kStateInactiveReported = 810;
inline constexpr int64_t kStateSent = 811;

using NameSet = utildatatype::Set<std::string>;
template <class V>
using NameMap = std::unordered_map<std::string, V>;

struct InstanceMetrics {
  int64_t State = kStateCreated;
  int64_t Last_send_time = 0;  // milliseconds since the Unix epoch; 0 until the first send
  std::shared_ptr<NameSet> Transaction_name_list = std::make_shared<NameSet>();
  std::shared_ptr<NameSet> Rum_appkey_list = std::make_shared<NameSet>();
  std::shared_ptr<NameSet> Integrated_appkey_list = std::make_shared<NameSet>();  // never cleared
  NameMap<tracespans::TracespanMetrics> Tracespan_metrics_map;
  NameMap<apdex::ApdexMetrics> Apdex_metrics_map;
  NameMap<bckgrnd::BckgrndMetrics> Bckgrnd_metrics_map;
  NameMap<component::ComponentMetrics> Component_metrics_map;
  NameMap<database::DatabaseMetrics> Database_metrics_map;
  NameMap<errors::ErrorMetrics> Error_metrics_map;
  NameMap<exceptions::ExceptionMetrics> Exception_metrics_map;
  NameMap<tracetree::TracetreeMetrics> Tracetree_metrics_map;
  appparameters::SumMetrics Appparametersum_metrics;
  appparameters::AverageMetrics Appparameteraverage_metrics;

  InstanceMetrics() = default;
  InstanceMetrics(InstanceMetrics&&) = default;
  InstanceMetrics& operator=(InstanceMetrics&&) = default;
  InstanceMetrics(const InstanceMetrics&) = delete;
  InstanceMetrics& operator=(const InstanceMetrics&) = delete;

  // What was collected since the last call: a record holding this record's
  // state, time, name and key sets and maps, while this record keeps its
  // state, time and Integrated_appkey_list (shared with the result) and gets
  // new empty sets and maps. Constant time whatever the record holds.
  InstanceMetrics TakeCollected();
};

inline InstanceMetrics InstanceMetrics::TakeCollected() {
  InstanceMetrics taken;  // new empty sets and maps
  taken.State = State;
  taken.Last_send_time = Last_send_time;
  taken.Integrated_appkey_list = Integrated_appkey_list;
  std::swap(taken.Transaction_name_list, Transaction_name_list);
  std::swap(taken.Rum_appkey_list, Rum_appkey_list);
  taken.Tracespan_metrics_map.swap(Tracespan_metrics_map);
  taken.Apdex_metrics_map.swap(Apdex_metrics_map);
  taken.Bckgrnd_metrics_map.swap(Bckgrnd_metrics_map);
  taken.Component_metrics_map.swap(Component_metrics_map);
  taken.Database_metrics_map.swap(Database_metrics_map);
  taken.Error_metrics_map.swap(Error_metrics_map);
  taken.Exception_metrics_map.swap(Exception_metrics_map);
  taken.Tracetree_metrics_map.swap(Tracetree_metrics_map);
  taken.Appparametersum_metrics.swap(Appparametersum_metrics);
  taken.Appparameteraverage_metrics.swap(Appparameteraverage_metrics);
  return taken;
}

}  // namespace instancemetrics
