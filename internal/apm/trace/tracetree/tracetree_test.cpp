/*
 * Checks tree building, the written JSON and the selection rule against hand-made spans and
 * transactions. Span and Chain build the input, and Written turns a tree into text so that
 * expectations can compare exact strings. SelectionTest keeps one metrics value, the two id sets
 * and the settings across the Process calls of a test, so the order of those calls matters. A test
 * that needs a fresh start in between assigns an empty value to metrics_.
 */
#include "internal/apm/trace/tracetree/tracetree.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pkg/utiljson/json.h"

namespace tracetree {
namespace {

using transactiondata::MethodInfo;
using transactiondata::SpanInfo;
using transactiondata::TransactionInfo;

// The fixed figures 1000, 30, 10 and "php" are repeated in the expected JSON strings, so a change
// here means changing those too. Without children the index list keeps its default, which
// populateTrace reads as empty.
SpanInfo Span(std::string function, std::vector<int64_t> children = {}) {
  SpanInfo span;
  span.Starttime = 1000;
  span.Function = std::move(function);
  span.Component = "php";
  span.Duration = 30;
  span.Exclusivetime = 10;
  if (!children.empty()) span.Childrenindex = utiljson::List<int64_t>(children);
  return span;
}

// Spans 0 <- 1 <- 2 ... (each the only child of the one before), `n` long.
utiljson::List<SpanInfo> Chain(int64_t n) {
  utiljson::List<SpanInfo> spans;
  // For n = 3 the child lists are {1}, {2} and none. The last span must name no child, or its
  // index would lie past the end.
  for (int64_t i = 0; i < n; ++i) spans.push_back(i + 1 < n ? Span("f", {i + 1}) : Span("f"));
  return spans;
}

std::string Written(const TraceTree& tree) {
  std::string out;
  utiljson::Writer w(out);
  WriteTraceTree(w, tree);
  return out;
}

// Child lists {1, 3} and {2} give the order 0, 1, 2, 3, so "a1" is written inside "a" before "b"
// starts. The root has three different figures, which would show a mix-up of start time, duration
// and exclusive time.
TEST(PopulateTraceTest, WritesSevenElementNodesDepthFirst) {
  utiljson::List<SpanInfo> spans = {Span("root", {1, 3}), Span("a", {2}), Span("a1"), Span("b")};
  spans[0].Starttime = 1;
  spans[0].Duration = 100;
  spans[0].Exclusivetime = 40;
  TraceTree tree;
  ASSERT_FALSE(populateTrace(spans, tree, 0));
  EXPECT_EQ(Written(tree),
            R"([1,"root","php",100,40,null,[[1000,"a","php",30,10,null,[[1000,"a1","php",30,10,null,null]]],)"
            R"([1000,"b","php",30,10,null,null]]])");
}

TEST(PopulateTraceTest, ExtraInformationKeysByTheirConditions) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*fill)(SpanInfo&);
    const char* extra;
  };
  const Case cases[] = {
      {"nothing", [](SpanInfo&) {}, "null"},
      {"query without stack trace", [](SpanInfo& s) { s.Query = "SELECT 1"; }, R"({"query":"SELECT 1"})"},
      {"query with stack trace",
       [](SpanInfo& s) {
         // The span has no exception information, so the list appears under "stacktrace" alone.
         s.Query = "SELECT 1";
         s.Stacktrace = utiljson::List<utiljson::Any>({utiljson::Any("f:1")});
       },
       R"({"query":"SELECT 1","stacktrace":["f:1"]})"},
      {"stack trace alone",
       [](SpanInfo& s) { s.Stacktrace = utiljson::List<utiljson::Any>({utiljson::Any("f:1")}); }, "null"},
      {"exception with stack trace",
       [](SpanInfo& s) {
         // One default entry is enough, because only the emptiness of this list decides whether
         // the span counts as an exception.
         s.Einfo = utiljson::List<transactiondata::EInfo>({transactiondata::EInfo{}});
         s.Stacktrace = utiljson::List<utiljson::Any>({utiljson::Any("f:1")});
       },
       R"({"exception_st":["f:1"]})"},
      {"exception without stack trace",
       [](SpanInfo& s) { s.Einfo = utiljson::List<transactiondata::EInfo>({transactiondata::EInfo{}}); }, "null"},
      {"everything",
       [](SpanInfo& s) {
         // Every condition holds, so the single stack trace is written twice and the keys show
         // their byte order. The angle brackets in the query check that the writer escapes them.
         s.Query = "q<1>";
         s.Einfo = utiljson::List<transactiondata::EInfo>({transactiondata::EInfo{}});
         s.Stacktrace = utiljson::List<utiljson::Any>({utiljson::Any(2.5)});
         s.Distributedtracing.Mutable()["id"] = utiljson::Any("x");
         s.Componentinfohost = "db1";
         // Any host type other than 2 gives the key "host"; this case uses 1 and the last host
         // case 0.
         s.Hosttype = 1;
         s.Componentinfoport = 3306;
       },
       R"({"dtdata":{"id":"x"},"exception_st":[2.5],"ext_info":{"host":"db1","port":3306},)"
       R"("query":"q\u003c1\u003e","stacktrace":[2.5]})"},
      {"IP address host",
       [](SpanInfo& s) {
         s.Componentinfohost = "10.0.0.5";
         s.Hosttype = 2;
         s.Componentinfoport = 5432;
       },
       R"({"ext_info":{"ip":"10.0.0.5","port":5432}})"},
      {"host without port",
       [](SpanInfo& s) {
         s.Componentinfohost = "cache";
         s.Hosttype = 0;
       },
       R"({"ext_info":{"host":"cache","port":0}})"},
      {"empty distributed-tracing map", [](SpanInfo& s) { s.Distributedtracing = utiljson::Map<std::string, utiljson::Any>::Empty(); }, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new span, so nothing set by an earlier fill carries over.
    utiljson::List<SpanInfo> spans = {Span("f")};
    c.fill(spans[0]);
    TraceTree tree;
    ASSERT_FALSE(populateTrace(spans, tree, 0));
    // The extra object is the sixth element, and the closing null is the missing child list of a
    // single node.
    EXPECT_EQ(Written(tree), std::string(R"([1000,"f","php",30,10,)") + c.extra + ",null]");
  }
}

