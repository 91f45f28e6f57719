/*
 * Stores the trace of a transaction in one of two forms, chosen by Capture_all_traces. With it
 * off, ProcessInstanceTrace offers the transaction to the call-tree selection and then keeps the
 * component counts in step with the traces held. With it on, TraceSpans turns the spans into span
 * records filed under the trace id. Both functions test the same setting in opposite ways, so the
 * pipeline can call them one after the other and one of them does the work.
 */
#include "cmd/service/apmprocessor/tracemanager.h"

#include "internal/apm/trace/tracespans/tracespans.h"
#include "internal/apm/trace/tracetree/tracetree.h"

namespace apmprocessor {

namespace {

// Looks up the trace-id set of a name, or gives nullptr when the name has no record. It uses find,
// not indexing, so asking does not create an empty exception or error record. The pointer is
// borrowed from the map's record and must not outlive it.
template <class Map>
const tracetree::TraceIdSet* TraceIds(const Map& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second.Trace_id_list.get();
}

}  // namespace

void ProcessInstanceTrace(const TransactionRecords& records, InstanceMetrics& metrics, utillogger::Log& log,
                          ComponentMetrics* components) {
  log.LogMessage(utillogger::DEBUG, "Processing Tracedata");
  if (!records.settings.Capture_all_traces) {
    const std::string& name = records.transaction.Request_url;
    const response::ConfigInfo& settings = records.settings;
    tracetree::TracetreeData data;
    data.Transaction_trace_enabled = settings.Transaction_trace_enabled;
    data.Bgtransaction_trace_enabled = settings.Bgtransaction_trace_enabled;
    data.Transaction_trace_threshold = settings.Transaction_trace_threshold;
    data.Bgtransaction_trace_threshold = settings.Bgtransaction_trace_threshold;
    data.Exception_traceid_list = TraceIds(metrics.Exception_metrics_map, name);
    data.Error_traceid_list = TraceIds(metrics.Error_metrics_map, name);
    data.Transaction_info = &records.transaction;
    data.Method_info = &records.method;
    const std::string& trace_id = records.transaction.Trace_id;  // stays with the record
    tracetree::TraceOutcome outcome = tracetree::ProcessTracetreeMetrics(metrics.Tracetree_metrics_map[name], data);
    if (outcome.error) {
      // A transaction without spans is ordinary, so it is logged at DEBUG; other errors are worth
      // a WARNING.
      const bool no_spans = outcome.error.Message() == tracetree::kNoSpansError;
      log.LogMessage(no_spans ? utillogger::DEBUG : utillogger::WARNING, "Trace of transaction [%s] not kept [%v]",
                     name, outcome.error);
    }
    std::optional<component::ComponentCount> count;
    // Asked for before outcome.kept is looked at, so the counts are also requested for a trace
    // that was not kept.
    if (components != nullptr) count = components->TakeComponentCount(trace_id);
    // A name without a component record gets none here; its counts are then discarded.
    auto record = metrics.Component_metrics_map.find(name);
    if (record != metrics.Component_metrics_map.end()) {
      auto& counts = record->second.Transaction_component_map;
      // The erase has to come before the store. If the displaced trace had the same id as the new
      // one, the reverse order would delete the counts just stored.
      if (outcome.displaced_trace_id) counts.erase(*outcome.displaced_trace_id);
      if (outcome.kept && count) counts[trace_id] = std::move(*count);
    }
  }
  log.LogMessage(utillogger::DEBUG, "Processed Tracedata");
}

void ProcessInstanceTraceSpans(const TransactionRecords& records, InstanceMetrics& metrics,
                               std::string_view product_info, std::string_view service_version) {
  tracespans::TracespanData data{product_info, service_version, &records.application, &records.transaction,
                                 &records.method};
  tracespans::TracespanMetrics trace;
  tracespans::ProcessTracespanMetrics(trace, data);
  // Leaving early keeps a list stored before under this trace id; going on would replace it with
  // an empty one.
  if (trace.Spans.empty()) return;
  metrics.Tracespan_metrics_map.insert_or_assign(records.transaction.Trace_id, std::move(trace));
}

void TraceSpans::Process(const TransactionRecords& records, InstanceMetrics& metrics) {
  if (!records.settings.Capture_all_traces) return;
  // Calling an empty std::function throws, hence the test before the call.
  const std::string product_info = identity_.product_info ? identity_.product_info() : std::string();
  ProcessInstanceTraceSpans(records, metrics, product_info, identity_.service_version);
}

}  // namespace apmprocessor
