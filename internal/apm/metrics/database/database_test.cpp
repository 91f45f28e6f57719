/*
 * Checks how spans are grouped by operation and table and how failures are counted. Table-driven
 * cases each produce a single key and compare all its figures. A second test covers skipped spans,
 * letter case and a record that lives on over two transactions.
 */
#include "internal/apm/metrics/database/database.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace database {
namespace {

// The flags come last here so that they can be left out, although they are the first members of
// the struct.
SpanDatabaseData Span(std::string operation, std::string table, int64_t time, int64_t fault = 0, int64_t error = 0) {
  return SpanDatabaseData{fault, error, time, std::move(operation), std::move(table)};
}

TEST(DatabaseMetricsTest, CountsPerOperationAndTable) {
  struct Case {
    const char* name;
    std::vector<SpanDatabaseData> spans;
    std::string key;
    DatabaseMetricValue value;
  };
  // Expected values are calls, errors, total, minimum and maximum. In the second row the failed
  // span's 50 still enters the total, 50 + 5 = 55, and is the maximum.
  const std::vector<Case> cases = {
      {"calls", {Span("SELECT", "users", 30), Span("SELECT", "users", 10)}, "SELECT/users", {2, 0, 40, 10, 30}},
      {"failed by if", {Span("select", "users", 50, 1), Span("select", "users", 5)}, "select/users", {1, 1, 55, 5, 50}},
      {"failed by ie, alone", {Span("insert", "orders", -3, 0, 1)}, "insert/orders", {0, 1, -3, -3, -3}},
      {"if 2 is no failure", {Span("update", "t", 7, 2, 0)}, "update/t", {1, 0, 7, 7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseMetrics m;
    m.UpdateDatabaseMetrics({c.spans});
    // Looking for exactly one key also catches spans filed under a second one.
    ASSERT_EQ(m.Transaction_database_map.size(), 1u);
    const DatabaseMetricValue& v = m.Transaction_database_map.at(c.key);
    EXPECT_EQ(v.Callcount, c.value.Callcount);
    EXPECT_EQ(v.Errorcount, c.value.Errorcount);
    EXPECT_EQ(v.Total_responsetime, c.value.Total_responsetime);
    EXPECT_EQ(v.Minimum_responsetime, c.value.Minimum_responsetime);
    EXPECT_EQ(v.Maximum_responsetime, c.value.Maximum_responsetime);
  }
}

TEST(DatabaseMetricsTest, OperationKeepsItsCaseAndSpansWithoutTableOrOperationAreSkipped) {
  DatabaseMetrics m;
  m.UpdateDatabaseMetrics({{Span("SELECT", "users", 1), Span("select", "users", 2), Span("", "users", 3),
                            Span("SELECT", "", 4), Span("", "", 5)}});
  // Five spans leave two keys: the two spellings of the operation stay apart, and the other three
  // spans lack a part.
  ASSERT_EQ(m.Transaction_database_map.size(), 2u);
  EXPECT_EQ(m.Transaction_database_map.at("SELECT/users").Total_responsetime, 1);
  EXPECT_EQ(m.Transaction_database_map.at("select/users").Total_responsetime, 2);
  // Over two transactions.
  m.UpdateDatabaseMetrics({{Span("SELECT", "users", 9)}});
  // The times 1 and 9 come from separate updates, so the extremes must span both.
  const DatabaseMetricValue& v = m.Transaction_database_map.at("SELECT/users");
  EXPECT_EQ(v.Callcount, 2);
  EXPECT_EQ(v.Minimum_responsetime, 1);
  EXPECT_EQ(v.Maximum_responsetime, 9);
}

}  // namespace
}  // namespace database
