/*
 * Forms a JSON array of the previous send time, the given time and a list with one [summary, call
 * tree] entry per kept trace. FormArhTraceJson first collects the names that have a trace, then
 * sorts them and writes their entries, joining each trace with the exceptions, errors and
 * components stored under the same name and trace id. It works with pointers into the snapshot
 * throughout, so the snapshot must not change while the body is formed. Without a kept trace the
 * result is an error, not an empty list.
 */
#include "internal/apm/communication/request/arhtrace.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/apm/trace/tracetree/tracetree.h"
#include "pkg/utiljson/json.h"

namespace request {

namespace {

// The per-trace-id maps of one name; null when the name has no record.
struct NameMaps {
  const std::unordered_map<std::string, exceptions::ExceptionMetricValue>* exceptions = nullptr;
  const std::unordered_map<std::string, errors::ErrorMetricValue>* errors = nullptr;
  const std::unordered_map<std::string, component::ComponentCount>* components = nullptr;
};

// Accepts a null map, so callers need not check whether the name had a record. The return type
// only names an expression on the map and does not evaluate it, so null does no harm there.
template <class Map>
auto Lookup(const Map* map, const std::string& key) -> decltype(&map->begin()->second) {
  if (map == nullptr) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

// Members are written by hand in ascending byte order, which puts "http_query_str" before
// "httpcode" since '_' sorts before 'c'. A new member has to go in at its sorted place, and the
// optional ones are skipped without disturbing the rest.
void WriteSummary(utiljson::Writer& w, const tracetree::TracetreeMetricValue& v, const NameMaps& maps) {
  const bool http_input = !v.Http_input_params.empty();
  // HTTP parameters win when both kinds are filled, so a summary has at most one of the two input
  // members.
  const bool bckgrnd_input = !http_input && !v.Bckgrnd_input_params.empty();
  const exceptions::ExceptionMetricValue* loginfo = Lookup(maps.exceptions, v.Trace_id);
  const errors::ErrorMetricValue* err = Lookup(maps.errors, v.Trace_id);
  const component::ComponentCount* components = Lookup(maps.components, v.Trace_id);
  w.BeginObject();
  if (bckgrnd_input) w.Key("bckgrnd_input_params").Value(v.Bckgrnd_input_params);
  w.Key("cputime").Int(v.Cpu_time);
  w.Key("custom_params").Value(v.Custom_params);
  w.Key("dt_count").Int(v.Distributedtrace_count);
  if (err != nullptr) w.Key("err_st").Value(err->Stacktrace);
  w.Key("exact_url").String(v.Exact_url);
  if (components != nullptr) w.Key("ext_components").Value(components->External_component_map);
  w.Key("hbytes").Int(v.Bytes_out);
  w.Key("hbytesin").Int(v.Bytes_in);
  w.Key("http_headers").Value(v.Request_headers);
  if (http_input) w.Key("http_input_params").Value(v.Http_input_params);
  w.Key("http_method_name").String(v.Request_method);
  w.Key("http_query_str").String(v.Query_string);
  w.Key("httpcode").Int(v.Response_code);
  // Comes from the same record as "ext_components", so the two members appear together or not at
  // all.
  if (components != nullptr) w.Key("int_components").Value(components->Internal_component_map);
  if (loginfo != nullptr) w.Key("loginfo").Value(loginfo->Exceptions_list);
  w.Key("memalloc").Int(v.Memory_usage);
  w.Key("method_count").Int(v.Method_count);
  w.Key("r_time").Int(v.Transaction_duration);
  w.Key("s_time").Int(v.Start_time);
  w.Key("t_name").String(v.Request_url);
  w.Key("thread_id").Int(v.Thread_id);
  w.Key("trace_id").String(v.Trace_id);
  w.EndObject();
}

void WriteEntry(utiljson::Writer& w, const tracetree::TracetreeMetricValue& v, const NameMaps& maps) {
  w.BeginList();
  WriteSummary(w, v, maps);
  tracetree::WriteTraceTree(w, v.Transaction_trace);
  w.EndList();
}

// A guess at the bytes one entry takes: its summary and about as much per
// node as a node with a query and a stack frame takes.
std::size_t Room(const tracetree::TracetreeMetricValue& v) { return 1024 + 256 * v.Transaction_trace.Nodes.size(); }

// Unlike a subscript, this works on a const map and adds nothing for an absent name.
template <class Map>
const typename Map::mapped_type* Find(const Map& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

utilerror::Result<std::string> FormArhTraceJson(int64_t now_ms, const instancemetrics::InstanceMetrics& snapshot) {
  // The names with a kept trace, in ascending byte order, and room for the
  // body in one piece.
  std::vector<std::pair<const std::string*, const tracetree::TracetreeMetrics*>> named;
  // Only a reservation, so a low estimate costs a reallocation and nothing else. A trace of ten
  // nodes adds 1024 + 2560 = 3584 bytes.
  std::size_t room = 64;
  snapshot.Transaction_name_list->ForEach([&](const std::string& name) {
    const tracetree::TracetreeMetrics* traces = Find(snapshot.Tracetree_metrics_map, name);
    if (traces == nullptr) return;
    // The slowest trace is held outside the list and counts as present only with a trace id; it
    // alone is enough to keep the name.
    const bool slow = !traces->Transaction_trace_highresponse.Trace_id.empty();
    if (traces->Transaction_trace_list.empty() && !slow) return;
    // Stores the address of the name, so ForEach has to pass strings that outlive this loop.
    named.emplace_back(&name, traces);
    for (const tracetree::TracetreeMetricValue& v : traces->Transaction_trace_list) room += Room(v);
    if (slow) room += Room(traces->Transaction_trace_highresponse);
  });
  if (named.empty()) return utilerror::Error(std::string(kNoTraceDataError));
  // Compares the names themselves; comparing the pointers would order them by address.
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::string body;
  body.reserve(room);
  utiljson::Writer w(body);
  w.BeginList().Int(snapshot.Last_send_time).Int(now_ms).BeginList();
  for (const auto& [name_pointer, traces] : named) {
    const std::string& name = *name_pointer;
    const bool slow = !traces->Transaction_trace_highresponse.Trace_id.empty();
    // Fresh for each name, so a name without records does not inherit the maps of the one before.
    NameMaps maps;
    if (const auto* e = Find(snapshot.Exception_metrics_map, name)) maps.exceptions = &e->Transaction_exceptions_map;
    if (const auto* e = Find(snapshot.Error_metrics_map, name)) maps.errors = &e->Transaction_errors_map;
    if (const auto* c = Find(snapshot.Component_metrics_map, name)) maps.components = &c->Transaction_component_map;
    for (const tracetree::TracetreeMetricValue& v : traces->Transaction_trace_list) WriteEntry(w, v, maps);
    // Follows the listed traces of its name, under the same test that reserved its room above.
    if (slow) WriteEntry(w, traces->Transaction_trace_highresponse, maps);
  }
  w.EndList().EndList();
  // Looked at once, after the last write, so a body with a failed value is dropped rather than
  // returned.
  if (w.error()) return w.error();
  return body;
}

}  // namespace request
