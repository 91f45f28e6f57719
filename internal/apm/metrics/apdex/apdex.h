// ApdexMetrics: the apdex and response-time figures of one web transaction
// name over one polling interval. ApdexData: what one transaction adds.
//
// A default-constructed record is the initial value of a new name: every
// counter and sum 0, the minimums at the largest int64 and the maximums at
// the smallest int64 (no value yet), new empty maps.
//
// Durations are milliseconds, byte counts bytes, CPU time in the agent's
// unit; the apdex threshold is in seconds.
//
//   apdex::ApdexMetrics& m = map[name];                  // a new name starts at the defaults
//   bool tracked = m.UpdateApdexMetrics(data);           // false: the interval skipped it
//
// Tracking: the n-th transaction of a name (counting from 0 since the record
// was made) is aggregated when n modulo the tracking interval is 0; every
// transaction is counted in Total_transaction_count. An interval of 0 throws
// transactiondata::FailedRecord before the record is changed; a negative
// interval -N tracks like N.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

namespace apdex {

inline constexpr int64_t kNoMinimum = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kNoMaximum = std::numeric_limits<int64_t>::min();

// Status code to count; log name (warning, fatal, exception class) to count.
using CodeCounts = std::unordered_map<int64_t, int64_t>;
using LogCounts = std::unordered_map<std::string, int64_t>;

// One transaction's contribution.
struct ApdexData {
  int64_t Response_code = 0;
  int64_t Transaction_tracking_request_interval = 0;
  bool Error_transaction = false;
  int64_t Transaction_duration = 0;
  int64_t Bytes_in = 0;
  int64_t Bytes_out = 0;
  int64_t Cpu_time = 0;
  double Apdex_threshold = 0;  // seconds
  LogCounts Log_metrics;
};

struct ApdexMetrics {
  int64_t Satisfied = 0;                // tracked, non-error, duration <= threshold
  int64_t Tolerating = 0;               // ... above it and <= 4 x threshold
  int64_t Frustrated = 0;               // ... above 4 x threshold
  int64_t Transaction_count = 0;        // tracked, non-error
  int64_t Total_transaction_count = 0;  // every transaction of the name, tracked or not
  int64_t Error_transaction_count = 0;  // tracked errors
  int64_t Total_bytesin_count = 0;      // tracked, non-error with bytes in > 0
  int64_t Total_bytesout_count = 0;     // tracked, non-error with bytes out > 0
  int64_t Total_responsetime = 0;
  int64_t Minimum_responsetime = kNoMinimum;
  int64_t Maximum_responsetime = kNoMaximum;
  int64_t Error_responsetime = 0;
  int64_t Total_bytesin = 0;
  int64_t Minimum_bytesin = kNoMinimum;  // zero included
  int64_t Maximum_bytesin = kNoMaximum;
  int64_t Total_bytesout = 0;
  int64_t Minimum_bytesout = kNoMinimum;
  int64_t Maximum_bytesout = kNoMaximum;
  int64_t Total_cputime = 0;
  double Apdex_score = 0;  // after the last tracked, non-error transaction
  CodeCounts Http_code;    // codes other than 200 of tracked transactions
  LogCounts Log_metrics;   // over all tracked transactions

  // Adds one transaction; true when it was tracked.
  bool UpdateApdexMetrics(const ApdexData& d);
};

// A threshold in seconds as whole milliseconds: 1000 times it, truncated
// toward zero (0.5 gives 500, 1.005 gives 1004 as the product is
// 1004.99...). Beyond the int64 range it saturates at the nearer end; NaN
// gives 0.
int64_t ThresholdMillis(double seconds);

}  // namespace apdex
