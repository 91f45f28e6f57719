/*
 * Turns one transaction's normalised records into an exception sample and an error sample and
 * feeds both into the instance's metrics. Process builds each sample with an Init function and
 * hands it straight to the record stored under the transaction's Request_url. The builders copy
 * and leave their inputs unchanged, so the trace stages that run later still find the spans
 * intact.
 */
#include "cmd/service/apmprocessor/errormetrics.h"

namespace apmprocessor {

exceptions::SpanExceptionData InitSpanExceptionData(const transactiondata::SpanInfo& span) {
  exceptions::SpanExceptionData d;
  // Einfo must point to a list here, even for a span without exceptions; an empty list gives an
  // empty result.
  for (const transactiondata::EInfo& e : *span.Einfo) {
    exceptions::ExceptionInfo& info = d.Exception_list.emplace_back();
    info.Exception_class = e.Exception_class;
    info.Level = e.Level;
    info.Time = e.Time;
    info.Message = e.Message;
    // Copied once per entry, so three entries hold three copies of the same trace.
    info.Stacktrace = *span.Stacktrace;
  }
  return d;
}

exceptions::ExceptionData InitExceptionData(const transactiondata::TransactionInfo& transaction,
                                            const transactiondata::MethodInfo& method) {
  exceptions::ExceptionData d;
  d.Trace_id = transaction.Trace_id;
  d.Span_exception_data.reserve(method.Span_info.size());
  for (const transactiondata::SpanInfo& span : method.Span_info) d.Span_exception_data.push_back(InitSpanExceptionData(span));
  return d;
}

errors::ErrorData InitErrorData(const transactiondata::TransactionInfo& transaction,
                                const transactiondata::MethodInfo& method) {
  errors::ErrorData d;
  d.Error_transaction = transaction.Error_transaction;
  d.Response_code = transaction.Response_code;
  d.Trace_id = transaction.Trace_id;
  // The emptiness check has to come before front(), which is undefined on an empty container.
  if (d.Error_transaction && !method.Span_info.empty()) d.Stacktrace = *method.Span_info.front().Stacktrace;
  return d;
}

void ErrorMetrics::Process(const TransactionRecords& records, InstanceMetrics& metrics) {
  if (!records.settings.Capture_all_traces) {
    const std::string& name = records.transaction.Request_url;
    metrics.Exception_metrics_map[name].UpdateExceptionMetrics(InitExceptionData(records.transaction, records.method));
    metrics.Error_metrics_map[name].UpdateErrorMetrics(InitErrorData(records.transaction, records.method));
  }
  log_.LogMessage(utillogger::DEBUG, "Processed Metricsdata");
}

}  // namespace apmprocessor
