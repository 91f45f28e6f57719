/*
 * Goes over a transaction's spans once to record unseen exception classes, and a second time to
 * copy its exceptions when there was one.
 */
#include "internal/apm/metrics/exceptions/exceptions.h"

namespace exceptions {

void ExceptionMetrics::UpdateExceptionMetrics(const ExceptionData& d) {
  bool new_class = false;
  for (const SpanExceptionData& span : d.Span_exception_data) {
    for (const ExceptionInfo& info : span.Exception_list) {
      if (Exception_class_list->Exists(info.Exception_class)) continue;
      Exception_class_list->Insert(info.Exception_class);
      new_class = true;
    }
  }
  if (!new_class) return;
  // Built after the first pass because a new class in the last span also keeps the earlier spans'
  // exceptions.
  utiljson::List<ExceptionInfo> all;
  for (const SpanExceptionData& span : d.Span_exception_data) {
    all.insert(all.end(), span.Exception_list.begin(), span.Exception_list.end());
  }
  Transaction_exceptions_map[d.Trace_id] = ExceptionMetricValue{std::move(all)};
  Trace_id_list->Insert(d.Trace_id);
}

}  // namespace exceptions
