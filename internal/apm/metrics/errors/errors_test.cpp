/*
 * Feeds short runs of transactions to a fresh ErrorMetrics and compares which trace ids kept a
 * stack trace and which status codes count as seen. The two results are listed separately in each
 * table row because a code can be seen without a sample being kept for it.
 */
#include "internal/apm/metrics/errors/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace errors {
namespace {

utiljson::List<utiljson::Any> Stack(const char* frame) { return utiljson::List<utiljson::Any>({utiljson::Any(frame)}); }

// The error flag comes last here but fills the record's first field, so a row can pass a code and
// a stack and still mark the transaction as no error.
ErrorData Error(int64_t code, std::string trace_id, utiljson::List<utiljson::Any> stack, bool error = true) {
  return ErrorData{error, code, std::move(trace_id), std::move(stack)};
}

TEST(ErrorMetricsTest, OneSamplePerStatusCode) {
  struct Case {
    const char* name;
    std::vector<ErrorData> transactions;
    std::vector<std::string> kept;  // trace ids with a sample
    std::vector<int64_t> seen;
  };
  const std::vector<Case> cases = {
      {"500, 500, 503",
       {Error(500, "a", Stack("a")), Error(500, "b", Stack("b")), Error(503, "c", Stack("c"))},
       {"a", "c"},
       {500, 503}},
      {"a code without a stack trace counts as seen",
       {Error(500, "a", {}), Error(500, "b", Stack("b"))},
       {},
       {500}},
      {"not an error transaction", {Error(200, "a", Stack("a"), false), Error(500, "b", Stack("b"), false)}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorMetrics m;
    for (const ErrorData& d : c.transactions) m.UpdateErrorMetrics(d);
    EXPECT_EQ(m.Transaction_errors_map.size(), c.kept.size());
    EXPECT_EQ(m.Trace_id_list->Size(), c.kept.size());
    for (const std::string& id : c.kept) {
      ASSERT_TRUE(m.Transaction_errors_map.count(id));
      // Each row uses the trace id as its frame text, so a stack stored under another
      // transaction's id fails here.
      EXPECT_EQ(m.Transaction_errors_map.at(id).Stacktrace, Stack(id.c_str()));
      EXPECT_TRUE(m.Trace_id_list->Exists(id));
    }
    EXPECT_EQ(m.Error_list->Size(), c.seen.size());
    for (int64_t code : c.seen) EXPECT_TRUE(m.Error_list->Exists(code));
  }
}

}  // namespace
}  // namespace errors
