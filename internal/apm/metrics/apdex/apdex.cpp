/*
 * Folds one transaction at a time into the running figures of its name. UpdateApdexMetrics first
 * counts the transaction, then lets the interval decide whether to go on. A tracked one is either
 * added to the error figures or rated against the threshold and added to the sums and extremes.
 * The threshold passes through ThresholdMillis and FourTimes, which saturate instead of
 * overflowing.
 */
#include "internal/apm/metrics/apdex/apdex.h"

#include <cmath>

#include "internal/apm/inputdata/transactiondata/normalise.h"

namespace apdex {

namespace {

// 4 x t without leaving the int64 range.
int64_t FourTimes(int64_t t) {
  // The constants serve here as the ends of the int64 range: kNoMinimum is the largest value,
  // kNoMaximum the smallest. Testing against a quarter of each keeps the product below from
  // overflowing.
  if (t > kNoMinimum / 4) return kNoMinimum;
  if (t < kNoMaximum / 4) return kNoMaximum;
  return 4 * t;
}

}  // namespace

int64_t ThresholdMillis(double seconds) {
  // A NaN passes through trunc and has to be caught before the range checks, as each comparison
  // with it is false and the cast would be undefined.
  const double ms = std::trunc(seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  // 2^63 is the first double beyond int64; -2^63 is the smallest int64 itself.
  if (ms >= 9223372036854775808.0) return kNoMinimum;
  if (ms < -9223372036854775808.0) return kNoMaximum;
  return static_cast<int64_t>(ms);
}

bool ApdexMetrics::UpdateApdexMetrics(const ApdexData& d) {
  if (d.Transaction_tracking_request_interval == 0) {
    throw transactiondata::FailedRecord("transaction tracking request interval is 0");
  }
  // n is the count before this transaction, so the first one has n = 0 and is tracked with any
  // nonzero interval.
  const int64_t n = Total_transaction_count++;
  if (n % d.Transaction_tracking_request_interval != 0) return false;

  if (d.Response_code != 200) ++Http_code[d.Response_code];
  if (d.Error_transaction) {
    ++Error_transaction_count;
    Error_responsetime += d.Transaction_duration;
  } else {
    ++Transaction_count;
    const int64_t t = ThresholdMillis(d.Apdex_threshold);
    if (d.Transaction_duration <= t) {
      ++Satisfied;
    } else if (d.Transaction_duration <= FourTimes(t)) {
      ++Tolerating;
    } else {
      ++Frustrated;
    }
    // The total was already raised above, so the divisor is at least 1.
    Apdex_score = (static_cast<double>(Satisfied) + 0.5 * static_cast<double>(Tolerating)) /
                  static_cast<double>(Total_transaction_count);

    Total_responsetime += d.Transaction_duration;
    if (d.Transaction_duration > Maximum_responsetime) Maximum_responsetime = d.Transaction_duration;
    if (d.Transaction_duration < Minimum_responsetime) Minimum_responsetime = d.Transaction_duration;

    if (d.Bytes_in > 0) {
      ++Total_bytesin_count;
      Total_bytesin += d.Bytes_in;
    }
    if (d.Bytes_in > Maximum_bytesin) Maximum_bytesin = d.Bytes_in;
    if (d.Bytes_in < Minimum_bytesin) Minimum_bytesin = d.Bytes_in;

    if (d.Bytes_out > 0) {
      ++Total_bytesout_count;
      Total_bytesout += d.Bytes_out;
    }
    if (d.Bytes_out > Maximum_bytesout) Maximum_bytesout = d.Bytes_out;
    if (d.Bytes_out < Minimum_bytesout) Minimum_bytesout = d.Bytes_out;

    Total_cputime += d.Cpu_time;
  }
  // Reached by tracked errors as well as successes, unlike the sums and extremes.
  for (const auto& [log_name, count] : d.Log_metrics) Log_metrics[log_name] += count;
  return true;
}

}  // namespace apdex
