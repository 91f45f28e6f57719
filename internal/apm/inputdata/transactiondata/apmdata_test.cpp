#include "internal/apm/inputdata/transactiondata/apmdata.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/utiljson/decode_testing.h"

namespace transactiondata {
namespace {

constexpr const char* kFullPayload = R"({
  "datalake": {"data": true, "values": [{"appkey": "app-1", "metrics": [
      {"metricname": "queue.depth", "metrictype": "Gauge", "unit": "thousand", "unittype": "count",
       "timestamp": 1700000000000, "raw": [1, 2.5], "tags": {"env": "prod"}}]}]},
  "apm": {
    "data": true, "type": 0,
    "application_info": {"instance_id": "inst-42", "application_name": "shop", "application_type": "php"},
    "transaction_info": {
      "async": 0, "transaction_type": 1, "dt_count": 2, "httpcode": 503, "bytes_in": 10, "bytes_out": 20,
      "e_time": 1700000000130, "thread_id": 7, "s_time": 1700000000100, "cputime": 300, "memalloc": 4096,
      "http_host": "shop.test", "t_name": "/cart", "http_method_name": "GET", "http_query_str": "a=1",
      "trace_id": "tr-1", "session_id": "s-1", "thread_name": "main",
      "custom_params": {"tier": ["gold", 3]},
      "http_headers": {"Host": "shop.test", "X-Count": 2},
      "http_input_params": {"q": "shoes"}, "bckgrnd_input_params": {"job": {"id": 5}},
      "rum_appkey": "not a wire key", "transaction_duration": 999
    },
    "method_info": {"span_info": [
      {"ar": true, "ex": 1, "if": 0, "ie": 1, "pn": 3306, "md": 5, "st": 100, "et": 130, "fn": "query",
       "cn": "MYSQL", "si": "1", "psi": "", "qs": "SELECT 1", "hn": "db:3306", "dn": "shop",
       "dt": {"traceparent": "00-ab"}, "mst": [["a.php", "f", 3]],
       "ei": [{"err_clz": "PDOException", "filename": "a.php", "linenumber": 12, "level": "error",
               "time": 1700000000110, "str": "gone away"}]}
    ]},
    "app_parameters": {"sum": {"orders": [1, 2]}, "average": {"basket": [10.5]}},
    "nvm": {"b": [1, "x", null], "a": true}
  }
})";

