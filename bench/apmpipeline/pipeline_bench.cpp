// Cost of the APM intake per transaction, on the record the data-port
// benchmark sends (a PHP web transaction with ten spans: internal calls,
// database queries, external calls), decoded once.
//
//   ProcessTransaction/<settings>  one transaction through the pipeline
//       with no-op metric and trace stages (naming and normalisation);
//       copies of the record are made in batches outside the timed region
//       (and destroyed there). Settings: "defaults" = the collector's
//       defaults plus skip, grouping and prefix rules and header and
//       parameter recording; "sql" = the same with SQL capture and
//       parametrizing on, every query made unique.
//   ProcessTransaction/service_<settings>  the same with the service's
//       stages: parameters, web figures, components and databases, errors
//       and exceptions, the call-tree step (tracing on over 2 s: only the
//       first transaction keeps a trace; with "sql" the trace ids are unique
//       too). What the processor does per transaction, decoding aside.
//       allocs_per_tx counts the processor's allocations per transaction.
//   Processor/max        records/s through queue and processor: one producer
//       thread copies and queues records as fast as the queue takes them,
//       the processor runs the gate and pipeline, a counting stage counts.
//       processor_cpu_us_per_record is the processor thread's own CPU time
//       per record (the producer competes for the same cores).
//   Processor/paced      the same at a fixed 25000 records/s; "refused"
//       counts records the queue turned away, producer_late_ms the worst delay
//       of the producer itself (a late producer catches up in a burst).
//   Processor/failed     records with an empty name: each is abandoned and
//       reported on the panic queue, the supervision enters the processor
//       again.
//
// The service log is at WARNING unless the benchmark name says "info" (the
// two per-transaction INFO lines are written at both levels).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "cmd/service/apmprocessor/dataprocessor.h"
#include "cmd/service/apmprocessor/intake.h"
#include "internal/apm/communication/response/derived.h"
#include "pkg/utilrecover/recover.h"
#include "tools/agent-sim/transaction.h"

