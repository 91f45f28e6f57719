/*
 * Sends complete transactions through a processor with the service's pipeline hooks and checks
 * what ends up in the metrics of one instance. Shop builds the record, a test bends it to its
 * case, and Process runs it under the fixture's settings. Kept and Counted then read back which
 * trace ids hold a trace and which hold component counts. The fixture is new for each test, but
 * calls within a test add to the same metrics_, so their order matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cmd/service/apmprocessor/intake.h"
#include "cmd/service/apmprocessor/test_support.h"
#include "cmd/service/apmprocessor/transactionprocessor.h"
#include "pkg/utiltest/capture_log.h"

namespace apmprocessor {
namespace {

using testing::Configuration;
using transactiondata::APMData;
using transactiondata::SpanInfo;

// Key of the per-name metric maps for the "/shop" transactions; the tests look their results up
// under it.
constexpr const char* kName = "transaction/http/shop";

// The id also forms the function name, so span "2" can be recognised later as "fn_2". An empty
// parent marks the root.
SpanInfo Span(const char* id, const char* parent, int64_t start, int64_t end, const char* component = "php") {
  SpanInfo span;
  span.Spanid = id;
  span.Parentspanid = parent;
  span.Starttime = start;
  span.Endtime = end;
  span.Component = component;
  span.Function = std::string("fn_") + id;
  return span;
}

utiljson::List<utiljson::Any> Stack(const char* frame) { return utiljson::List<utiljson::Any>({utiljson::Any(frame)}); }

transactiondata::EInfo Exception(const char* cls) {
  transactiondata::EInfo e;
  e.Exception_class = cls;
  e.Level = "error";
  e.Time = 1700000000050;
  e.Message = "boom";
  return e;
}

// A web transaction "/shop" of `duration` ms with a root span and one child
// database span on db1.
APMData Shop(const std::string& trace_id, int64_t duration, int64_t code = 200) {
  APMData record = testing::Transaction("/shop", 1, code);
  record.Transaction_info.Trace_id = trace_id;
  record.Transaction_info.End_time = record.Transaction_info.Start_time + duration;
  // The root covers the full duration and the child takes 30 ms of it (1010 to 1040), so a 100 ms
  // transaction leaves the root 70 ms of its own.
  SpanInfo root = Span("1", "", 1000, 1000 + duration);
  SpanInfo db = Span("2", "1", 1010, 1040, "MYSQL");
  db.Isexternal = 1;
  // Host and port travel in one string here; the tests expect them apart, as "db1" and 3306.
  db.Componentinfohost = "db1:3306";
  db.Query = "SELECT * FROM users";
  record.Method_info.Span_info = {root, db};
  return record;
}

class StagesTest : public ::testing::Test {
 protected:
  static response::ConfigInfo Traced() {
    response::ConfigInfo settings;
    settings.Transaction_tracking_request_interval = 1;
    settings.Sql_capture_enabled = true;
    settings.Transaction_trace_enabled = true;
    // Durations in these tests are in milliseconds: with 0.5 set here, one of 200 keeps no trace
    // and one of 600 does.
    settings.Transaction_trace_threshold = 0.5;
    return settings;
  }

  void Process(APMData record) { Process(std::move(record), settings_); }
  // Results accumulate in metrics_. The record is taken by value because processing works on it in
  // place, and the caller's copy stays as it was.
  void Process(APMData record, const response::ConfigInfo& settings) {
    processor_.ProcessTransaction(metrics_, record, Configuration(settings));
  }

  // Lists the ids in the trace list first, then the slow trace marked "slow:". The lookup uses
  // at(), so it throws if the trace stage stored no record for the name, which differs from a
  // record without traces.
  std::vector<std::string> Kept() {
    std::vector<std::string> ids;
    const tracetree::TracetreeMetrics& traces = metrics_.Tracetree_metrics_map.at(kName);
    for (const auto& value : traces.Transaction_trace_list) ids.push_back(value.Trace_id);
    // An empty id stands for an unused slow slot, so a slow trace whose own id is empty would not
    // be listed.
    if (!traces.Transaction_trace_highresponse.Trace_id.empty()) {
      ids.push_back("slow:" + traces.Transaction_trace_highresponse.Trace_id);
    }
    return ids;
  }

  std::vector<std::string> Counted() {
    std::vector<std::string> ids;
    for (const auto& [id, count] : metrics_.Component_metrics_map.at(kName).Transaction_component_map) ids.push_back(id);
    // Sorting keeps the expectations independent of the map's iteration order.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Must stay declared before processor_, whose initialiser already uses it; members are built in
  // declaration order.
  utiltest::CaptureLog log_;
  TransactionProcessor processor_{log_.log(), transactiondata::InitialiseRegularExpressions(log_.log()),
                                  ServicePipelineHooks(log_.log())};
  InstanceMetrics metrics_;
  response::ConfigInfo settings_ = Traced();
};

// Two database spans, one good and one failed without a host, must merge into one component entry
// but stay two database entries.
TEST_F(StagesTest, ComponentsAndDatabasesOfNormalisedSpans) {
  APMData record = Shop("t1", 100);
  SpanInfo failed = Span("3", "1", 1050, 1060, "MYSQL");
  failed.Isexternal = 1;
  failed.Isfault = 1;
  failed.Query = "select * from users";
  record.Method_info.Span_info.push_back(failed);
  Process(std::move(record));

  const component::ComponentMetrics& components = metrics_.Component_metrics_map.at(kName);
  const component::ComponentMetricKey db1{"MYSQL", "db1", "", 3306, 1};
  ASSERT_EQ(components.Overall_component_map.count(db1), 1u);
  EXPECT_EQ(components.Overall_component_map.at(db1).Componentcount, 2);  // the hostless span inherits db1
  // 30 ms of the first database span plus 10 ms of the failed one.
  EXPECT_EQ(components.Overall_component_map.at(db1).Responsetime, 40);
  EXPECT_EQ(components.Overall_component_map.at(db1).Errorcount, 1);
  const component::ComponentMetricKey root{"php", "", "", 0, 0};
  ASSERT_EQ(components.Overall_component_map.count(root), 1u);
  EXPECT_EQ(components.Overall_component_map.at(root).Responsetime, 60);  // 100 less 30 and 10

  const database::DatabaseMetrics& databases = metrics_.Database_metrics_map.at(kName);
  // The operation keeps the case of the query text, so "SELECT" and "select" on the same table
  // give separate keys.
  ASSERT_EQ(databases.Transaction_database_map.size(), 2u);
  EXPECT_EQ(databases.Transaction_database_map.at("SELECT/users").Callcount, 1);
  EXPECT_EQ(databases.Transaction_database_map.at("select/users").Errorcount, 1);
  // A failed query is counted as an error and not as a call, unlike the component count above,
  // which includes both.
  EXPECT_EQ(databases.Transaction_database_map.at("select/users").Callcount, 0);
}

TEST_F(StagesTest, ErrorSampleIsTheFirstSpansStackTraceAndExceptionsCarryTheirSpans) {
  APMData record = Shop("e1", 100, 500);
  auto& spans = record.Method_info.Span_info;
  // The database span comes first in the list; the root stays the span without parent.
  std::swap(spans[0], spans[1]);
  // Distinct frames show which span a stored stack trace came from.
  spans[0].Stacktrace = Stack("first");
  spans[1].Stacktrace = Stack("root");
  spans[0].Einfo = utiljson::List<transactiondata::EInfo>({Exception("X")});
  spans[1].Einfo = utiljson::List<transactiondata::EInfo>({Exception("Y")});
  // With the root's trace emptied, exception Y must be stored without one, which shows that it
  // does not borrow the trace of the other span.
  spans[1].Stacktrace.Mutable().clear();
  Process(std::move(record));

  const errors::ErrorMetrics& errors = metrics_.Error_metrics_map.at(kName);
  ASSERT_EQ(errors.Transaction_errors_map.count("e1"), 1u);
  EXPECT_EQ(errors.Transaction_errors_map.at("e1").Stacktrace, Stack("first"));
  const exceptions::ExceptionMetrics& exceptions = metrics_.Exception_metrics_map.at(kName);
  ASSERT_EQ(exceptions.Transaction_exceptions_map.count("e1"), 1u);
  const auto& list = exceptions.Transaction_exceptions_map.at("e1").Exceptions_list;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Exception_class, "X");
  EXPECT_EQ(list[0].Stacktrace, Stack("first"));
  EXPECT_EQ(list[1].Exception_class, "Y");
  EXPECT_TRUE(list[1].Stacktrace.empty());
  EXPECT_EQ(Kept(), (std::vector<std::string>{"e1"}));  // a new error and exception: listed once
}

// The record is slow, has code 500 and carries an exception with a stack trace, so it offers
// material for each of the stages that must stay silent here.
TEST_F(StagesTest, CaptureAllCountsComponentsButNoErrorsExceptionsOrTraceTrees) {
  settings_.Capture_all_traces = true;
  APMData record = Shop("e1", 900, 500);
  record.Method_info.Span_info[0].Stacktrace = Stack("s");
  record.Method_info.Span_info[0].Einfo = utiljson::List<transactiondata::EInfo>({Exception("X")});
  Process(std::move(record));
  EXPECT_EQ(metrics_.Component_metrics_map.count(kName), 1u);
  EXPECT_EQ(metrics_.Database_metrics_map.count(kName), 1u);
  EXPECT_EQ(metrics_.Error_metrics_map.count(kName), 0u);
  EXPECT_EQ(metrics_.Exception_metrics_map.count(kName), 0u);
  EXPECT_EQ(metrics_.Tracetree_metrics_map.count(kName), 0u);
  // The trace step still writes its closing line although it stores nothing.
  EXPECT_EQ(log_.Count("DEBUG", "Processed Metricsdata"), 1);
  EXPECT_EQ(log_.Count("DEBUG", "Processed Tracedata"), 1);
}

TEST_F(StagesTest, CaptureAllKeepsEverySpanAsARecordUnderItsTraceId) {
  settings_.Capture_all_traces = true;
  settings_.Webtransaction_trace_request_headers_record = true;
  settings_.Webtransaction_trace_input_params_record = true;
  // A processor of its own is needed because the fixture's hooks are built without the
  // instrumentation name and version checked below. The name is passed as a function, the version
  // as text.
  TransactionProcessor named{log_.log(), transactiondata::InitialiseRegularExpressions(log_.log()),
                             ServicePipelineHooks(log_.log(), {[] { return std::string("quillmet"); }, "1.0.2.0"})};
  // Reads settings_ at each call, so switching the capture off further down takes effect without a
  // new lambda.
  const auto process = [&](APMData record) { named.ProcessTransaction(metrics_, record, Configuration(settings_)); };
  APMData record = Shop("t1", 100);
  record.Transaction_info.Request_headers["User-Agent"] = "agent/1";
  record.Transaction_info.Http_input_params["item"] = "42";
  process(std::move(record));

  ASSERT_EQ(metrics_.Tracespan_metrics_map.size(), 1u);
  const std::vector<tracespans::SpanMetrics>& spans = metrics_.Tracespan_metrics_map.at("t1").Spans;
  ASSERT_EQ(spans.size(), 2u);
  const tracespans::SpanMetrics& root = spans[0];
  ASSERT_TRUE(root.IsRoot());
  EXPECT_EQ(root.Root->Span_kind, "agent/1");
  EXPECT_EQ(root.Root->Http.count("User-Agent"), 1u);  // the headers reach the record whole
  EXPECT_EQ(root.Root->Request_params.count("item"), 1u);
  EXPECT_EQ(root.Transaction->Instrumentation_name, "quillmet");
  EXPECT_EQ(root.Transaction->Instrumentation_version, "1.0.2.0");
  EXPECT_EQ(root.Transaction->Origin_name, kName);
  EXPECT_EQ(root.Transaction->Url, "srv:8080/shop");
  // 100 ms less the 30 ms spent in the database span.
  EXPECT_EQ(root.Exclusive_time, 70);
  const tracespans::SpanMetrics& db = spans[1];
  EXPECT_FALSE(db.IsRoot());
  EXPECT_EQ(db.Name, "SELECT users");  // normalised: operation and table
  EXPECT_EQ(db.Function_name, "fn_2");
  EXPECT_EQ(*db.Host, "db1");
  EXPECT_EQ(db.Host_port, 3306);

  // The same trace id again replaces the list; a transaction without spans
  // stores nothing; without capture of all traces nothing either.
  APMData again = Shop("t1", 100);
  // Keeps only the root, so a list of one span afterwards proves replacement; appending would have
  // given three.
  again.Method_info.Span_info.resize(1);
  process(std::move(again));
  APMData empty = Shop("t2", 100);
  empty.Method_info.Span_info.clear();
  process(std::move(empty));
  settings_.Capture_all_traces = false;
  process(Shop("t3", 100));
  // Neither "t2" nor "t3" may add an entry, and "t1" must still hold its second version.
  ASSERT_EQ(metrics_.Tracespan_metrics_map.size(), 1u);
  EXPECT_EQ(metrics_.Tracespan_metrics_map.at("t1").Spans.size(), 1u);
}

// Later lookups with at() depend on these records being there even when a transaction adds nothing
// to them.
TEST_F(StagesTest, EveryNameGetsRecordsEmptyOrNot) {
  Process(Shop("t1", 10));  // fast, no error
  EXPECT_EQ(metrics_.Error_metrics_map.count(kName), 1u);
  EXPECT_EQ(metrics_.Exception_metrics_map.count(kName), 1u);
  EXPECT_TRUE(Kept().empty());
  // The 10 ms transaction is below the threshold, so the maximum stays at zero.
  EXPECT_EQ(metrics_.Tracetree_metrics_map.at(kName).Transaction_max_duration, 0);
}

// Follows the single slow slot through a series of transactions: 600 ms fills it, 700 ms takes it
// over, and the 200 ms one after that leaves it alone.
TEST_F(StagesTest, ComponentCountsOnlyForKeptTraces) {
  Process(Shop("fast", 100));
  Process(Shop("slow1", 600));
  Process(Shop("slow2", 700));  // takes the slot from slow1
  Process(Shop("err", 100, 503));
  Process(Shop("fast2", 200));
  EXPECT_EQ(Kept(), (std::vector<std::string>{"slow:slow2"}));  // no stack trace: no error sample, no trace
  // The counts of "slow1" must leave together with its trace, otherwise the map would hold ids
  // that no kept trace refers to.
  EXPECT_EQ(Counted(), (std::vector<std::string>{"slow2"}));

  APMData error = Shop("err2", 100, 500);
  // The stack trace is what separates this error from "err" above: it gives an error sample, and
  // the trace is kept with it.
  error.Method_info.Span_info[0].Stacktrace = Stack("s");
  Process(std::move(error));
  EXPECT_EQ(Kept(), (std::vector<std::string>{"err2", "slow:slow2"}));
  EXPECT_EQ(Counted(), (std::vector<std::string>{"err2", "slow2"}));
  const component::ComponentCount& count = metrics_.Component_metrics_map.at(kName).Transaction_component_map.at("err2");
  // The database span was flagged external and lands in the external map; the unflagged root goes
  // to the internal one.
  EXPECT_EQ(count.External_component_map.Success_map.at("MYSQL"), 1);
  EXPECT_EQ(count.Internal_component_map.Success_map.at("php"), 1);
}

// A thousand errors with the same id must not pile up entries. The empty id is run as well, since
// it has to act as an ordinary key here.
TEST_F(StagesTest, ManyErrorsWithOneTraceIdKeepOneTrace) {
  for (const std::string id : {"same", ""}) {
    SCOPED_TRACE("trace id [" + id + "]");
    // Starts the second id from empty metrics, so that its size check does not see the entry left
    // by the first.
    metrics_ = InstanceMetrics();
    for (int i = 0; i < 1000; ++i) {
      APMData error = Shop(id, 100, 500);
      error.Method_info.Span_info[0].Stacktrace = Stack("s");
      Process(std::move(error));
    }
    // At 100 ms these are not slow, so the one entry comes from the trace list, where an empty id
    // is still visible.
    EXPECT_EQ(Kept(), std::vector<std::string>{id});
    EXPECT_EQ(metrics_.Component_metrics_map.at(kName).Transaction_component_map.size(), 1u);
  }
}

// A trace that cannot be built must cost only itself: the other metrics are still taken and later
// transactions keep their traces.
TEST_F(StagesTest, TreeThatIsNotATreeIsLoggedAndCountedButNotKept) {
  APMData cycle = Shop("cyc", 900);
  auto& spans = cycle.Method_info.Span_info;
  spans[0].Parentspanid = "2";  // 1 and 2 name each other as parent
  Process(std::move(cycle));
  EXPECT_EQ(log_.Count("WARNING", "Trace of transaction [transaction/http/shop] not kept [span 0 reached twice]"), 1);
  EXPECT_TRUE(Kept().empty());
  // The maximum moves to 900 although the trace was refused.
  EXPECT_EQ(metrics_.Tracetree_metrics_map.at(kName).Transaction_max_duration, 900);
  EXPECT_EQ(metrics_.Component_metrics_map.at(kName).Overall_component_map.size(), 2u);

  // A good error trace after the broken one shows that the failure left no state that blocks the
  // next transaction.
  APMData error = Shop("err", 100, 500);
  error.Method_info.Span_info[0].Stacktrace = Stack("s");
  Process(std::move(error));
  EXPECT_EQ(Kept(), std::vector<std::string>{"err"});

  APMData empty = Shop("none", 1000);  // slow, without spans
  empty.Method_info.Span_info.clear();
  Process(std::move(empty));
  // Having no spans is reported at DEBUG, while the cycle above is a WARNING.
  EXPECT_EQ(log_.Count("DEBUG", "Trace of transaction [transaction/http/shop] not kept [transaction has no spans]"), 1);
  EXPECT_EQ(Kept(), std::vector<std::string>{"err"});
}

TEST_F(StagesTest, MetricsAndTraceLinesInOrder) {
  Process(Shop("t1", 10));
  std::vector<std::string> lines;
  for (const auto& line : (log_.Flush(), log_.Lines())) {
    // Selects just the lines of the metrics and trace steps; messages such as "Processing
    // Transactioninfo" do not contain "data" and drop out.
    if (line.message.find("data") != std::string::npos) lines.push_back(line.level + " " + line.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"DEBUG Processing Metricsdata", "DEBUG Processed Metricsdata",
                                             "DEBUG Processing Tracedata", "DEBUG Processed Tracedata"}));
}

// Sums are stored as one total (1.5 + 2.5 = 4), averages as their parts: total 6, minimum 1,
// maximum 3 over 3 values. The mean itself is not among the checked fields.
TEST_F(StagesTest, ApplicationParametersIntoTheInstanceSumsAndAverages) {
  APMData record = Shop("t1", 10);
  record.App_parameters.Sum["items"] = utiljson::List<double>({1.5, 2.5});
  record.App_parameters.Average["load"] = utiljson::List<double>({3, 1, 2});
  Process(std::move(record));
  EXPECT_EQ(metrics_.Appparametersum_metrics.at("items").Total, 4);
  const appparameters::AverageMetricsValue& load = metrics_.Appparameteraverage_metrics.at("load");
  EXPECT_EQ(load.Total, 6);
  EXPECT_EQ(load.Minimum, 1);
  EXPECT_EQ(load.Maximum, 3);
  EXPECT_EQ(load.Count, 3);
}

}  // namespace
}  // namespace apmprocessor