TEST(DecodeDataPayloadTest, ReadsEveryWireKey) {
  utilerror::Result<DataPayload> decoded = DecodeDataPayload(kFullPayload);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  const APMData& apm = decoded->APM_data;
  EXPECT_TRUE(apm.Data);
  EXPECT_EQ(apm.Type, 0);
  EXPECT_EQ(apm.Application_info.Instance_id, "inst-42");
  EXPECT_EQ(apm.Application_info.Application_name, "shop");
  EXPECT_EQ(apm.Application_info.Application_type, "php");

  const TransactionInfo& t = apm.Transaction_info;
  EXPECT_EQ(t.Async, 0);
  EXPECT_EQ(t.Transaction_type, 1);
  EXPECT_EQ(t.Distributedtrace_count, 2);
  EXPECT_EQ(t.Response_code, 503);
  EXPECT_EQ(t.Bytes_in, 10);
  EXPECT_EQ(t.Bytes_out, 20);
  EXPECT_EQ(t.End_time, 1700000000130);
  EXPECT_EQ(t.Thread_id, 7);
  EXPECT_EQ(t.Start_time, 1700000000100);
  EXPECT_EQ(t.Cpu_time, 300);
  EXPECT_EQ(t.Memory_usage, 4096);
  EXPECT_EQ(t.Http_host, "shop.test");
  EXPECT_EQ(t.Request_url, "/cart");
  EXPECT_EQ(t.Request_method, "GET");
  EXPECT_EQ(t.Query_string, "a=1");
  EXPECT_EQ(t.Trace_id, "tr-1");
  EXPECT_EQ(t.Session_id, "s-1");
  EXPECT_EQ(t.Thread_name, "main");
  ASSERT_EQ(t.Custom_params.at("tier").size(), 2u);
  EXPECT_EQ(t.Custom_params.at("tier")[0].AsString(), "gold");
  EXPECT_EQ(t.Custom_params.at("tier")[1].AsDouble(), 3.0);
  EXPECT_EQ(t.Request_headers.at("Host").AsString(), "shop.test");
  EXPECT_EQ(t.Http_input_params.at("q").AsString(), "shoes");
  EXPECT_TRUE(t.Bckgrnd_input_params.at("job").IsObject());
  // Derived fields have no wire key.
  EXPECT_EQ(t.Rum_appkey, "");
  EXPECT_EQ(t.Transaction_duration, 0);

  ASSERT_EQ(apm.Method_info.Span_info.size(), 1u);
  const SpanInfo& s = apm.Method_info.Span_info[0];
  EXPECT_TRUE(s.Isasyncroot);
  EXPECT_EQ(s.Isexternal, 1);
  EXPECT_EQ(s.Isfault, 0);
  EXPECT_EQ(s.Iserror, 1);
  EXPECT_EQ(s.Componentinfoport, 3306);
  EXPECT_EQ(s.Duration, 5);
  EXPECT_EQ(s.Starttime, 100);
  EXPECT_EQ(s.Endtime, 130);
  EXPECT_EQ(s.Function, "query");
  EXPECT_EQ(s.Component, "MYSQL");
  EXPECT_EQ(s.Spanid, "1");
  EXPECT_EQ(s.Parentspanid, "");
  EXPECT_EQ(*s.Query, "SELECT 1");
  EXPECT_EQ(*s.Componentinfohost, "db:3306");
  EXPECT_EQ(*s.Dbname, "shop");
  EXPECT_EQ(s.Distributedtracing->at("traceparent").AsString(), "00-ab");
  ASSERT_EQ(s.Stacktrace->size(), 1u);
  EXPECT_TRUE((*s.Stacktrace)[0].IsList());
  ASSERT_EQ(s.Einfo->size(), 1u);
  EXPECT_EQ((*s.Einfo)[0].Exception_class, "PDOException");
  EXPECT_EQ((*s.Einfo)[0].File_name, "a.php");
  EXPECT_EQ((*s.Einfo)[0].Line_number, 12);
  EXPECT_EQ((*s.Einfo)[0].Level, "error");
  EXPECT_EQ((*s.Einfo)[0].Time, 1700000000110);
  EXPECT_EQ((*s.Einfo)[0].Message, "gone away");

  EXPECT_EQ(apm.App_parameters.Sum.at("orders"), (std::vector<double>{1, 2}));
  EXPECT_EQ(apm.App_parameters.Average.at("basket"), (std::vector<double>{10.5}));

  const CustomMetricsData& cm = decoded->Custom_metrics_data;
  EXPECT_TRUE(cm.Data);
  ASSERT_EQ(cm.Values.size(), 1u);
  EXPECT_EQ(cm.Values[0].Appkey, "app-1");
  ASSERT_EQ(cm.Values[0].Metrics.size(), 1u);
  const Metric& m = cm.Values[0].Metrics[0];
  EXPECT_EQ(m.Metric_name, "queue.depth");
  EXPECT_EQ(m.Metric_type, "Gauge");
  EXPECT_EQ(m.Unit, "thousand");
  EXPECT_EQ(m.Unit_type, "count");
  EXPECT_EQ(m.Timestamp, 1700000000000);
  EXPECT_EQ(m.Raw, (std::vector<double>{1, 2.5}));
  EXPECT_EQ(m.Tags.at("env"), "prod");
}

