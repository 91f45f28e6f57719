// Cost of the stages after the web figures, and of the bodies they feed.
//
//   Stages/not_kept      the component and database stage, the error and
//       exception stage and the call-tree step for one ten-span web
//       transaction that keeps no trace (below the threshold, no new error or
//       exception), on its normalised record.
//   ArhTrace/100x50      forming the "/arh/trace" body of 100 kept traces of
//       50 spans each (100 names, each with a slow trace), made by the
//       service's stages.
//   ArhData/1000_names   forming the "/arh/data" body of 1000 names (800
//       web, 200 background) whose component and database records were
//       filled by the service's stages from ten-span transactions.
//   Interval/100000      one interval of 100000 transactions of one name
//       through the whole pipeline, unique trace ids, every 100th an error
//       (five status codes) and every 1000th slower than all before:
//       heap_growth_bytes is the heap in use after the interval less before
//       it (kept traces and all), kept_traces how many traces it holds.
//
//   build/release/bench/stages_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "cmd/service/apmprocessor/intake.h"
#include "cmd/service/apmprocessor/steps.h"
#include "cmd/service/apmprocessor/transactionprocessor.h"
#include "internal/apm/communication/request/arhdata.h"
#include "internal/apm/communication/request/arhtrace.h"
#include "internal/apm/communication/response/derived.h"
#include "tools/agent-sim/transaction.h"

