/*
 * Runs ApplyConfigInfo on hand-built method records and checks what it derives from them:
 * durations, child indexes, exclusive times, the root index, log counts, database details and
 * hosts. Each test sets span fields directly, applies a config from the fixture and reads the same
 * record back, since the call works in place. Most expectations are worked out by hand; the
 * random-tree test instead recomputes every child list with a plain search and compares.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/apm/inputdata/transactiondata/expressions_testing.h"
#include "internal/apm/inputdata/transactiondata/normalise.h"
#include "pkg/utiljson/json.h"

namespace transactiondata {
namespace {

// GoogleTest builds a new fixture object for each test, so each test compiles its own expressions.
// The configs only borrow them by raw pointer and must not outlive the fixture.
class MethodInfoTest : public testing::Test {
 protected:
  // SQL capture, parametrising and the query cache keep their defaults (off, off, null), so a test
  // that needs one sets it on the returned copy.
  MethodInfoConfig Config(std::string application_type = "php") const {
    MethodInfoConfig config;
    config.Application_type = std::move(application_type);
    config.Expressions = expressions_.get();
    return config;
  }

  static SpanInfo Span(const char* id, const char* parent, int64_t start, int64_t end) {
    SpanInfo span;
    span.Spanid = id;
    span.Parentspanid = parent;
    span.Starttime = start;
    span.Endtime = end;
    span.Duration = 5;  // as sent; never used
    return span;
  }

  // Copies the boxed list into a plain vector, so a span without children compares equal to an
  // empty vector.
  static std::vector<int64_t> Children(const SpanInfo& span) {
    return std::vector<int64_t>(span.Childrenindex->begin(), span.Childrenindex->end());
  }

  std::shared_ptr<const RegularExpressions> expressions_ = CompileExpressions();
};

TEST_F(MethodInfoTest, ExclusiveTimeIsDurationLessDirectChildren) {
  MethodInfo method;
  method.Span_info = {Span("a", "", 1000, 1100), Span("b", "a", 1010, 1040), Span("c", "a", 1050, 1070),
                      Span("d", "b", 1015, 1025)};
  ApplyConfigInfo(method, Config());
  const auto& spans = method.Span_info;
  EXPECT_EQ(method.Method_count, 4);
  EXPECT_EQ(method.Rootspan_index, 0);
  // 1100 - 1000; the 5 that Span() put there has been replaced.
  EXPECT_EQ(spans[0].Duration, 100);
  EXPECT_EQ(spans[0].Exclusivetime, 50);  // b and c, not the grandchild d
  EXPECT_EQ(Children(spans[0]), (std::vector<int64_t>{1, 2}));
  // b lasts 30 and its child d takes 10.
  EXPECT_EQ(spans[1].Exclusivetime, 20);
  EXPECT_EQ(Children(spans[1]), (std::vector<int64_t>{3}));
  EXPECT_EQ(spans[2].Exclusivetime, 20);
  // The list is made only once a first child is found, so a childless span keeps a null list, not
  // an empty one.
  EXPECT_TRUE(spans[2].Childrenindex->IsNull());
  EXPECT_EQ(spans[3].Exclusivetime, 10);
}

// Random trees, small and large, with parents named before and after their
// children and shared ids: each span's children are the spans that name its
// id as parent, in list order.
TEST_F(MethodInfoTest, ChildrenAreTheSpansNamingTheParentInListOrder) {
  // The fixed seed repeats the same trees on every run with the same standard library, so a
  // failing round can be reproduced.
  std::mt19937 rng(42);
  for (int round = 0; round < 300; ++round) {
    // Even rounds hold at most 12 spans and stay within ChildMap::kFewLinks (32), which takes the
    // insertion sort. Odd rounds go up to 90, so the larger ones reach std::stable_sort. Both must
    // keep list order within a parent.
    const int count = std::uniform_int_distribution<int>(1, round % 2 == 0 ? 12 : 90)(rng);
    const int ids = std::max(1, count - 2);  // a few ids repeat
    // The range includes ids itself, which stands for the empty text. With 12 spans, ids is 10:
    // the draws 0 to 9 give "s0" to "s9", and 10 gives a span without an id or without a parent.
    std::uniform_int_distribution<int> pick(0, ids);
    MethodInfo method;
    for (int i = 0; i < count; ++i) {
      const int id = pick(rng);
      const int parent = pick(rng);
      const std::string id_text = id == ids ? "" : "s" + std::to_string(id);
      const std::string parent_text = parent == ids ? "" : "s" + std::to_string(parent);
      method.Span_info.push_back(Span(id_text.c_str(), parent_text.c_str(), 1000, 1000 + i));
    }
    ApplyConfigInfo(method, Config());
    for (const SpanInfo& span : method.Span_info) {
      std::vector<int64_t> want;
      for (std::size_t i = 0; i < method.Span_info.size(); ++i) {
        const SpanInfo& child = method.Span_info[i];
        // Follows the rule of ApplyConfigInfo: a span without an id is nobody's child, while an
        // empty parent id matches spans whose own id is empty. A span that names itself as parent
        // is listed as its own child.
        if (!child.Spanid.empty() && child.Parentspanid == span.Spanid) want.push_back(static_cast<int64_t>(i));
      }
      ASSERT_EQ(Children(span), want) << "round " << round << ", span " << span.Spanid;
    }
  }
}

TEST_F(MethodInfoTest, AsyncRootListsChildrenWithoutSubtracting) {
  MethodInfo method;
  method.Span_info = {Span("a", "", 1000, 1100), Span("b", "a", 1010, 1040), Span("c", "a", 1050, 1070)};
  method.Span_info[0].Isasyncroot = true;
  ApplyConfigInfo(method, Config());
  // Without the flag this would be 100 - 30 - 20 = 50.
  EXPECT_EQ(method.Span_info[0].Exclusivetime, 100);
  EXPECT_EQ(Children(method.Span_info[0]), (std::vector<int64_t>{1, 2}));
}

TEST_F(MethodInfoTest, ExclusiveTimeIsNotClamped) {
  MethodInfo method;
  method.Span_info = {Span("a", "", 0, 10), Span("b", "a", 0, 30), Span("c", "a", 5, 15)};
  ApplyConfigInfo(method, Config());
  // 10 - 30 - 10: the children together outlast their parent.
  EXPECT_EQ(method.Span_info[0].Exclusivetime, -30);
}

TEST_F(MethodInfoTest, SpanWithoutIdCollectsTheRootsThatHaveIds) {
  MethodInfo method;
  method.Span_info = {Span("r1", "", 0, 100), Span("", "r1", 10, 20), Span("r2", "", 100, 150),
                      Span("", "", 150, 160), Span("x", "r2", 110, 120)};
  ApplyConfigInfo(method, Config());
  const auto& spans = method.Span_info;
  // Spans 0, 2 and 3 name no parent, and each overwrites the index in turn.
  EXPECT_EQ(method.Rootspan_index, 3);  // the last span without a parent
  // The id-less spans 1 and 3 both get the roots with ids; span 3 itself is
  // a root but has no id, so nobody gets it.
  EXPECT_EQ(Children(spans[1]), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(Children(spans[3]), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(spans[1].Exclusivetime, 10 - 100 - 50);
  EXPECT_EQ(Children(spans[0]), std::vector<int64_t>{});  // span 1 has no id to be filed under
  EXPECT_EQ(spans[0].Exclusivetime, 100);
  EXPECT_EQ(Children(spans[2]), (std::vector<int64_t>{4}));
  // r2 lasts 50 and x takes 10.
  EXPECT_EQ(spans[2].Exclusivetime, 40);
}

// The parent "z" names no span in the list but is not empty, so neither span counts as a root. An
// index of 0 therefore does not prove that span 0 is one.
TEST_F(MethodInfoTest, RootIndexStaysZeroWithoutARootAndCountsAnEmptyList) {
  MethodInfo method;
  method.Span_info = {Span("a", "z", 0, 1), Span("b", "z", 0, 1)};
  ApplyConfigInfo(method, Config());
  EXPECT_EQ(method.Rootspan_index, 0);

  MethodInfo empty;
  ApplyConfigInfo(empty, Config());
  EXPECT_EQ(empty.Method_count, 0);
  EXPECT_EQ(*utiljson::Marshal(empty.Log_metrics), "{}");
}

TEST_F(MethodInfoTest, LogCountsByErrorAndFaultFlags) {
  struct Case {
    int64_t iserror;
    int64_t isfault;
    int records;
    std::map<std::string, int64_t> counts;
  };
  const Case cases[] = {
      {1, 0, 2, {{"warning", 2}, {"E", 2}}},
      {1, 1, 1, {{"warning", 1}, {"E", 1}}},  // error wins over fault
      {1, 0, 0, {{"warning", 0}}},            // the entry exists even at 0
      {0, 1, 0, {{"fatal", 0}}},
      {0, 1, 3, {{"fatal", 3}, {"E", 3}}},
      {2, 1, 1, {{"fatal", 1}, {"E", 1}}},  // only 1 is an error here
      {0, 0, 2, {{"E", 2}}},                // classes count on every span
      {0, 2, 1, {{"E", 1}}},
  };
  for (const Case& c : cases) {
    MethodInfo method;
    SpanInfo span = Span("a", "", 0, 1);
    span.Iserror = c.iserror;
    span.Isfault = c.isfault;
    // With 0 records Mutable() is never called and the list stays unset. The "warning" or "fatal"
    // entry must appear all the same, because adding 0 through operator[] creates it.
    for (int i = 0; i < c.records; ++i) span.Einfo.Mutable().push_back(EInfo{.Exception_class = "E"});
    method.Span_info.push_back(span);
    ApplyConfigInfo(method, Config());
    // Comparing whole maps also catches an entry that should not be there, such as "fatal" beside
    // "warning".
    const std::map<std::string, int64_t> counts(method.Log_metrics.begin(), method.Log_metrics.end());
    EXPECT_EQ(counts, c.counts)
        << "ie " << c.iserror << " if " << c.isfault << " records " << c.records;
  }
}

// Spans a and c are errors with 2 and 0 records, giving "warning" 2; the fault span b gives
// "fatal" 1. PDOException occurs once in a and once in b, so its count crosses spans of different
// kinds.
TEST_F(MethodInfoTest, LogCountsAddUpOverSpans) {
  MethodInfo method;
  SpanInfo a = Span("a", "", 0, 1);
  a.Iserror = 1;
  a.Einfo = utiljson::List<EInfo>{{.Exception_class = "PDOException"}, {.Exception_class = "TypeError"}};
  SpanInfo b = Span("b", "a", 0, 1);
  b.Isfault = 1;
  b.Einfo = utiljson::List<EInfo>{{.Exception_class = "PDOException"}};
  SpanInfo c = Span("c", "a", 0, 1);
  c.Iserror = 1;
  method.Span_info = {a, b, c};
  ApplyConfigInfo(method, Config());
  EXPECT_EQ(*utiljson::Marshal(method.Log_metrics), R"({"PDOException":2,"TypeError":1,"fatal":1,"warning":2})");
}

// The table must be read before masking: afterwards the query says "t?" and the class expression
// would capture only "t". With capture off the query is cleared and nothing is classified,
// whatever the parametrize flag says.
TEST_F(MethodInfoTest, SqlCaptureClassifiesThenParametrizes) {
  struct Case {
    bool capture;
    bool parametrize;
    const char* query;
    const char* operation;
    const char* table;
  };
  const Case cases[] = {
      {true, true, "SELECT * FROM t? WHERE id=? AND name=?", "SELECT", "t1"},
      {true, false, "SELECT * FROM t1 WHERE id=42 AND name='x'", "SELECT", "t1"},
      {false, true, "", "", ""},
      {false, false, "", "", ""},
  };
  for (const Case& c : cases) {
    MethodInfo method;
    SpanInfo span = Span("a", "", 0, 1);
    span.Query = "SELECT * FROM t1 WHERE id=42 AND name='x'";
    method.Span_info.push_back(span);
    MethodInfoConfig config = Config();
    config.Sql_capture_enabled = c.capture;
    config.Transaction_trace_sql_parametrize = c.parametrize;
    ApplyConfigInfo(method, config);
    const SpanInfo& out = method.Span_info[0];
    EXPECT_EQ(*out.Query, c.query);
    EXPECT_EQ(*out.Dboperation, c.operation);
    EXPECT_EQ(*out.Dbtable, c.table);
  }
}

TEST_F(MethodInfoTest, HostsFollowTheApplicationType) {
  for (const char* type : {"python", "ruby"}) {
    MethodInfo method;
    SpanInfo redis = Span("a", "", 0, 1);
    redis.Component = "redis";
    redis.Componentinfohost = "cache:6380";
    SpanInfo local = Span("b", "a", 0, 1);
    local.Component = "redis";  // no host information: nothing parsed, no host type
    method.Span_info = {redis, local};
    ApplyConfigInfo(method, Config(type));
    // Compared as std::string, since == on two char pointers would compare addresses.
    const bool python = std::string(type) == "python";
    // The host text keeps its ":6380" for both types; only the port field depends on the type.
    EXPECT_EQ(*method.Span_info[0].Componentinfohost, "cache:6380");
    EXPECT_EQ(method.Span_info[0].Componentinfoport, python ? 6379 : 0);
    EXPECT_EQ(method.Span_info[0].Hosttype, 1);
    EXPECT_EQ(method.Span_info[1].Componentinfoport, 0);
    EXPECT_EQ(method.Span_info[1].Hosttype, 0);
  }
}

}  // namespace
}  // namespace transactiondata