TEST(DecodeDataPayloadTest, AnyValuesAreKeptForReEncoding) {
  utilerror::Result<DataPayload> decoded = DecodeDataPayload(kFullPayload);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*utiljson::Marshal(decoded->APM_data.NVM), R"({"a":true,"b":[1,"x",null]})");
  EXPECT_EQ(*utiljson::Marshal(decoded->APM_data.Transaction_info.Bckgrnd_input_params), R"({"job":{"id":5}})");
  EXPECT_EQ(*utiljson::Marshal(decoded->APM_data.Method_info.Span_info[0].Stacktrace), R"([["a.php","f",3]])");
}

// The tracing data and stack trace of a span, kept as text, write and read
// back exactly as the trees the spans held before, whatever letter case,
// repeats, escapes and numbers the agent sent.
TEST(DecodeDataPayloadTest, TracingDataAndStackTraceMatchTheTreesReadFromTheSameSpan) {
  struct Trees {
    utiljson::Boxed<utiljson::Map<std::string, utiljson::Any>> Distributedtracing;
    utiljson::Boxed<utiljson::List<utiljson::Any>> Stacktrace;
    static constexpr auto JsonFields() {
      return utiljson::Fields(utiljson::Field("dt", &Trees::Distributedtracing),
                              utiljson::Field("mst", &Trees::Stacktrace));
    }
  };
  const std::vector<std::string> spans = {
      R"({"dt":{"traceparent":"00-ab-01"},"mst":[["App\\Repo","find","/src/Repo.php",41]]})",
      R"({"DT":{"z":1,"a":{"y":2,"x":[1.0,-0,1e21,12345678901234567890]}},"MST":[{"b":1,"a":2,"b":3}]})",
      R"({"dt":{"a":1},"Dt":{"b":"<&>"},"mst":[1],"mst":["\u00e9\ud83d\ude00\u2028"]})",
      R"({"dt":null,"mst":null})",
      R"({"dt":{},"mst":[]})",
      "{\"mst\":[\"bad \xff byte\"],\"dt\":{\"k\":\"\\ud800\"}}",
  };
  for (const std::string& span : spans) {
    SCOPED_TRACE(span);
    utilerror::Result<DataPayload> decoded =
        DecodeDataPayload(R"({"apm":{"data":true,"method_info":{"span_info":[)" + span + "]}}}");
    ASSERT_TRUE(decoded.ok());
    Trees trees;
    ASSERT_FALSE(utiljson::Unmarshal(span, trees));
    const SpanInfo& s = decoded->APM_data.Method_info.Span_info.at(0);
    EXPECT_EQ(*utiljson::Marshal(s.Distributedtracing), *utiljson::Marshal(trees.Distributedtracing));
    EXPECT_EQ(*utiljson::Marshal(s.Stacktrace), *utiljson::Marshal(trees.Stacktrace));
    EXPECT_EQ(*s.Distributedtracing, *trees.Distributedtracing);
    EXPECT_EQ(*s.Stacktrace, *trees.Stacktrace);
  }
}

// Spans are written back (traces) member by member: every key, in the
// declared order, with the members the agent left out as their zero values.
TEST(DecodeDataPayloadTest, SpansAreWrittenBackWithEveryKeyInOrder) {
  struct Case {
    std::string span;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"{}",
       R"({"ar":false,"ex":0,"if":0,"ie":0,"pn":0,"md":0,"st":0,"et":0,"fn":"","cn":"","si":"","psi":"",)"
       R"("qs":"","hn":"","dn":"","dt":null,"mst":null,"ei":null})"},
      {R"({"si":"2","psi":"1","qs":"","hn":"","dn":"","dt":{},"mst":[],"ei":[]})",
       R"({"ar":false,"ex":0,"if":0,"ie":0,"pn":0,"md":0,"st":0,"et":0,"fn":"","cn":"","si":"2","psi":"1",)"
       R"("qs":"","hn":"","dn":"","dt":{},"mst":[],"ei":[]})"},
      {R"({"ei":[{"err_clz":"E"}],"dt":{"b":1,"a":[true]},"qs":"SELECT 1","ar":true})",
       R"({"ar":true,"ex":0,"if":0,"ie":0,"pn":0,"md":0,"st":0,"et":0,"fn":"","cn":"","si":"","psi":"",)"
       R"("qs":"SELECT 1","hn":"","dn":"","dt":{"a":[true],"b":1},"mst":null,)"
       R"("ei":[{"err_clz":"E","filename":"","linenumber":0,"level":"","time":0,"str":""}]})"},
  };
  for (const Case& c : cases) {
    utilerror::Result<DataPayload> decoded =
        DecodeDataPayload(R"({"apm":{"data":true,"method_info":{"span_info":[)" + c.span + "]}}}");
    ASSERT_TRUE(decoded.ok()) << c.span;
    EXPECT_EQ(*utiljson::Marshal(decoded->APM_data.Method_info.Span_info.at(0)), c.written) << c.span;
  }
}

