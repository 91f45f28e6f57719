/*
 * Turns the spans of one transaction into calls per component key, summed in the record, and into
 * success and fail counts per component name, returned to the caller. Spans are handled in order,
 * because a span that carries a host updates the detail that later external spans without one fall
 * back on.
 */
#include "internal/apm/metrics/component/component.h"

namespace component {

namespace {

bool Failed(const SpanComponentData& s) { return s.Is_fault == 1 || s.Is_error == 1; }

void Count(utiljson::Map<std::string, int64_t>& counts, const std::string& name) {
  auto it = counts.find(name);
  if (it == counts.end()) {
    counts.emplace(name, 1);
  } else {
    ++it->second;
  }
}

}  // namespace

ComponentCount ComponentMetrics::UpdateComponentMetrics(const ComponentData& c) {
  ComponentCount count;
  ComponentMetricKey key;
  for (const SpanComponentData& s : c.Span_component_data) {
    const bool failed = Failed(s);
    const std::string& name = s.Component_name;
    // Internal spans are remembered too, and an empty host never overwrites a known one.
    if (!s.Componentinfo_host.empty()) {
      Last_known_detail_map[name] = LastKnownComponentDetail{s.Host_type, s.Componentinfo_host, s.Componentinfo_port};
    }
    // The key object is reused for all spans, so every field is reset before it is filled.
    key.Componentname = name;
    key.Hostname.clear();
    key.Ip.clear();
    key.Port = 0;
    key.Isexternal = 0;
    if (s.Is_external == 1) {
      ComponentStatus& status = count.External_component_map;
      Count(failed ? status.Fail_map : status.Success_map, name);
      int64_t host_type = s.Host_type;
      const std::string* host = &s.Componentinfo_host;
      int64_t port = s.Componentinfo_port;
      // Type, host and port are taken over together, so the span's own port is dropped when a
      // detail is known.
      if (host->empty() && name != "http") {
        auto known = Last_known_detail_map.find(name);
        if (known != Last_known_detail_map.end()) {
          host_type = known->second.Host_type;
          host = &known->second.Host;
          port = known->second.Port;
        }
      }
      if (!host->empty()) (host_type == kHostTypeIp ? key.Ip : key.Hostname) = *host;
      key.Port = port;
      key.Isexternal = 1;
    } else {
      ComponentStatus& status = count.Internal_component_map;
      Count(failed ? status.Fail_map : status.Success_map, name);
    }
    ComponentMetricValue& value = Overall_component_map[key];
    ++value.Componentcount;
    value.Responsetime += s.Exclusive_time;
    if (failed) ++value.Errorcount;
  }
  return count;
}

}  // namespace component
