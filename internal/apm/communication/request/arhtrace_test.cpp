/*
 * Checks the trace request body byte for byte: snapshots are built in memory and the text
 * FormArhTraceJson returns is compared with JSON put together by hand. Trace() makes a kept trace
 * with fixed figures and Tree() gives the JSON its call tree must turn into, so a change to one
 * needs the same change in the other. The tests cover snapshots with nothing to send, a full body
 * with its order and optional keys, and a value JSON cannot represent.
 */
#include "internal/apm/communication/request/arhtrace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "pkg/utiljson/json.h"

namespace request {
namespace {

using tracetree::TracetreeMetricValue;

// A kept trace with a root span and one child.
TracetreeMetricValue Trace(const std::string& name, const std::string& trace_id, int64_t duration) {
  TracetreeMetricValue v;
  v.Response_code = 200;
  v.Distributedtrace_count = 1;
  v.Method_count = 2;
  // The two byte counts differ so that a body with "hbytesin" (10) and "hbytes" (20) swapped would
  // fail the comparison.
  v.Bytes_in = 10;
  v.Bytes_out = 20;
  v.Transaction_duration = duration;
  v.Thread_id = 7;
  v.Start_time = 1700000000000;
  v.Cpu_time = 3;
  v.Memory_usage = 4;
  v.Request_method = "GET";
  v.Query_string = "q=1";
  v.Trace_id = trace_id;
  v.Exact_url = "srv/x";
  v.Request_url = name;
  utiljson::List<transactiondata::SpanInfo> spans(2);
  spans[0].Function = "main";
  spans[0].Duration = duration;
  // Children are given by their position in the span list: the 1 makes spans[1] a child of
  // spans[0], the root that populateTrace is told to start from.
  spans[0].Childrenindex = utiljson::List<int64_t>(std::vector<int64_t>{1});
  spans[1].Function = "query";
  spans[1].Component = "MYSQL";
  spans[1].Query = "SELECT 1";
  // A true result stands for an error, so EXPECT_FALSE asserts that the tree was built.
  EXPECT_FALSE(tracetree::populateTrace(spans, v.Transaction_trace, 0));
  return v;
}

// The last element of a node is its list of children, null for a leaf; the one before it is an
// object with the query, null for the root, which has none.
constexpr const char* kTree = R"([0,"main","",%d,0,null,[[0,"query","MYSQL",0,0,{"query":"SELECT 1"},null]]])";

std::string Tree(int64_t duration) {
  std::string tree = kTree;
  // Fills in the root's duration, so 900 gives [0,"main","",900,0,null,...]. The child's stays 0
  // because Trace() sets none for it.
  tree.replace(tree.find("%d"), 2, std::to_string(duration));
  return tree;
}

TEST(ArhTraceTest, NoKeptTraceIsAnError) {
  instancemetrics::InstanceMetrics snapshot;
  auto body = FormArhTraceJson(2, snapshot);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Message(), "no trace data available for this instance");
  // Two reasons to pass a name over are tested together: "a" is listed but its record holds no
  // trace, only a high duration, and "b" holds a trace but is not listed.
  snapshot.Transaction_name_list->Insert("a");
  snapshot.Tracetree_metrics_map["a"].Transaction_max_duration = 900;  // an empty record
  snapshot.Tracetree_metrics_map["b"].Transaction_trace_highresponse = Trace("b", "t", 900);  // not in the name list
  EXPECT_EQ(FormArhTraceJson(2, snapshot).error().Message(), "no trace data available for this instance");
  // A slow slot holding a transaction without trace id is not written.
  snapshot.Tracetree_metrics_map["a"].Transaction_trace_highresponse = Trace("a", "", 900);
  EXPECT_FALSE(FormArhTraceJson(2, snapshot).ok());
}

TEST(ArhTraceTest, EntriesByNameListThenSlowWithTheirSummaries) {
  instancemetrics::InstanceMetrics snapshot;
  snapshot.Last_send_time = 1700000000000;
  // Inserted out of order on purpose; the expected body has "ta" before "tb".
  for (const char* name : {"tb", "ta", "tc"}) snapshot.Transaction_name_list->Insert(name);
  tracetree::TracetreeMetrics& a = snapshot.Tracetree_metrics_map["ta"];
  a.Transaction_trace_list.push_back(Trace("ta", "e1", 100));
  a.Transaction_trace_list.push_back(Trace("ta", "x1", 50));
  a.Transaction_trace_highresponse = Trace("ta", "s1", 900);
  a.Transaction_trace_highresponse.Request_headers["Host"] = utiljson::Any("srv");
  a.Transaction_trace_highresponse.Custom_params["k"].push_back(utiljson::Any(1.5));
  // Both parameter maps are filled here, yet s1 below expects "http_input_params" alone: the HTTP
  // parameters take precedence over the background ones.
  a.Transaction_trace_highresponse.Http_input_params["p"] = utiljson::Any("1");
  a.Transaction_trace_highresponse.Bckgrnd_input_params["b"] = utiljson::Any("2");
  tracetree::TracetreeMetrics& b = snapshot.Tracetree_metrics_map["tb"];
  b.Transaction_trace_highresponse = Trace("tb", "s2", 700);
  b.Transaction_trace_highresponse.Bckgrnd_input_params["b"] = utiljson::Any("2");
  // An HTTP map without entries must not hide the background parameters, so s2 expects
  // "bckgrnd_input_params".
  b.Transaction_trace_highresponse.Http_input_params = transactiondata::AnyMap::Empty();
  snapshot.Tracetree_metrics_map["tc"];  // nothing kept

  snapshot.Error_metrics_map["ta"].Transaction_errors_map["e1"].Stacktrace.push_back(utiljson::Any("f:1"));
  exceptions::ExceptionInfo info;
  info.Exception_class = "X";
  info.Level = "error";
  info.Time = 5;
  info.Message = "m<1>";
  snapshot.Exception_metrics_map["ta"].Transaction_exceptions_map["x1"].Exceptions_list.push_back(info);
  component::ComponentCount count;
  count.Internal_component_map.Success_map["php"] = 1;
  count.External_component_map.Fail_map["MYSQL"] = 2;
  snapshot.Component_metrics_map["ta"].Transaction_component_map["e1"] = count;
  // No trace has the id "other", so these counts must not turn up anywhere in the body.
  snapshot.Component_metrics_map["ta"].Transaction_component_map["other"] = count;

  auto body = FormArhTraceJson(1700000060000, snapshot);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  // The summary is split here because its keys are sorted: "int_components" and "loginfo", when
  // present, fall between "httpcode" and "memalloc", that is between common_tail and rest().
  const std::string common_tail =
      R"("http_method_name":"GET","http_query_str":"q=1","httpcode":200,)";
  auto rest = [](const std::string& name, const std::string& id, int64_t duration) {
    return R"("memalloc":4,"method_count":2,"r_time":)" + std::to_string(duration) +
           R"(,"s_time":1700000000000,"t_name":")" + name + R"(","thread_id":7,"trace_id":")" + id + R"("})";
  };
  // Only e1 has a stack trace and component counts under its id, so only its summary has "err_st"
  // and the two component keys; the other summaries leave these keys out rather than writing null.
  const std::string e1 =
      R"([{"cputime":3,"custom_params":null,"dt_count":1,"err_st":["f:1"],"exact_url":"srv/x",)"
      R"("ext_components":{"success":{},"fail":{"MYSQL":2}},"hbytes":20,"hbytesin":10,"http_headers":null,)" +
      common_tail + R"("int_components":{"success":{"php":1},"fail":{}},)" + rest("ta", "e1", 100) + "," + Tree(100) +
      "]";
  const std::string x1 =
      R"([{"cputime":3,"custom_params":null,"dt_count":1,"exact_url":"srv/x","hbytes":20,"hbytesin":10,)"
      R"("http_headers":null,)" +
      common_tail + R"("loginfo":[{"err_clz":"X","level":"error","time":5,"str":"m\u003c1\u003e"}],)" +
      rest("ta", "x1", 50) + "," + Tree(50) + "]";
  const std::string s1 =
      R"([{"cputime":3,"custom_params":{"k":[1.5]},"dt_count":1,"exact_url":"srv/x","hbytes":20,"hbytesin":10,)"
      R"("http_headers":{"Host":"srv"},"http_input_params":{"p":"1"},)" +
      common_tail + rest("ta", "s1", 900) + "," + Tree(900) + "]";
  const std::string s2 =
      R"([{"bckgrnd_input_params":{"b":"2"},"cputime":3,"custom_params":null,"dt_count":1,"exact_url":"srv/x",)"
      R"("hbytes":20,"hbytesin":10,"http_headers":null,)" +
      common_tail + rest("tb", "s2", 700) + "," + Tree(700) + "]";
  // "tc" is listed but kept nothing, so it adds no entry and no stray comma.
  EXPECT_EQ(*body, "[1700000000000,1700000060000,[" + e1 + "," + x1 + "," + s1 + "," + s2 + "]]");
  EXPECT_FALSE(utiljson::Validate(*body));
}

TEST(ArhTraceTest, ValueJsonCannotHoldIsAnError) {
  instancemetrics::InstanceMetrics snapshot;
  snapshot.Transaction_name_list->Insert("a");
  TracetreeMetricValue v = Trace("a", "t", 900);
  // JSON has no form for NaN. One such value in a custom parameter fails the whole call instead of
  // dropping the entry or writing a broken body.
  v.Custom_params["k"].push_back(utiljson::Any(std::nan("")));
  snapshot.Tracetree_metrics_map["a"].Transaction_trace_highresponse = v;
  EXPECT_FALSE(FormArhTraceJson(2, snapshot).ok());
}

}  // namespace
}  // namespace request
