// BckgrndMetrics: the figures of one background transaction name over one
// polling interval. BckgrndData: what one transaction adds.
//
// A default-constructed record is the initial value of a new name: 0
// everywhere but the minimum (largest int64) and the maximum (smallest
// int64), a new empty log map. Durations are milliseconds.
//
//   bool tracked = map[name].UpdateBckgrndMetrics(data);  // false: the interval skipped it
//
// Tracking as for web transactions (apdex.h): every transaction counts in
// Total_transaction_count, the n-th is aggregated when n modulo the interval
// is 0; an interval of 0 throws transactiondata::FailedRecord before the
// record is changed.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

namespace bckgrnd {

inline constexpr int64_t kNoMinimum = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kNoMaximum = std::numeric_limits<int64_t>::min();

// Log name (warning, fatal, exception class) to count.
using LogCounts = std::unordered_map<std::string, int64_t>;

// One transaction's contribution.
struct BckgrndData {
  bool Error_transaction = false;
  int64_t Bgtransaction_tracking_request_interval = 0;
  int64_t Transaction_duration = 0;
  int64_t Cpu_time = 0;
  LogCounts Log_metrics;
};

struct BckgrndMetrics {
  int64_t Transaction_count = 0;        // tracked, non-error
  int64_t Total_transaction_count = 0;  // every transaction of the name, tracked or not
  int64_t Error_transaction_count = 0;  // tracked errors
  int64_t Total_responsetime = 0;
  int64_t Minimum_responsetime = kNoMinimum;
  int64_t Maximum_responsetime = kNoMaximum;
  int64_t Error_responsetime = 0;
  int64_t Total_cputime = 0;
  LogCounts Log_metrics;  // over all tracked transactions

  // Adds one transaction; true when it was tracked.
  bool UpdateBckgrndMetrics(const BckgrndData& d);
};

}  // namespace bckgrnd
