// ComponentMetrics: the components that the spans of one transaction name
// used over one polling interval (databases, caches, remote services,
// in-process components), with call counts, summed exclusive time and error
// counts, and per transaction (trace id) which components succeeded and
// which failed. ComponentData / SpanComponentData: what one transaction adds.
//
// Default-constructed records are the initial values: counts 0, maps empty.
// Times are milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/utiljson/json.h"

namespace component {

// Host types of a span's host information.
inline constexpr int64_t kHostTypeName = 1;
inline constexpr int64_t kHostTypeIp = 2;

// A component, and for external ones the host and port it was reached at.
// Equal when all five members are equal.
struct ComponentMetricKey {
  std::string Componentname;
  std::string Hostname;
  std::string Ip;
  int64_t Port = 0;
  int64_t Isexternal = 0;  // 1: external component

  bool operator==(const ComponentMetricKey&) const = default;
};

struct ComponentMetricKeyHash {
  std::size_t operator()(const ComponentMetricKey& k) const {
    std::hash<std::string> text;
    std::size_t h = text(k.Componentname);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(text(k.Hostname));
    mix(text(k.Ip));
    mix(std::hash<int64_t>()(k.Port));
    mix(std::hash<int64_t>()(k.Isexternal));
    return h;
  }
};

struct ComponentMetricValue {
  int64_t Componentcount = 0;  // spans
  int64_t Responsetime = 0;    // summed exclusive time
  int64_t Errorcount = 0;      // failed spans
};

// The host information last seen for a component name.
struct LastKnownComponentDetail {
  int64_t Host_type = 0;  // kHostTypeName or kHostTypeIp
  std::string Host;
  int64_t Port = 0;
};

// Component name to the number of spans that did not fail / failed.
// Both maps start created (written as {} while empty).
struct ComponentStatus {
  utiljson::Map<std::string, int64_t> Success_map = utiljson::Map<std::string, int64_t>::Empty();
  utiljson::Map<std::string, int64_t> Fail_map = utiljson::Map<std::string, int64_t>::Empty();

  static constexpr auto JsonFields() {
    using T = ComponentStatus;
    return utiljson::Fields(utiljson::Field("success", &T::Success_map), utiljson::Field("fail", &T::Fail_map));
  }
};

// One transaction's internal and external component calls.
struct ComponentCount {
  ComponentStatus Internal_component_map;
  ComponentStatus External_component_map;
};

using OverallComponentMap = std::unordered_map<ComponentMetricKey, ComponentMetricValue, ComponentMetricKeyHash>;

struct ComponentData;

struct ComponentMetrics {
  OverallComponentMap Overall_component_map;
  std::unordered_map<std::string, LastKnownComponentDetail> Last_known_detail_map;  // by component name
  std::unordered_map<std::string, ComponentCount> Transaction_component_map;        // by trace id

  // Counts every span of `c` (a failed span has "if" or "ie" exactly 1)
  // under its component key: an external span without host information
  // takes the last host seen for its component name (not for "http"); an
  // internal key has no host and port 0. Returns the transaction's counts
  // per component name; storing them under the trace id in
  // Transaction_component_map is left to the caller, which keeps them only
  // for transactions whose trace it keeps.
  ComponentCount UpdateComponentMetrics(const ComponentData& c);
};

// One span's contribution.
struct SpanComponentData {
  int64_t Host_type = 0;
  int64_t Is_fault = 0;
  int64_t Is_error = 0;
  int64_t Is_external = 0;
  int64_t Componentinfo_port = 0;
  int64_t Exclusive_time = 0;
  std::string Component_name;
  std::string Componentinfo_host;
};

// One transaction's contribution: its spans in span order.
struct ComponentData {
  std::string Trace_id;
  std::vector<SpanComponentData> Span_component_data;
};

}  // namespace component