namespace {

namespace fs = std::filesystem;
using apmprocessor::InstanceMetrics;
using transactiondata::APMData;

constexpr char kInstanceId[] = "4f1c2d3e5a6b7c8d9e0f";

APMData Decoded(int spans, agentsim::TransactionKind kind = agentsim::TransactionKind::kWeb) {
  agentsim::TransactionOptions options;
  options.instance_id = kInstanceId;
  options.spans = spans;
  options.kind = kind;
  options.end_time_ms = 1700000000120;
  utilerror::Result<transactiondata::DataPayload> payload =
      transactiondata::DecodeDataPayload(agentsim::BuildDataPayloadJson(options));
  if (!payload.ok()) std::abort();
  return payload->APM_data;
}

// The collector's defaults with SQL capture, tracing over `threshold` seconds
// and every transaction tracked.
response::ConfigInfoSnapshot Settings(double threshold) {
  response::ConfigInfo settings = response::Default_server_config_info();
  settings.Sql_capture_enabled = true;
  settings.Transaction_trace_enabled = true;
  settings.Bgtransaction_trace_enabled = true;
  settings.Transaction_trace_threshold = threshold;
  settings.Bgtransaction_trace_threshold = threshold;
  settings.Bgtransaction_tracking_enabled = true;
  settings.Transaction_tracking_request_interval = 1;
  settings.Bgtransaction_tracking_request_interval = 1;
  response::BuildDerivedMembers(settings);
  return std::make_shared<const response::ConfigInfo>(std::move(settings));
}

response::InstanceConfiguration Configuration(double threshold) {
  response::InstanceConfiguration configuration;
  configuration.Response_code = response::kInstanceActive;
  configuration.Config_info = Settings(threshold);
  return configuration;
}

struct BenchLog {
  BenchLog()
      : dir(fs::temp_directory_path() / ("stages-bench-" + std::to_string(getpid()))),
        log("service.log", dir.string(), utillogger::WARNING, 50000000) {
    (void)log.Start();
  }
  ~BenchLog() {
    log.Stop();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
  utillogger::Log log;
};

void StagesNotKept(benchmark::State& state) {
  BenchLog log;
  const response::ConfigInfoSnapshot settings = Settings(10);
  auto expressions = transactiondata::InitialiseRegularExpressions(log.log);
  APMData record = Decoded(10);
  transactiondata::TransactionInfo& transaction = record.Transaction_info;
  transactiondata::MethodInfo& method = record.Method_info;
  apmprocessor::ProcessTransactionInfo(log.log, transaction, *settings);
  apmprocessor::ProcessMethodInfo(log.log, record.Application_info, method, *settings, *expressions);
  const apmprocessor::PipelineHooks hooks = apmprocessor::ServicePipelineHooks(log.log);
  const apmprocessor::TransactionRecords records{*settings, record.Application_info, transaction, method};
  InstanceMetrics metrics;
  for (auto _ : state) {
    hooks.component_metrics->Process(records, metrics);
    hooks.error_metrics->Process(records, metrics);
    hooks.trace_trees->Process(records, metrics);
  }
  if (!metrics.Tracetree_metrics_map.begin()->second.Transaction_trace_list.empty()) state.SkipWithError("kept");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StagesNotKept)->Name("Stages/not_kept");

void ArhTrace(benchmark::State& state) {
  BenchLog log;
  const response::InstanceConfiguration configuration = Configuration(0);
  apmprocessor::TransactionProcessor processor(log.log, transactiondata::InitialiseRegularExpressions(log.log),
                                               apmprocessor::ServicePipelineHooks(log.log));
  InstanceMetrics metrics;
  const APMData record = Decoded(50);
  for (int i = 0; i < 100; ++i) {
    APMData copy = record;
    copy.Transaction_info.Request_url = "/shop/page" + std::string(1, static_cast<char>('a' + i % 26)) +
                                        std::string(1, static_cast<char>('a' + i / 26));
    copy.Transaction_info.Trace_id = std::string(copy.Transaction_info.Trace_id) + std::to_string(i);
    processor.ProcessTransaction(metrics, copy, configuration);
  }
  int64_t kept = 0;
  for (const auto& [name, traces] : metrics.Tracetree_metrics_map) {
    kept += traces.Transaction_trace_highresponse.Trace_id.empty() ? 0 : 1;
  }
  if (kept != 100) state.SkipWithError("not 100 kept traces");
  std::size_t size = 0;
  for (auto _ : state) {
    utilerror::Result<std::string> body = request::FormArhTraceJson(1700000060000, metrics);
    size = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(size);
}
BENCHMARK(ArhTrace)->Name("ArhTrace/100x50")->Unit(benchmark::kMillisecond);

void ArhData(benchmark::State& state) {
  BenchLog log;
  const response::InstanceConfiguration configuration = Configuration(10);
  apmprocessor::TransactionProcessor processor(log.log, transactiondata::InitialiseRegularExpressions(log.log),
                                               apmprocessor::ServicePipelineHooks(log.log));
  InstanceMetrics metrics;
  const APMData web = Decoded(10);
  const APMData background = Decoded(10, agentsim::TransactionKind::kBackground);
  for (int i = 0; i < 1000; ++i) {
    // Names that differ in letters: digits would be masked.
    std::string name = "/page";
    for (int n = i; n > 0 || name.size() == 5; n /= 26) name += static_cast<char>('a' + n % 26);
    for (int k = 0; k < 3; ++k) {
      APMData copy = i < 800 ? web : background;
      copy.Transaction_info.Transaction_type = i < 800 ? 1 : 2;
      copy.Transaction_info.Request_url = name;
      copy.Transaction_info.Response_code = k == 2 ? 503 : 200;
      processor.ProcessTransaction(metrics, copy, configuration);
    }
  }
  std::size_t size = 0;
  for (auto _ : state) {
    utilerror::Result<std::string> body = request::FormArhDataJson(1700000060000, metrics);
    size = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(size);
  state.counters["names"] = static_cast<double>(metrics.Component_metrics_map.size());
}
BENCHMARK(ArhData)->Name("ArhData/1000_names")->Unit(benchmark::kMillisecond);

void Interval(benchmark::State& state) {
  BenchLog log;
  const response::InstanceConfiguration configuration = Configuration(0.5);
  const APMData record = Decoded(10);
  constexpr int kTransactions = 100000;
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    apmprocessor::TransactionProcessor processor(log.log, transactiondata::InitialiseRegularExpressions(log.log),
                                                 apmprocessor::ServicePipelineHooks(log.log));
    auto metrics = std::make_unique<InstanceMetrics>();
    std::vector<APMData> batch;
    malloc_trim(0);
    const std::size_t before = mallinfo2().uordblks;
    batch.reserve(kBatch);
    std::size_t held = 0;
    int64_t slow = 100;
    for (int i = 0; i < kTransactions; i += kBatch) {
      batch.clear();
      for (int k = 0; k < kBatch; ++k) {
        APMData& copy = batch.emplace_back(record);
        const int n = i + k;
        copy.Transaction_info.Trace_id = "trace-" + std::to_string(n);
        if (n % 100 == 50) {
          copy.Transaction_info.Response_code = 500 + (n / 100) % 5;
          copy.Method_info.Span_info[0].Stacktrace = utiljson::List<utiljson::Any>({utiljson::Any("index.php:12")});
        }
        if (n % 1000 == 999) slow += 10;
        copy.Transaction_info.End_time = copy.Transaction_info.Start_time + (n % 1000 == 999 ? 500 + slow : 100);
      }
      // Only the processing is timed; the copies come and go outside it.
      state.ResumeTiming();
      for (APMData& copy : batch) processor.ProcessTransaction(*metrics, copy, configuration);
      state.PauseTiming();
      if (i == 0) {
        batch.clear();
        batch.shrink_to_fit();
        held = mallinfo2().uordblks;  // one batch in: the name's records exist
        batch.reserve(kBatch);
      }
    }
    batch.clear();
    batch.shrink_to_fit();
    const std::size_t after = mallinfo2().uordblks;
    const auto& traces = metrics->Tracetree_metrics_map.begin()->second;
    state.counters["kept_traces"] = static_cast<double>(traces.Transaction_trace_list.size() +
                                                        (traces.Transaction_trace_highresponse.Trace_id.empty() ? 0 : 1));
    state.counters["heap_growth_bytes"] = static_cast<double>(after) - static_cast<double>(before);
    state.counters["heap_growth_after_first_1000_bytes"] = static_cast<double>(after) - static_cast<double>(held);
    state.counters["component_counts"] =
        static_cast<double>(metrics->Component_metrics_map.begin()->second.Transaction_component_map.size());
    metrics.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTransactions);
}
BENCHMARK(Interval)->Name("Interval/100000")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
