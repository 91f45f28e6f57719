/*
 * Groups a transaction's spans by operation and table and adds each to the figures of its group.
 * Spans lacking either part are skipped before a key is made.
 */
#include "internal/apm/metrics/database/database.h"

#include <algorithm>

namespace database {

void DatabaseMetrics::UpdateDatabaseMetrics(const DatabaseData& d) {
  std::string key;
  for (const SpanDatabaseData& s : d.Span_database_data) {
    if (s.Database_operation.empty() || s.Database_table.empty()) continue;
    key.assign(s.Database_operation).append("/").append(s.Database_table);
    DatabaseMetricValue& value = Transaction_database_map[key];
    if (s.Is_fault == 1 || s.Is_error == 1) {
      ++value.Errorcount;
    } else {
      ++value.Callcount;
    }
    value.Total_responsetime += s.Exclusive_time;
    // A new entry starts at the opposite extremes, so its first time becomes both minimum and
    // maximum.
    value.Minimum_responsetime = std::min(value.Minimum_responsetime, s.Exclusive_time);
    value.Maximum_responsetime = std::max(value.Maximum_responsetime, s.Exclusive_time);
  }
}

}  // namespace database
