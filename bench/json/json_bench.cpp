// JSON reading and writing speed: typed decoding of a data-port payload into
// the service's DataPayload record (compared in the same run with a plain
// simdjson parse of the same text) and encoding of a metrics-sized body.
// Each benchmark also reports the heap allocations of one iteration
// ("allocs"), counted by the replaced global operator new below.
#include <simdjson.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/apm/inputdata/transactiondata/apmdata.h"
#include "pkg/utiljson/json.h"
#include "tools/agent-sim/transaction.h"

namespace {

std::atomic<uint64_t>& Allocations() {
  static std::atomic<uint64_t> count{0};
  return count;
}

// Allocations per iteration of the loop that just ran.
void ReportAllocations(benchmark::State& state, uint64_t before) {
  const uint64_t n = Allocations().load(std::memory_order_relaxed) - before;
  state.counters["allocs"] = state.iterations() > 0 ? static_cast<double>(n) / static_cast<double>(state.iterations()) : 0;
}

}  // namespace

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  Allocations().fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using utiljson::Any;
using utiljson::Field;
using utiljson::Fields;
using utiljson::List;
using utiljson::Map;

// A failed web transaction as the agents send it: ten spans (internal calls,
// database queries, external calls), an exception with its stack trace,
// parameters and headers.
std::string Payload() {
  agentsim::TransactionOptions options;
  options.instance_id = "8c1f2e7a90b34c51a6d0f3e2b1c4d5e6";
  options.spans = 10;
  options.error = true;
  options.end_time_ms = 1700000000250;
  return agentsim::BuildDataPayloadJson(options);
}

void BM_DecodeTypedPayload(benchmark::State& state) {
  std::string text = Payload();
  const uint64_t allocs_before = Allocations().load(std::memory_order_relaxed);
  for (auto _ : state) {
    utilerror::Result<transactiondata::DataPayload> payload = transactiondata::DecodeDataPayload(text);
    if (!payload.ok()) state.SkipWithError(payload.error().Message().c_str());
    benchmark::DoNotOptimize(payload);
  }
  ReportAllocations(state, allocs_before);

  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["payload_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeTypedPayload);

void BM_SimdjsonRawParse(benchmark::State& state) {
  std::string text = Payload();
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  const uint64_t allocs_before = Allocations().load(std::memory_order_relaxed);
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto err = parser.parse(padded).get(doc);
    if (err) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  ReportAllocations(state, allocs_before);

  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonRawParse);

void BM_ValidateOnly(benchmark::State& state) {
  std::string text = Payload();
  const uint64_t allocs_before = Allocations().load(std::memory_order_relaxed);
  for (auto _ : state) {
    utilerror::Error err = utiljson::Validate(text);
    benchmark::DoNotOptimize(err);
  }
  ReportAllocations(state, allocs_before);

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
  const uint64_t allocs_before = Allocations().load(std::memory_order_relaxed);
  for (auto _ : state) {
    std::string out;
    out.reserve(size);
    utilerror::Error err = utiljson::MarshalAppend(body, out);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(err);
  }
  ReportAllocations(state, allocs_before);

  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["body_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeMetricsBody);

}  // namespace

BENCHMARK_MAIN();
