// Cost of turning spans into span records, the step that runs under the
// processing lock for every transaction captured with all traces.
//
//   SpanConversion/<spans>  the span-record stage (the edition word read,
//       conversion, storing under the trace id) for 100 normalised web transactions of `spans`
//       spans each (root, internal, database and external calls in turn;
//       database calls with query and stack frame), 100 trace ids as the
//       early send leaves at most. Preparing the transactions and freeing
//       the records are not timed. ns_per_span is the timed (wall) time
//       per span, cpu_ns_per_span the thread's CPU time per span (steadier
//       on a busy machine); the goal is at most 500.
//
//   build/release/bench/span_conversion_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <vector>

#include "bench/tracespans/span_inputs.h"
#include "pkg/utiltest/capture_log.h"

namespace {

constexpr int kTransactions = 100;

// CPU time of this thread: what the stage costs even when other programs
// take the processor away between its steps.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void SpanConversion(benchmark::State& state) {
  const int spans = static_cast<int>(state.range(0));
  utiltest::CaptureLog capture(utillogger::WARNING);
  const response::ConfigInfoSnapshot settings = spanbench::CaptureAllSettings();
  auto expressions = transactiondata::InitialiseRegularExpressions(capture.log());
  std::vector<transactiondata::APMData> prepared;
  for (int i = 0; i < kTransactions; ++i) {
    prepared.push_back(spanbench::Normalised(capture.log(), *settings, *expressions, spans, i + 1));
  }
  apmprocessor::TraceSpans stage({[] { return std::string("quillmet"); }, "1.0.2.0"});
  double seconds = 0;
  double cpu_seconds = 0;
  int64_t converted = 0;
  for (auto _ : state) {
    std::vector<transactiondata::APMData> batch = prepared;  // the stage takes from its records
    apmprocessor::InstanceMetrics metrics;
    const double cpu_start = ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (transactiondata::APMData& record : batch) {
      const apmprocessor::TransactionRecords records{*settings, record.Application_info, record.Transaction_info,
                                                     record.Method_info};
      stage.Process(records, metrics);
    }
    const auto end = std::chrono::steady_clock::now();
    cpu_seconds += ThreadCpuSeconds() - cpu_start;
    const double elapsed = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    converted += static_cast<int64_t>(kTransactions) * spans;
    if (metrics.Tracespan_metrics_map.size() != kTransactions) state.SkipWithError("records missing");
    benchmark::DoNotOptimize(metrics);
  }
  state.SetItemsProcessed(converted);
  state.counters["ns_per_span"] = converted > 0 ? seconds * 1e9 / static_cast<double>(converted) : 0;
  state.counters["cpu_ns_per_span"] = converted > 0 ? cpu_seconds * 1e9 / static_cast<double>(converted) : 0;
}
BENCHMARK(SpanConversion)->Arg(4)->Arg(10)->Arg(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
