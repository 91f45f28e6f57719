/*
 * Numbers each transaction of a name, lets only those picked by the interval through, and adds
 * their time to either the error or the non-error figures.
 */
#include "internal/apm/metrics/bckgrnd/bckgrnd.h"

#include "internal/apm/inputdata/transactiondata/normalise.h"

namespace bckgrnd {

bool BckgrndMetrics::UpdateBckgrndMetrics(const BckgrndData& d) {
  // This must come before the modulo below, since an integer remainder by zero is undefined.
  if (d.Bgtransaction_tracking_request_interval == 0) {
    throw transactiondata::FailedRecord("background transaction tracking request interval is 0");
  }
  // The count before the increment is used, so the first transaction is number 0 and is tracked.
  const int64_t n = Total_transaction_count++;
  if (n % d.Bgtransaction_tracking_request_interval != 0) return false;

  if (d.Error_transaction) {
    ++Error_transaction_count;
    Error_responsetime += d.Transaction_duration;
  } else {
    ++Transaction_count;
    Total_responsetime += d.Transaction_duration;
    if (d.Transaction_duration > Maximum_responsetime) Maximum_responsetime = d.Transaction_duration;
    if (d.Transaction_duration < Minimum_responsetime) Minimum_responsetime = d.Transaction_duration;
    Total_cputime += d.Cpu_time;
  }
  for (const auto& [log_name, count] : d.Log_metrics) Log_metrics[log_name] += count;
  return true;
}

}  // namespace bckgrnd
