// JSON reading and writing speed: typed decoding of a transaction payload
// (compared in the same run with a plain simdjson parse of the same text)
// and encoding of a metrics-sized body.
#include <simdjson.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/utiljson/json.h"

namespace {

using utiljson::Any;
using utiljson::Field;
using utiljson::Fields;
using utiljson::List;
using utiljson::Map;

struct ApplicationInfo {
  std::string Instance_id, Application_name, Application_type;
  static constexpr auto JsonFields() {
    using T = ApplicationInfo;
    return Fields(Field("instance_id", &T::Instance_id), Field("application_name", &T::Application_name),
                  Field("application_type", &T::Application_type));
  }
};

struct TransactionInfo {
  int64_t Async = 0, Transaction_type = 0, Distributedtrace_count = 0, Response_code = 0;
  int64_t Bytes_in = 0, Bytes_out = 0, End_time = 0, Thread_id = 0, Start_time = 0, Cpu_time = 0, Memory_usage = 0;
  std::string Http_host, Request_url, Request_method, Query_string, Trace_id, Session_id, Thread_name;
  Map<std::string, List<Any>> Custom_params;
  Map<std::string, Any> Request_headers, Http_input_params, Bckgrnd_input_params;
  static constexpr auto JsonFields() {
    using T = TransactionInfo;
    return Fields(Field("async", &T::Async), Field("transaction_type", &T::Transaction_type),
                  Field("dt_count", &T::Distributedtrace_count), Field("httpcode", &T::Response_code),
                  Field("bytes_in", &T::Bytes_in), Field("bytes_out", &T::Bytes_out), Field("e_time", &T::End_time),
                  Field("thread_id", &T::Thread_id), Field("s_time", &T::Start_time), Field("cputime", &T::Cpu_time),
                  Field("memalloc", &T::Memory_usage), Field("http_host", &T::Http_host),
                  Field("t_name", &T::Request_url), Field("http_method_name", &T::Request_method),
                  Field("http_query_str", &T::Query_string), Field("trace_id", &T::Trace_id),
                  Field("session_id", &T::Session_id), Field("thread_name", &T::Thread_name),
                  Field("custom_params", &T::Custom_params), Field("http_headers", &T::Request_headers),
                  Field("http_input_params", &T::Http_input_params),
                  Field("bckgrnd_input_params", &T::Bckgrnd_input_params));
  }
};

struct EInfo {
  std::string Exception_class, File_name;
  int64_t Line_number = 0;
  std::string Level;
  int64_t Time = 0;
  std::string Message;
  static constexpr auto JsonFields() {
    using T = EInfo;
    return Fields(Field("err_clz", &T::Exception_class), Field("filename", &T::File_name),
                  Field("linenumber", &T::Line_number), Field("level", &T::Level), Field("time", &T::Time),
                  Field("str", &T::Message));
  }
};

struct SpanInfo {
  bool Isasyncroot = false;
  int64_t Isexternal = 0, Isfault = 0, Iserror = 0, Componentinfoport = 0, Duration = 0;
  int64_t Starttime = 0, Endtime = 0;
  std::string Function, Component, Spanid, Parentspanid, Query, Componentinfohost, Dbname;
  Map<std::string, Any> Distributedtracing;
  List<Any> Stacktrace;
  List<EInfo> Einfo;
  static constexpr auto JsonFields() {
    using T = SpanInfo;
    return Fields(Field("ar", &T::Isasyncroot), Field("ex", &T::Isexternal), Field("if", &T::Isfault),
                  Field("ie", &T::Iserror), Field("pn", &T::Componentinfoport), Field("md", &T::Duration),
                  Field("st", &T::Starttime), Field("et", &T::Endtime), Field("fn", &T::Function),
                  Field("cn", &T::Component), Field("si", &T::Spanid), Field("psi", &T::Parentspanid),
                  Field("qs", &T::Query), Field("hn", &T::Componentinfohost), Field("dn", &T::Dbname),
                  Field("dt", &T::Distributedtracing), Field("mst", &T::Stacktrace), Field("ei", &T::Einfo));
  }
};

struct MethodInfo {
  List<SpanInfo> Span_info;
  static constexpr auto JsonFields() { return Fields(Field("span_info", &MethodInfo::Span_info)); }
};

struct AppParameters {
  Map<std::string, List<double>> Sum, Average;
  static constexpr auto JsonFields() {
    return Fields(Field("sum", &AppParameters::Sum), Field("average", &AppParameters::Average));
  }
};

struct APMData {
  ApplicationInfo Application_info;
  TransactionInfo Transaction_info;
  MethodInfo Method_info;
  AppParameters App_parameters;
  static constexpr auto JsonFields() {
    using T = APMData;
    return Fields(Field("application_info", &T::Application_info), Field("transaction_info", &T::Transaction_info),
                  Field("method_info", &T::Method_info), Field("app_parameters", &T::App_parameters));
  }
};

// A realistic payload: 10 spans, one exception, parameters, headers.
std::string Payload() {
  std::string s;
  s += R"({"application_info":{"instance_id":"8c1f2e7a90b34c51a6d0f3e2b1c4d5e6","application_name":"checkout-service",)";
  s += R"("application_type":"java"},"transaction_info":{"async":0,"transaction_type":1,"dt_count":2,"httpcode":200,)";
  s += R"("bytes_in":512,"bytes_out":20480,"e_time":1700000000250,"thread_id":140213,"s_time":1700000000000,)";
  s += R"("cputime":1830000,"memalloc":4194304,"http_host":"shop.example.internal:8080","t_name":"/api/v2/cart/checkout",)";
  s += R"("http_method_name":"POST","http_query_str":"currency=EUR&express=true","trace_id":"4bf92f3577b34da6a3ce929d0e0e4736",)";
  s += R"("session_id":"sess-7f3a9c","thread_name":"http-nio-8080-exec-12","custom_params":{"cart_size":[3],"coupon":["SPRING10"]},)";
  s += R"JSON("http_headers":{"Accept":"application/json","Content-Type":"application/json","User-Agent":"Mozilla/5.0 (X11; Linux x86_64)",)JSON";
  s += R"("X-Request-Id":"a8d2c7e1-44b0-4c1e-9d7b-2f0c5e8a1b3d"},"http_input_params":{"item":"sku-12345","qty":"2"},)";
  s += R"("bckgrnd_input_params":null},"method_info":{"span_info":[)";
  const char* components[] = {"http", "MYSQL", "redis", "http", "MYSQL", "kafka", "MYSQL", "http", "redis", "MYSQL"};
  for (int i = 0; i < 10; ++i) {
    if (i > 0) s += ",";
    std::string n = std::to_string(i);
    s += R"({"ar":false,"ex":)" + std::string(i % 3 == 0 ? "0" : "1") + R"(,"if":0,"ie":)" + (i == 4 ? "1" : "0");
    s += R"(,"pn":3306,"md":12,"st":17000000000)" + std::to_string(10 + i * 20) + R"(,"et":17000000000)" +
         std::to_string(25 + i * 20);
    s += R"(,"fn":"com.example.checkout.CartRepository.loadItems)" + n + R"(","cn":")" + components[i] + R"(",)";
    s += R"("si":"span-)" + n + R"(","psi":")" + (i == 0 ? std::string() : "span-0") + R"(",)";
    s += R"("qs":"SELECT id, sku, qty, price FROM cart_items WHERE cart_id = ? AND status = 'open'",)";
    s += R"("hn":"db-primary.example.internal:3306","dn":"shop",)";
    s += R"("dt":{"traceparent":"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01","hops":1},)";
    s += R"("mst":[["com.example.checkout.CartRepository","loadItems",42],["com.example.checkout.CartService","checkout",118]])";
    if (i == 4) {
      s += R"(,"ei":[{"err_clz":"java.sql.SQLTimeoutException","filename":"CartRepository.java","linenumber":42,)";
      s += R"("level":"FATAL","time":1700000000095,"str":"Statement cancelled due to timeout or client request"}])";
    }
    s += "}";
  }
  s += R"(]},"app_parameters":{"sum":{"orders":[1,1],"revenue":[129.99]},"average":{"latency_ms":[12.5,14.25,9.75]}}})";
  return s;
}

void BM_DecodeTypedPayload(benchmark::State& state) {
  std::string text = Payload();
  for (auto _ : state) {
    APMData data;
    utilerror::Error err = utiljson::Unmarshal(text, data);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["payload_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeTypedPayload);

void BM_SimdjsonRawParse(benchmark::State& state) {
  std::string text = Payload();
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto err = parser.parse(padded).get(doc);
    if (err) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonRawParse);

void BM_ValidateOnly(benchmark::State& state) {
  std::string text = Payload();
  for (auto _ : state) {
    utilerror::Error err = utiljson::Validate(text);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateOnly);

// A metrics-sized body: per-name metric maps with lists of floats.
struct MetricBody {
  std::string Instance_id;
  int64_t Start_time = 0, End_time = 0;
  Map<std::string, List<double>> Apdex_metrics_map;
  Map<std::string, Map<std::string, List<double>>> Component_metrics;
  Map<int64_t, int64_t> Response_codes;
  List<Any> Positional;
  static constexpr auto JsonFields() {
    using T = MetricBody;
    return Fields(Field("instance_id", &T::Instance_id), Field("s_time", &T::Start_time),
                  Field("e_time", &T::End_time), Field("apdex", &T::Apdex_metrics_map),
                  Field("components", &T::Component_metrics), Field("codes", &T::Response_codes),
                  Field("data", &T::Positional));
  }
};

MetricBody MakeMetrics() {
  MetricBody b;
  b.Instance_id = "8c1f2e7a90b34c51a6d0f3e2b1c4d5e6";
  b.Start_time = 1700000000000;
  b.End_time = 1700000060000;
  for (int i = 0; i < 280; ++i) {
    std::string name = "/api/v2/resource" + std::to_string(i) + "/<id>";
    b.Apdex_metrics_map[name] = {i * 1.25, 0.5 + i, 1e-7 * i, 123456.789, static_cast<double>(i * 7), 0.1};
    auto& comps = b.Component_metrics[name];
    comps["MYSQL"] = {3.0, 14.5, 0.25};
    comps["redis"] = {1.0, 0.75};
  }
  for (int code : {200, 404, 500, 503, 302}) b.Response_codes[code] = code * 3;
  for (int i = 0; i < 100; ++i) {
    Any row = Any::MakeList();
    row.Append(int64_t{1700000000000} + i);
    row.Append("txn-" + std::to_string(i));
    row.Append(i * 0.333);
    row.Append(i % 2 == 0);
    b.Positional.push_back(row);
  }
  return b;
}

void BM_EncodeMetricsBody(benchmark::State& state) {
  MetricBody body = MakeMetrics();
  size_t size = utiljson::Marshal(body)->size();
  for (auto _ : state) {
    std::string out;
    out.reserve(size);
    utilerror::Error err = utiljson::MarshalAppend(body, out);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["body_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeMetricsBody);

}  // namespace

BENCHMARK_MAIN();