// A span as the agents send it, every key present and most of them empty,
// holds no memory beyond its own object.
TEST(DecodeDataPayloadTest, EmptySpanMembersHoldNoMemory) {
  std::string spans;
  for (int i = 0; i < 1000; ++i) {
    spans += std::string(i > 0 ? "," : "") +
             R"({"ar":false,"ex":0,"if":0,"ie":0,"pn":0,"md":3,"st":100,"et":103,"fn":"f","cn":"PHP","si":"s",)"
             R"("psi":"p","qs":"","hn":"","dn":"","dt":{},"mst":[],"ei":[]})";
  }
  const std::string json = R"({"apm":{"data":true,"method_info":{"span_info":[)" + spans + "]}}}";
  std::size_t used = 0;
  utilerror::Result<DataPayload> decoded = DecodeDataPayload(json, {.memory_used = &used});
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded->APM_data.Method_info.Span_info.size(), 1000u);
  EXPECT_EQ(used, 1024 * sizeof(SpanInfo)) << "list storage only";
  EXPECT_LE(sizeof(SpanInfo), 320u) << "members most spans leave empty must stay small";

  // The same spans re-encode with their empty lists and maps.
  const SpanInfo& s = decoded->APM_data.Method_info.Span_info[999];
  EXPECT_EQ(*utiljson::Marshal(s.Distributedtracing), "{}");
  EXPECT_EQ(*utiljson::Marshal(s.Einfo), "[]");

  utilerror::Result<DataPayload> refused = DecodeDataPayload(json, {.memory_limit = 100 * sizeof(SpanInfo)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), utiljson::kMemoryLimitError);
}

