#include "internal/apm/metrics/errors/errors.h"

namespace errors {

void ErrorMetrics::UpdateErrorMetrics(const ErrorData& d) {
  if (!d.Error_transaction || Error_list->Exists(d.Response_code)) return;
  Error_list->Insert(d.Response_code);
  if (d.Stacktrace.empty()) return;  // the code counts as seen all the same
  Transaction_errors_map[d.Trace_id] = ErrorMetricValue{d.Stacktrace};
  Trace_id_list->Insert(d.Trace_id);
}

}  // namespace errors
