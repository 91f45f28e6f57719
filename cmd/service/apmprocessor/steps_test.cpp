/*
 * Calls ProcessTransactionInfo and ProcessMethodInfo directly, without the surrounding pipeline,
 * and checks how settings change a record in place. A test builds settings and a record by hand,
 * runs the step with a captured log, then compares the record's fields and the log lines. The log
 * matters as much as the fields: a step that finishes leaves a first and a last DEBUG line, and
 * one that throws leaves just the first.
 */
#include "cmd/service/apmprocessor/steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/apm/inputdata/transactiondata/databasedetails.h"
#include "internal/apm/inputdata/transactiondata/expressions_testing.h"
#include "pkg/utiljson/json.h"
#include "pkg/utiltest/capture_log.h"

namespace apmprocessor {
namespace {

using namespace transactiondata;

// Returns the captured lines as "LEVEL message", in log order. The flush comes first so that lines
// still pending are part of the answer.
std::vector<std::string> Messages(utiltest::CaptureLog& log) {
  log.Flush();
  std::vector<std::string> messages;
  for (const utiltest::LogLine& line : log.Lines()) messages.push_back(line.level + " " + line.message);
  return messages;
}

TEST(ProcessTransactionInfoTest, AppliesTheSettingsInForceBetweenItsDebugLines) {
  response::ConfigInfo settings;
  settings.Webtransaction_trace_request_headers_record = true;
  // The ignore lists are filled directly because these settings do not go through
  // BuildDerivedMembers.
  settings.Webtransaction_trace_request_headers_ignore_list.Insert("Cookie");
  settings.Webtransaction_trace_input_params_record = true;
  settings.Webtransaction_trace_input_params_ignore_list.Insert("password");
  settings.Webtransaction_record_cputime_enabled = true;
  settings.Bgtransaction_record_memory_allocation_enabled = true;
  settings.Capture_http_network_bytes = true;

  TransactionInfo t;
  // Type 1 makes this a web transaction: the name gets the "transaction/http" prefix, and the
  // Webtransaction settings decide about CPU time.
  t.Transaction_type = 1;
  t.Request_url = "/cart";
  t.Request_headers["Cookie"] = "c";
  t.Request_headers["Accept"] = "a";
  t.Http_input_params["password"] = "p";
  t.Http_input_params["q"] = "q";
  t.Cpu_time = 5;
  t.Memory_usage = 6;
  t.Bytes_in = 7;
  utiltest::CaptureLog log;
  ProcessTransactionInfo(log.log(), t, settings);
  EXPECT_EQ(t.Request_url, "transaction/http/cart");
  EXPECT_EQ(*utiljson::Marshal(t.Request_headers), R"({"Accept":"a"})");
  EXPECT_EQ(*utiljson::Marshal(t.Http_input_params), R"({"q":"q"})");
  EXPECT_EQ(t.Cpu_time, 5);
  EXPECT_EQ(t.Memory_usage, 0);  // memory is recorded for background transactions only
  EXPECT_EQ(t.Bytes_in, 7);
  EXPECT_EQ(Messages(log), (std::vector<std::string>{"DEBUG Processing Transactioninfo",
                                                     "DEBUG Processed Transactioninfo"}));
}

TEST(ProcessTransactionInfoTest, AFailedRecordLeavesOnlyTheFirstLine) {
  response::ConfigInfo settings;
  // A default record has no name, so there is nothing to prefix and the step throws before its
  // closing log line.
  TransactionInfo t;
  utiltest::CaptureLog log;
  EXPECT_THROW(ProcessTransactionInfo(log.log(), t, settings), FailedRecord);
  EXPECT_EQ(Messages(log), (std::vector<std::string>{"DEBUG Processing Transactioninfo"}));
}

TEST(ProcessMethodInfoTest, AppliesTheAgentTypeAndSqlSettingsBetweenItsDebugLines) {
  auto expressions = CompileExpressions();
  DatabaseDetailsCache cache(expressions);
  // Both rounds share one cache, with capture on first. The second round sees the same query again
  // and must still leave the query and table empty.
  for (bool capture : {true, false}) {
    response::ConfigInfo settings;
    settings.Sql_capture_enabled = capture;
    settings.Transaction_trace_sql_parametrize = true;
    ApplicationInfo application;
    application.Application_type = "python";
    MethodInfo method;
    SpanInfo span;
    span.Spanid = "a";
    span.Component = "redis";
    span.Componentinfohost = "cache:6380";
    span.Query = "SELECT * FROM t1 WHERE id = 7";
    method.Span_info.push_back(span);
    utiltest::CaptureLog log;
    ProcessMethodInfo(log.log(), application, method, settings, *expressions, &cache);
    const SpanInfo& out = method.Span_info[0];
    // The host text names port 6380, so the expected 6379 shows that the port does not come from
    // that text for this agent type and component.
    EXPECT_EQ(out.Componentinfoport, 6379);
    // Masking turns "t1" into "t?" and "7" into "?", while the table below stays "t1": the table
    // name is not read from the masked query.
    EXPECT_EQ(*out.Query, capture ? "SELECT * FROM t? WHERE id = ?" : "");
    EXPECT_EQ(*out.Dbtable, capture ? "t1" : "");
    EXPECT_EQ(Messages(log), (std::vector<std::string>{"DEBUG Processing Methodinfo", "DEBUG Processed Methodinfo"}));
  }
}

}  // namespace
}  // namespace apmprocessor
