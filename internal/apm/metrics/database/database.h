// DatabaseMetrics: the database calls of one transaction name over one
// polling interval, per "operation/table". DatabaseData / SpanDatabaseData:
// what one transaction adds.
//
// A default-constructed DatabaseMetricValue is the initial value of a new
// key: counts and total 0, the minimum at the largest int64 and the maximum
// at the smallest int64 (no value yet). Times are milliseconds.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace database {

inline constexpr int64_t kNoMinimum = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kNoMaximum = std::numeric_limits<int64_t>::min();

struct DatabaseMetricValue {
  int64_t Callcount = 0;   // spans that did not fail
  int64_t Errorcount = 0;  // failed spans
  int64_t Total_responsetime = 0;
  int64_t Minimum_responsetime = kNoMinimum;
  int64_t Maximum_responsetime = kNoMaximum;
};

struct DatabaseData;

struct DatabaseMetrics {
  // "operation/table" (the operation keeps its letter case) to its figures.
  std::unordered_map<std::string, DatabaseMetricValue> Transaction_database_map;

  // Adds every span of `d` with both operation and table: a failed span
  // ("if" or "ie" exactly 1) raises Errorcount instead of Callcount; every
  // counted span's time enters the total, minimum and maximum.
  void UpdateDatabaseMetrics(const DatabaseData& d);
};

// One span's contribution.
struct SpanDatabaseData {
  int64_t Is_fault = 0;
  int64_t Is_error = 0;
  int64_t Exclusive_time = 0;
  std::string Database_operation;
  std::string Database_table;
};

// One transaction's contribution: its spans in span order.
struct DatabaseData {
  std::vector<SpanDatabaseData> Span_database_data;
};

}  // namespace database
