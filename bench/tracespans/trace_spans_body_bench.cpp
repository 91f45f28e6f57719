// The "/arh/trace_spans" bodies: how long one full body takes to write, and
// how much memory a send takes beyond the records it sends.
//
//   BodyWrite/35000  forming the first body of a snapshot of 35000 span
//       records (100 traces of 350 spans, made by the span-record stage
//       from normalised agent-simulator transactions): the records counted
//       and one body of 35000 written. body_bytes is its size; the goal is
//       at most 50 ms.
//   BodyWrite/35000/warm_buffer  the same records into a buffer reused
//       from the iteration before: the writing without the first touch of
//       new memory.
//   FreshBuffer/35000x670  new memory of a body's size filled with
//       record-sized copies: what the first touch of a body's memory costs
//       on this machine, whatever writes it.
//   SendPeak/70001   the whole trace-spans request of a snapshot of 70001
//       records (three bodies) through the collector request with a sender
//       that answers at once: peak_growth_bytes is the highest resident
//       memory during the send less the resident memory before it (freed
//       heap returned first), body_bytes the largest body, and
//       peak_per_body their ratio; the goal is about 1 (the send holds one
//       body at a time, formed just before its post, and the request takes
//       it without a copy).
//
//   build/release/bench/trace_spans_body_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/tracespans/span_inputs.h"
#include "cmd/service/apmsend/requests.h"
#include "internal/apm/communication/request/arhtracespans.h"
#include "pkg/utiltest/capture_log.h"
#include "pkg/utiltest/temp_root.h"

namespace {

using apmprocessor::InstanceMetrics;

// `traces` transactions of `spans` spans each through the span-record stage.
void Fill(InstanceMetrics& metrics, int traces, int spans, uint64_t first_sequence) {
  utiltest::CaptureLog capture(utillogger::WARNING);
  const response::ConfigInfoSnapshot settings = spanbench::CaptureAllSettings();
  auto expressions = transactiondata::InitialiseRegularExpressions(capture.log());
  apmprocessor::TraceSpans stage({[] { return std::string("quillmet"); }, "1.0.2.0"});
  for (int i = 0; i < traces; ++i) {
    transactiondata::APMData record =
        spanbench::Normalised(capture.log(), *settings, *expressions, spans, first_sequence + i);
    stage.Process({*settings, record.Application_info, record.Transaction_info, record.Method_info}, metrics);
  }
}

std::size_t Records(const InstanceMetrics& metrics) {
  std::size_t records = 0;
  for (const auto& [id, trace] : metrics.Tracespan_metrics_map) records += trace.Spans.size();
  return records;
}

void BodyWrite(benchmark::State& state) {
  InstanceMetrics snapshot;
  Fill(snapshot, 100, 350, 1);
  if (Records(snapshot) != 35000) state.SkipWithError("not 35000 records");
  std::size_t bytes = 0;
  for (auto _ : state) {
    utilerror::Result<request::TraceSpansBodies> bodies = request::FormArhTraceSpansJson(snapshot);
    std::optional<utilerror::Result<std::string>> body = bodies->Next();
    bytes = (*body)->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BodyWrite)->Name("BodyWrite/35000")->Unit(benchmark::kMillisecond);

// The same records written into one buffer kept from the iteration before:
// the writing alone, without the first touch of a new body's memory.
void BodyWriteWarm(benchmark::State& state) {
  InstanceMetrics snapshot;
  Fill(snapshot, 100, 350, 1);
  std::string body;
  for (auto _ : state) {
    body.clear();
    utiljson::Writer w(body);
    tracespans::SpanRecordWriter records;
    w.BeginList();
    for (const auto& [id, trace] : snapshot.Tracespan_metrics_map) {
      for (const tracespans::SpanMetrics& span : trace.Spans) records.Write(w, span);
    }
    w.EndList();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BodyWriteWarm)->Name("BodyWrite/35000/warm_buffer")->Unit(benchmark::kMillisecond);

// The floor of a new body on this machine: new memory of a body's size
// (mapped for the purpose, as the allocator maps large blocks) filled with
// copies of 670-byte pieces, a record's size.
void FreshBuffer(benchmark::State& state) {
  const std::string piece(670, 'x');
  const std::size_t size = 35000 * piece.size();
  for (auto _ : state) {
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    char* at = static_cast<char*>(mapped);
    for (int i = 0; i < 35000; ++i, at += piece.size()) std::memcpy(at, piece.data(), piece.size());
    benchmark::DoNotOptimize(mapped);
    munmap(mapped, size);
  }
}
BENCHMARK(FreshBuffer)->Name("FreshBuffer/35000x670")->Unit(benchmark::kMillisecond);

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:").
std::size_t StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

// Answers every post at once; remembers the largest body.
class QuickSender : public utilhttp::Sender {
 public:
  utilhttp::Response Send(const utilhttp::Request& request) override {
    largest = std::max(largest, request.Body.size());
    ++posts;
    utilhttp::Response response;
    response.Code = 200;
    response.Body = "{}";
    return response;
  }
  std::size_t largest = 0;
  int posts = 0;
};

serviceconfig::ServiceConfig Config() {
  serviceconfig::ServiceConfig config;
  config.exporterconfiguration.License_key = "abcdef1234567890";
  config.exporterconfiguration.Server_host = "http://127.0.0.1:9";
  return config;
}

void SendPeak(benchmark::State& state) {
  utiltest::CaptureLog capture(utillogger::WARNING);
  utiltest::TempRoot root;
  serviceconfig::ConfigStore configuration{Config()};
  instanceconfig::InstanceConfigurationStore store{root.path().string(), capture.log()};
  std::atomic<bool> update_available{false};
  serviceresponse::ResponseHandler responses{store, capture.log(), update_available, [] {}};
  QuickSender sender;
  apmsend::CollectorRequests requests{{capture.log(), configuration, sender, responses, [] { return int64_t{0}; }}};

  InstanceMetrics snapshot;
  Fill(snapshot, 100, 700, 1);
  Fill(snapshot, 1, 1, 1000);
  if (Records(snapshot) != 70001) state.SkipWithError("not 70001 records");
  std::size_t growth = 0;
  for (auto _ : state) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const std::size_t before = StatusBytes("VmRSS:");
    requests.CreateArhTraceSpansRequest("instance", snapshot);
    growth = StatusBytes("VmHWM:") - before;
  }
  if (sender.posts != 3 * static_cast<int>(state.iterations())) state.SkipWithError("not three bodies");
  state.counters["peak_growth_bytes"] = static_cast<double>(growth);
  state.counters["body_bytes"] = static_cast<double>(sender.largest);
  state.counters["peak_per_body"] = static_cast<double>(growth) / static_cast<double>(sender.largest);
}
BENCHMARK(SendPeak)->Name("SendPeak/70001")->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
