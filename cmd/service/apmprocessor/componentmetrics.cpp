/*
 * Copies a transaction's spans into the input forms of the component and database metrics and adds
 * them to the instance's records under the request URL. The component counts that come out of this
 * are held back, with the trace id, for one later take by the trace step. That pair is overwritten
 * by the next processed transaction, so the take must follow its own Process call before another
 * one runs.
 */
#include "cmd/service/apmprocessor/componentmetrics.h"

#include <utility>

namespace apmprocessor {

component::SpanComponentData InitSpanComponentData(const transactiondata::SpanInfo& span) {
  component::SpanComponentData d;
  d.Host_type = span.Hosttype;
  d.Is_fault = span.Isfault;
  d.Is_error = span.Iserror;
  d.Is_external = span.Isexternal;
  d.Componentinfo_port = span.Componentinfoport;
  d.Exclusive_time = span.Exclusivetime;
  d.Component_name = span.Component;
  // The host is dereferenced without a test, so it must be set even for a span that has none to
  // report; the same holds for the operation and table in InitSpanDatabaseData.
  d.Componentinfo_host = *span.Componentinfohost;
  return d;
}

component::ComponentData InitComponentData(const transactiondata::TransactionInfo& transaction,
                                           const transactiondata::MethodInfo& method) {
  component::ComponentData d;
  d.Trace_id = transaction.Trace_id;
  d.Span_component_data.reserve(method.Span_info.size());
  for (const transactiondata::SpanInfo& span : method.Span_info) d.Span_component_data.push_back(InitSpanComponentData(span));
  return d;
}

database::SpanDatabaseData InitSpanDatabaseData(const transactiondata::SpanInfo& span) {
  database::SpanDatabaseData d;
  d.Is_fault = span.Isfault;
  d.Is_error = span.Iserror;
  d.Exclusive_time = span.Exclusivetime;
  d.Database_operation = *span.Dboperation;
  d.Database_table = *span.Dbtable;
  return d;
}

database::DatabaseData InitDatabaseData(const transactiondata::MethodInfo& method) {
  database::DatabaseData d;
  d.Span_database_data.reserve(method.Span_info.size());
  for (const transactiondata::SpanInfo& span : method.Span_info) d.Span_database_data.push_back(InitSpanDatabaseData(span));
  return d;
}

void ComponentMetrics::Process(const TransactionRecords& records, InstanceMetrics& metrics) {
  const std::string& name = records.transaction.Request_url;
  component::ComponentData components = InitComponentData(records.transaction, records.method);
  const database::DatabaseData databases = InitDatabaseData(records.method);
  count_ = metrics.Component_metrics_map[name].UpdateComponentMetrics(components);
  // Moved out only after the update above has read the components.
  trace_id_ = std::move(components.Trace_id);
  metrics.Database_metrics_map[name].UpdateDatabaseMetrics(databases);
}

std::optional<component::ComponentCount> ComponentMetrics::TakeComponentCount(const std::string& trace_id) {
  // The id test keeps counts left by an earlier transaction from being stored under another trace.
  if (!count_ || trace_id != trace_id_) return std::nullopt;
  std::optional<component::ComponentCount> count = std::move(count_);
  // A moved-from optional still counts as filled; without the reset a second take would succeed.
  count_.reset();
  return count;
}

}  // namespace apmprocessor