namespace {
// Allocations made by this thread so far (every operator new below counts).
thread_local uint64_t allocations_here = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations_here;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The compiler cannot tell that these pair with the operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using apmprocessor::InstanceMetrics;
using transactiondata::APMData;

constexpr char kInstanceId[] = "4f1c2d3e5a6b7c8d9e0f";
constexpr std::size_t kBatch = 1000;
// A processor run that takes longer than this is cut short (its figures then
// count only what was done).
constexpr std::chrono::seconds kGiveUp{120};

// The data-port benchmark's record, decoded.
const APMData& Record() {
  static const APMData record = [] {
    agentsim::TransactionOptions options;
    options.instance_id = kInstanceId;
    options.spans = 10;
    options.end_time_ms = 1700000000120;
    utilerror::Result<transactiondata::DataPayload> payload =
        transactiondata::DecodeDataPayload(agentsim::BuildDataPayloadJson(options));
    if (!payload.ok()) std::abort();
    return payload->APM_data;
  }();
  return record;
}

// A copy whose queries and trace id (when `unique`) differ from every
// earlier one.
APMData Copy(bool unique, uint64_t& sequence) {
  APMData copy = Record();
  if (unique) {
    copy.Transaction_info.Trace_id = std::string(copy.Transaction_info.Trace_id) + std::to_string(sequence);
    for (transactiondata::SpanInfo& span : copy.Method_info.Span_info) {
      if (span.Query->empty()) continue;
      span.Query = "SELECT id, total FROM orders WHERE customer_id = " + std::to_string(++sequence);
    }
  }
  return copy;
}

response::ConfigInfo Settings(bool sql) {
  response::ConfigInfo settings = response::Default_server_config_info();
  settings.Transaction_skip_patterns = "^/health,^/static/";
  settings.Transaction_skip_listening = "*.css,*.js,*.png";
  settings.Transaction_grouping = "^/api/v[0-9]+/users/.*=users\n^/admin/.*=admin";
  settings.Transaction_prefix_grouping = "/shop/cart=/cart\n/catalog=/products";
  settings.Http_errors_ignore = "404";
  settings.Webtransaction_trace_request_headers_record = true;
  settings.Webtransaction_trace_request_headers_ignore = "Cookie,Authorization";
  settings.Webtransaction_trace_input_params_record = true;
  settings.Webtransaction_trace_input_params_ignore = "password";
  settings.Sql_capture_enabled = sql;
  settings.Transaction_trace_sql_parametrize = sql;
  settings.Transaction_trace_enabled = true;
  settings.Transaction_trace_threshold = 2;
  response::BuildDerivedMembers(settings);
  return settings;
}

// A log writing to a folder of its own, removed at the end.
struct BenchLog {
  explicit BenchLog(int level)
      : dir(fs::temp_directory_path() / ("apmpipeline-bench-" + std::to_string(getpid()))),
        log("service.log", dir.string(), level, 50000000) {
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

void ProcessTransaction(benchmark::State& state, bool sql, int level, bool stages) {
  BenchLog log(level);
  response::InstanceConfiguration configuration;
  configuration.Response_code = response::kInstanceActive;
  configuration.Config_info = std::make_shared<const response::ConfigInfo>(Settings(sql));
  apmprocessor::TransactionProcessor processor(log.log, transactiondata::InitialiseRegularExpressions(log.log),
                                               stages ? apmprocessor::ServicePipelineHooks(log.log)
                                                      : apmprocessor::PipelineHooks{});
  InstanceMetrics metrics;
  std::vector<APMData> batch;
  uint64_t sequence = 0;
  std::size_t next = kBatch;
  uint64_t allocated = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      batch.clear();
      for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(Copy(sql, sequence));
      next = 0;
      state.ResumeTiming();
    }
    const uint64_t before = allocations_here;
    processor.ProcessTransaction(metrics, batch[next++], configuration);
    allocated += allocations_here - before;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_tx"] = static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(ProcessTransaction, defaults, false, utillogger::WARNING, false);
BENCHMARK_CAPTURE(ProcessTransaction, sql, true, utillogger::WARNING, false);
BENCHMARK_CAPTURE(ProcessTransaction, defaults_info, false, utillogger::INFO, false);
BENCHMARK_CAPTURE(ProcessTransaction, service_defaults, false, utillogger::WARNING, true);
BENCHMARK_CAPTURE(ProcessTransaction, service_sql, true, utillogger::WARNING, true);

// Counts the transactions that reach the metrics.
struct Counting : apmprocessor::TransactionMetricsStage {
  bool Process(const apmprocessor::TransactionRecords&, InstanceMetrics&) override {
    count.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<uint64_t> count{0};
};

// A service-like setup: a registered active instance, the queue with its
// budget, the processor on its own thread under the supervision wrapper.
struct ProcessorRig {
  ProcessorRig()
      : log(utillogger::WARNING),
        configurations((log.dir / "conf").string(), log.log),
        queue(datachannel::kAPMDataQueueCapacity, budget),
        metrics(log.log),
        counting(std::make_shared<Counting>()),
        processor(log.log, queue, metrics, configurations, transactiondata::InitialiseRegularExpressions(log.log),
                  Hooks(counting), shutdown, {.wait = std::chrono::milliseconds(100), .stop_requested = {}}) {
    fs::create_directories(log.dir / "conf");
    response::InstanceInformation information;
    information.Instance_identifier = "PHP-Shop-web01-80";
    configurations.CreateInstanceDetails(kInstanceId, information);
    (void)configurations.UpdateInstanceConfiguration(R"({"data":{"response-code":911}})", kInstanceId);
    listener = std::thread([this] {
      while (!panics.Closed()) {
        if (panics.Receive(std::chrono::milliseconds(100))) reports.fetch_add(1, std::memory_order_relaxed);
      }
    });
    task = std::thread([this] { utilrecover::RecoverOnPanic([this] { processor.StartAPMDataprocessor(); }, &panics); });
  }
  ~ProcessorRig() {
    processor.Stop();
    task.join();
    panics.Close();
    listener.join();
  }
  // CPU time the processor's thread has used so far.
  double ProcessorCpuSeconds() {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(task.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  static apmprocessor::PipelineHooks Hooks(std::shared_ptr<Counting> c) {
    apmprocessor::PipelineHooks hooks;
    hooks.transaction_metrics = std::move(c);
    return hooks;
  }

  BenchLog log;
  instanceconfig::InstanceConfigurationStore configurations;
  utildatatype::MemoryBudget budget{std::size_t{256} << 20};
  datachannel::APMDataQueue queue;
  apmprocessor::InstanceMetricsStore metrics;
  std::shared_ptr<Counting> counting;
  utilshutdown::ShutdownHandler shutdown;
  apmprocessor::APMDataProcessor processor;
  utilrecover::PanicQueue panics;
  std::atomic<uint64_t> reports{0};
  std::thread listener;
  std::thread task;
};

// Queues `records` copies (every `pace` apart when not zero; else as fast as
// the queue takes them, retrying a full queue) and waits until each was
// either counted or reported. Sets the rate and the refusals.
void RunProcessor(benchmark::State& state, uint64_t records, std::chrono::nanoseconds pace, bool failing) {
  for (auto _ : state) {
    ProcessorRig rig;
    uint64_t refused = 0;
    uint64_t sequence = 0;
    std::chrono::steady_clock::duration late{0};  // the paced producer's worst delay
    const auto start = std::chrono::steady_clock::now();
    const auto give_up = start + kGiveUp;
    for (uint64_t i = 0; i < records; ++i) {
      APMData copy = Copy(false, sequence);
      if (failing) copy.Transaction_info.Request_url.clear();
      if (pace.count() > 0) {
        const auto due = start + pace * i;
        std::this_thread::sleep_until(due);
        late = std::max<std::chrono::steady_clock::duration>(late, std::chrono::steady_clock::now() - due);
        if (rig.queue.Enqueue(std::move(copy), sizeof(APMData))) ++refused;
        continue;
      }
      while (rig.queue.Size() >= rig.queue.Capacity() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
      if (rig.queue.Enqueue(std::move(copy), sizeof(APMData))) ++refused;
    }
    const uint64_t expected = records - refused;
    while (rig.counting->count.load() + rig.reports.load() < expected && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["processor_cpu_us_per_record"] = rig.ProcessorCpuSeconds() * 1e6 / static_cast<double>(records);
    state.SetIterationTime(seconds);
    const uint64_t done = rig.counting->count.load() + rig.reports.load();
    state.counters["records_per_s"] = static_cast<double>(done) / seconds;
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["reports"] = static_cast<double>(rig.reports.load());
    if (pace.count() > 0) state.counters["producer_late_ms"] = std::chrono::duration<double, std::milli>(late).count();
  }
}
BENCHMARK_CAPTURE(RunProcessor, max, 100000, std::chrono::nanoseconds(0), false)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunProcessor, paced_25k, 50000, std::chrono::nanoseconds(40000), false)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunProcessor, failed, 20000, std::chrono::nanoseconds(0), true)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