// Each case breaks one rule of populateTrace and expects the exact message, including the span
// numbers in it. In a cycle the number is that of the span met again, not of the span that names
// it: with 0 -> 1 -> 0 the message says span 0.
TEST(PopulateTraceTest, KeepsNoTreeThatIsNotATree) {
  struct Case {
    const char* name;
    utiljson::List<SpanInfo> spans;
    int64_t root;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no spans", {}, 0, "transaction has no spans"},
      {"root index past the end", {Span("a")}, 1, "root span index 1 out of range"},
      {"negative root index", {Span("a")}, -1, "root span index -1 out of range"},
      {"child index past the end", {Span("a", {1}), Span("b", {7})}, 0, "child span index 7 of span 1 out of range"},
      {"negative child index", {Span("a", {-2})}, 0, "child span index -2 of span 0 out of range"},
      // Spans naming each other as parent, no root: the first span is taken.
      {"cycle", {Span("a", {1}), Span("b", {0})}, 0, "span 0 reached twice"},
      {"self-parent", {Span("a", {0})}, 0, "span 0 reached twice"},
      {"longer cycle below the root", {Span("r", {1}), Span("a", {2}), Span("b", {3}), Span("c", {1})}, 0,
       "span 1 reached twice"},
      // Two spans with the id of span 1's parent both list span 3 as child.
      {"duplicate parent ids", {Span("r", {1, 2}), Span("a", {3}), Span("a", {3}), Span("x")}, 0,
       "span 3 reached twice"},
      {"one level too deep", Chain(kMaxTraceDepth + 1), 0, "call tree deeper than 400 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceTree tree;
    // The tree may already hold nodes at this point; they are not checked, since an error makes
    // them worthless.
    utilerror::Error err = populateTrace(c.spans, tree, c.root);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
  // Far beyond the limit: stops there, no recursion to overflow.
  const utiljson::List<SpanInfo> chain = Chain(100000);
  TraceTree tree;
  EXPECT_EQ(populateTrace(chain, tree, 0).Message(), "call tree deeper than 400 levels");
}

// The counterpart of the rejected cases: these inputs lie just inside the limits. Spans are told
// apart by index, so two leaves with the same function name are two nodes.
TEST(PopulateTraceTest, DuplicateIdsOfLeavesAndTheDeepestTreeAreKept) {
  // Duplicate ids that name no children make no difference.
  utiljson::List<SpanInfo> leaves = {Span("r", {1, 2}), Span("a"), Span("a")};
  TraceTree flat;
  ASSERT_FALSE(populateTrace(leaves, flat, 0));
  EXPECT_EQ(flat.Nodes.size(), 3u);

  TraceTree deep;
  // Exactly 400 levels pass, while the case above with one span more fails.
  ASSERT_FALSE(populateTrace(Chain(kMaxTraceDepth), deep, 0));
  ASSERT_EQ(deep.Nodes.size(), static_cast<std::size_t>(kMaxTraceDepth));
  // 400 node lists and the 399 child lists between them make 799 levels of nesting, and the three
  // around them below bring the total to 802.
  const std::string text = Written(deep);
  // Readers take the body: the tree within the body's three levels stays
  // below their 1000.
  EXPECT_FALSE(utiljson::Validate("[0,0,[[{}," + text + "]]]"));
  utiljson::Any parsed;
  ASSERT_FALSE(utiljson::Unmarshal(text, parsed));
  int depth = 0;
  // Goes down through element 6, the child list, to the first child each time. The break on the
  // last node skips the increment, so `depth` ends one short: two levels leave it at 1, which is
  // why the check below adds 1.
  for (const utiljson::Any* node = &parsed; node->IsList(); ++depth) {
    ASSERT_EQ(node->AsList().size(), 7u);
    const utiljson::Any& children = node->AsList()[6];
    if (children.IsNull()) break;
    node = &children.AsList()[0];
  }
  EXPECT_EQ(depth + 1, kMaxTraceDepth);
}

// Selection over a sequence of transactions of one name.
class SelectionTest : public testing::Test {
 protected:
  // Type 1 is a web transaction; the tests pass another type to reach the background settings.
  struct Txn {
    int64_t duration;
    std::string trace_id;
    int64_t type = 1;
  };

  // Runs one transaction through the selection with a valid single-span tree, so a result of not
  // kept comes from the rule and not from the tree. The record is rebuilt each time because a kept
  // trace moves its maps away, while metrics_ is left alone so that results build up from call to
  // call.
  TraceOutcome Process(const Txn& t) {
    transaction_ = TransactionInfo{};
    transaction_.Transaction_type = t.type;
    transaction_.Transaction_duration = t.duration;
    transaction_.Trace_id = t.trace_id;
    transaction_.Request_url = "transaction/http/shop";
    method_.Span_info = {Span("root")};
    method_.Method_count = 1;
    // Works on a copy, so the pointers set below do not get into settings_, which tests change and
    // reuse.
    TracetreeData data = settings_;
    data.Error_traceid_list = &errors_;
    data.Exception_traceid_list = &exceptions_;
    data.Transaction_info = &transaction_;
    data.Method_info = &method_;
    return ProcessTracetreeMetrics(metrics_, data);
  }

  // The ids come in list order, so comparing them also checks the order of arrival.
  std::vector<std::string> ListedIds() const {
    std::vector<std::string> ids;
    for (const auto& v : metrics_.Transaction_trace_list) ids.push_back(v.Trace_id);
    return ids;
  }

  // The thresholds are in seconds: 0.5 becomes 500 ms for web and 2 becomes 2000 ms for background
  // transactions.
  TracetreeData settings_{.Transaction_trace_enabled = true,
                          .Bgtransaction_trace_enabled = true,
                          .Transaction_trace_threshold = 0.5,
                          .Bgtransaction_trace_threshold = 2};
  TraceIdSet errors_;
  TraceIdSet exceptions_;
  TracetreeMetrics metrics_;
  TransactionInfo transaction_;
  MethodInfo method_;
};

TEST_F(SelectionTest, SlowSlotTakesStrictlySlowerTransactionsAtOrAboveTheThreshold) {
  EXPECT_FALSE(Process({499, "t1"}).kept);  // 1 ms below
  EXPECT_EQ(metrics_.Transaction_max_duration, 0);
  EXPECT_TRUE(Process({500, "t2"}).kept);  // exactly the threshold
  EXPECT_FALSE(Process({500, "t3"}).kept);  // equal: the first stays
  EXPECT_EQ(metrics_.Transaction_trace_highresponse.Trace_id, "t2");
  const TraceOutcome slower = Process({800, "t4"});
  EXPECT_TRUE(slower.kept);
  // "t2" was only in the slot and not in the list, so its id leaves the name and is reported.
  EXPECT_EQ(slower.displaced_trace_id, "t2");
  EXPECT_EQ(metrics_.Transaction_trace_highresponse.Trace_id, "t4");
  EXPECT_EQ(metrics_.Transaction_max_duration, 800);
  EXPECT_TRUE(metrics_.Transaction_trace_list.empty());
  // Background transactions use their own threshold.
  EXPECT_FALSE(Process({1999, "b1", 2}).kept);
  // Type 0 counts as background as well. Both kinds share one maximum, so 2000 has to exceed the
  // 800 left by "t4" and not just reach its own threshold.
  EXPECT_TRUE(Process({2000, "b2", 0}).kept);
}

TEST_F(SelectionTest, NewErrorGoesToTheListAndStillRaisesTheMaximum) {
  ASSERT_TRUE(Process({600, "slow"}).kept);
  errors_.Insert("err");
  const TraceOutcome error = Process({900, "err"});
  EXPECT_TRUE(error.kept);
  // Appending to the list leaves the slot untouched, so nothing is displaced.
  EXPECT_FALSE(error.displaced_trace_id.has_value());
  EXPECT_EQ(ListedIds(), std::vector<std::string>{"err"});
  EXPECT_EQ(metrics_.Transaction_trace_highresponse.Trace_id, "slow");
  EXPECT_EQ(metrics_.Transaction_max_duration, 900);
  EXPECT_FALSE(Process({850, "later"}).kept);  // slower than the slot, not than the error
  exceptions_.Insert("exc");
  EXPECT_TRUE(Process({10, "exc"}).kept);  // below the threshold: still listed
  EXPECT_EQ(ListedIds(), (std::vector<std::string>{"err", "exc"}));
}

TEST_F(SelectionTest, DisabledFlagChangesNothing) {
  settings_.Bgtransaction_trace_enabled = false;
  errors_.Insert("e");
  // The flag is tested before the id sets, so even a new error is not kept while tracing of its
  // kind is off.
  EXPECT_FALSE(Process({5000, "e", 2}).kept);
  EXPECT_EQ(metrics_.Transaction_max_duration, 0);
  EXPECT_TRUE(Process({5000, "e", 1}).kept);  // web tracing still on
  settings_.Transaction_trace_enabled = false;
  // Needed for the last two checks: "e" is already listed and the maximum stands at 5000, so
  // without the reset the trace would be refused as a repeat and the maximum would not be 0.
  metrics_ = {};
  EXPECT_FALSE(Process({5000, "e", 1}).kept);
  EXPECT_EQ(metrics_.Transaction_max_duration, 0);
}

TEST_F(SelectionTest, ThresholdInWholeMillisecondsSaturating) {
  settings_.Transaction_trace_threshold = 1.005;  // 1004.99... ms in double precision: 1004
  EXPECT_FALSE(Process({1003, "a"}).kept);
  EXPECT_TRUE(Process({1004, "b"}).kept);
  // Neither threshold fits into an int64 as milliseconds. A duration one below the largest int64
  // must still miss, so the conversion has to stop at that largest value instead of wrapping
  // round.
  for (double threshold : {1e300, std::numeric_limits<double>::infinity()}) {
    settings_.Transaction_trace_threshold = threshold;
    metrics_ = {};
    EXPECT_FALSE(Process({std::numeric_limits<int64_t>::max() - 1, "t"}).kept) << threshold;
  }
}

TEST_F(SelectionTest, OneTracePerListedTraceIdHoweverOftenItComes) {
  // The empty id is tried too, since the set and the list compare it like any other string.
  for (const std::string id : {"same", ""}) {
    SCOPED_TRACE("trace id [" + id + "]");
    metrics_ = {};
    errors_.Insert(id);
    int kept = 0;
    // At 10 ms the transaction is far below the threshold, so only the error set can select it.
    // The first call is kept and the other 999 end at the check for a listed id, before a tree is
    // built.
    for (int i = 0; i < 1000; ++i) kept += Process({10, id}).kept ? 1 : 0;
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(metrics_.Transaction_trace_list.size(), 1u);
  }
}

// Fills its own records instead of calling Process, which would replace the spans with a valid
// single root.
TEST_F(SelectionTest, BadTreeKeepsNothingAfterSelectionRan) {
  errors_.Insert("cyc");
  transaction_ = {};
  TracetreeData data = settings_;
  data.Error_traceid_list = &errors_;
  TransactionInfo transaction;
  transaction.Transaction_type = 1;
  transaction.Transaction_duration = 700;
  transaction.Trace_id = "cyc";
  MethodInfo method;
  method.Span_info = {Span("a", {1}), Span("b", {0})};
  data.Transaction_info = &transaction;
  data.Method_info = &method;
  const TraceOutcome outcome = ProcessTracetreeMetrics(metrics_, data);
  EXPECT_FALSE(outcome.kept);
  EXPECT_EQ(outcome.error.Message(), "span 0 reached twice");
  EXPECT_TRUE(metrics_.Transaction_trace_list.empty());
  // The maximum rose before the tree was built and is not put back, so a later slow transaction
  // must exceed 700.
  EXPECT_EQ(metrics_.Transaction_max_duration, 700);
  // A later error of the name is still kept.
  errors_.Insert("next");
  // A listed trace does not depend on the maximum, so 10 ms is enough here.
  EXPECT_TRUE(Process({10, "next"}).kept);
}

// Gives nearly every field its own value, so that two fields swapped in the copy would show up.
TEST_F(SelectionTest, KeptTraceCopiesTheTransactionAndTakesItsMaps) {
  transaction_ = {};
  TransactionInfo t;
  t.Transaction_type = 1;
  t.Response_code = 500;
  t.Distributedtrace_count = 2;
  t.Bytes_in = 11;
  t.Bytes_out = 12;
  t.Transaction_duration = 900;
  t.Thread_id = 7;
  t.Start_time = 1700000000000;
  t.Cpu_time = 33;
  t.Memory_usage = 5000;
  t.Request_method = "GET";
  t.Query_string = "a=1";
  t.Trace_id = "tr";
  t.Exact_url = "srv/shop";
  t.Request_url = "transaction/http/shop";
  t.Request_headers["Host"] = utiljson::Any("srv");
  t.Http_input_params["q"] = utiljson::Any("x");
  t.Custom_params["k"].push_back(utiljson::Any(1.0));
  MethodInfo m;
  m.Method_count = 3;
  // The root stands at index 1 and its child at 0: the tree follows the index lists, not the order
  // of the spans.
  m.Span_info = {Span("x"), Span("root", {0})};
  m.Rootspan_index = 1;
  TracetreeData data = settings_;
  // Both id sets stay null here, which counts as having no members, so the trace can only be kept
  // as the slowest.
  data.Transaction_info = &t;
  data.Method_info = &m;
  ASSERT_TRUE(ProcessTracetreeMetrics(metrics_, data).kept);
  const TracetreeMetricValue& v = metrics_.Transaction_trace_highresponse;
  EXPECT_EQ(v.Response_code, 500);
  EXPECT_EQ(v.Distributedtrace_count, 2);
  EXPECT_EQ(v.Method_count, 3);
  EXPECT_EQ(v.Bytes_in, 11);
  EXPECT_EQ(v.Bytes_out, 12);
  EXPECT_EQ(v.Transaction_duration, 900);
  EXPECT_EQ(v.Thread_id, 7);
  EXPECT_EQ(v.Start_time, 1700000000000);
  EXPECT_EQ(v.Cpu_time, 33);
  EXPECT_EQ(v.Memory_usage, 4);  // 5000 bytes, whole KiB
  EXPECT_EQ(v.Request_method, "GET");
  EXPECT_EQ(v.Query_string, "a=1");
  EXPECT_EQ(v.Trace_id, "tr");
  EXPECT_EQ(v.Exact_url, "srv/shop");
  EXPECT_EQ(v.Request_url, "transaction/http/shop");
  EXPECT_EQ(v.Request_headers.size(), 1u);
  EXPECT_EQ(v.Http_input_params.size(), 1u);
  // This map was never filled in the record, and it arrives as null rather than as an empty map.
  EXPECT_TRUE(v.Bckgrnd_input_params.IsNull());
  EXPECT_EQ(v.Custom_params.size(), 1u);
  EXPECT_TRUE(t.Request_headers.empty());  // moved, not copied
  EXPECT_EQ(Written(v.Transaction_trace),
            R"([1000,"root","php",30,10,null,[[1000,"x","php",30,10,null,null]]])");

  // -1500 / 1024 is about -1.46, which gives -1; rounding down would give -2.
  t.Memory_usage = -1500;  // truncated toward zero
  // Must be above the 900 kept before, or the second call would not be selected and the slot would
  // keep its old value.
  t.Transaction_duration = 901;
  ASSERT_TRUE(ProcessTracetreeMetrics(metrics_, data).kept);
  EXPECT_EQ(metrics_.Transaction_trace_highresponse.Memory_usage, -1);
}

// A tree without nodes is written as null, not as an empty list.
TEST(WriteTraceTreeTest, EmptyTreeIsNull) { EXPECT_EQ(Written(TraceTree{}), "null"); }

}  // namespace
}  // namespace tracetree