TEST(DecodeDataPayloadTest, AbsentMembersStayEmpty) {
  utilerror::Result<DataPayload> decoded = DecodeDataPayload(R"({"apm":{"data":true,"transaction_info":{"t_name":"/x"}}})");
  ASSERT_TRUE(decoded.ok());
  const TransactionInfo& t = decoded->APM_data.Transaction_info;
  EXPECT_TRUE(t.Request_headers.IsNull());
  EXPECT_TRUE(t.Request_headers.find("Host") == t.Request_headers.end());
  EXPECT_TRUE(t.Custom_params.IsNull());
  EXPECT_TRUE(decoded->APM_data.Method_info.Span_info.IsNull());
  EXPECT_TRUE(decoded->APM_data.NVM.IsNull());
  EXPECT_FALSE(decoded->Custom_metrics_data.Data);

  utilerror::Result<DataPayload> empty = DecodeDataPayload("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->APM_data.Data);

  // null leaves a field at its zero value.
  utilerror::Result<DataPayload> nulls =
      DecodeDataPayload(R"({"apm":{"data":null,"transaction_info":{"httpcode":null,"http_headers":null}}})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->APM_data.Data);
  EXPECT_EQ(nulls->APM_data.Transaction_info.Response_code, 0);
  EXPECT_TRUE(nulls->APM_data.Transaction_info.Request_headers.IsNull());
}

TEST(DecodeDataPayloadTest, KeysMatchInAnyLetterCase) {
  utilerror::Result<DataPayload> decoded = DecodeDataPayload(
      R"({"APM":{"Data":true,"TRANSACTION_INFO":{"T_NAME":"/upper","Async":3},)"
      R"("Method_Info":{"SPAN_INFO":[{"SI":"9","EI":[{"ERR_CLZ":"E"}]}]}}})");
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded->APM_data.Data);
  EXPECT_EQ(decoded->APM_data.Transaction_info.Request_url, "/upper");
  EXPECT_EQ(decoded->APM_data.Transaction_info.Async, 3);
  EXPECT_EQ(decoded->APM_data.Method_info.Span_info.at(0).Spanid, "9");
  EXPECT_EQ(decoded->APM_data.Method_info.Span_info.at(0).Einfo->at(0).Exception_class, "E");
}

TEST(DecodeDataPayloadTest, WrongKindsMakeThePayloadUndecodable) {
  const std::vector<std::string> cases = {
      R"({"apm":{"data":"true"}})",
      R"({"apm":{"type":"0"}})",
      R"({"apm":{"transaction_info":{"async":1.5}}})",
      R"({"apm":{"transaction_info":{"t_name":5}}})",
      R"({"apm":{"transaction_info":{"http_headers":[]}}})",
      R"({"apm":{"transaction_info":{"custom_params":{"k":"v"}}}})",
      R"({"apm":{"method_info":{"span_info":{}}}})",
      R"({"apm":{"method_info":{"span_info":[{"ar":1}]}}})",
      R"({"apm":{"method_info":{"span_info":[{"ei":{}}]}}})",
      R"({"apm":{"app_parameters":{"sum":{"k":["1"]}}}})",
      R"({"apm":{"application_info":"inst"}})",
      R"({"datalake":{"values":{}}})",
      R"({"apm":[]})",
      R"([])",
      R"("text")",
      R"({"apm":{"data":true})",
  };
  for (const std::string& json : cases) {
    EXPECT_FALSE(DecodeDataPayload(json).ok()) << json;
  }
}

// The payload read from its parsed form and from its text gives the same
// record, error and memory estimate, also when values of every kind land in
// every member.
TEST(DecodeDataPayloadTest, BothReadersAgree) {
  using utiljson::testing::DecodeWith;
  using utiljson::testing::Reader;
  const std::string base = kFullPayload;
  const std::vector<std::string> values = {"0", "-0", "7", "1.5", "1e400", "\"x\"", "\"long enough to be on the heap\"",
                                           "true", "null", "[]", "{}", "[1,\"a\",{\"k\":2}]", "{\"k\":[1]}"};
  std::mt19937 rng(5);
  std::vector<std::string> docs = {base};
  for (int i = 0; i < 400; ++i) {
    // Replace the value after a random colon.
    std::string doc = base;
    size_t at = doc.find(':', rng() % doc.size());
    if (at == std::string::npos) continue;
    size_t end = at + 1;
    while (end < doc.size() && doc[end] == ' ') ++end;
    if (doc[end] == '{' || doc[end] == '[' || doc[end] == '"') continue;  // scalars only: keeps it valid
    while (end < doc.size() && doc[end] != ',' && doc[end] != '}' && doc[end] != ']') ++end;
    doc.replace(at + 1, end - at - 1, values[rng() % values.size()]);
    if (!utiljson::Validate(doc)) docs.push_back(doc);  // a colon inside a string breaks it
  }
  for (const std::string& doc : docs) {
    for (size_t limit : {utiljson::kNoMemoryLimit, size_t{600}}) {
      const utiljson::testing::DecodeOutcome from_document =
          DecodeWith<DataPayload>(Reader::kDocument, doc, {.memory_limit = limit});
      const utiljson::testing::DecodeOutcome from_text =
          DecodeWith<DataPayload>(Reader::kText, doc, {.memory_limit = limit});
      ASSERT_TRUE(from_text.read) << from_text.error << "\n" << doc;
      if (!from_document.read) continue;  // a number beyond range: only the text reader takes it
      EXPECT_EQ(from_document, from_text) << doc;
    }
  }
}

}  // namespace
}  // namespace transactiondata
