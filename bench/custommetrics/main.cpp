// Custom-metrics benchmarks.
//
//   custommetrics_bench [benchmark options]   aggregation, hand-over, finalise and write
//   custommetrics_bench memory                resident bytes per series and per held value
//   custommetrics_bench dataport [--lines N] [--agents N]
//                                             data-port load of custom-metrics-only lines
//
// The workload: 100 tag sets (three tags each) x 50 names, the four kinds in
// turn; records of 20 or 1000 metrics under one application key.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/resident.h"
#include "cmd/service/custommetrics/processor.h"
#include "cmd/service/custommetrics/sender.h"
#include "cmd/service/datachannel/cmdispatch.h"
#include "cmd/service/datachannel/dataport.h"
#include "cmd/service/datachannel/segregator.h"
#include "cmd/service/datachannel/storage.h"
#include "internal/cm/communication/request/rrh_metrics.h"
#include "pkg/utilshutdown/shutdown.h"
#include "tools/agent-sim/load.h"
#include "tools/agent-sim/transaction.h"

namespace bench {
namespace {

using transactiondata::CustomMetricsData;
using transactiondata::Metric;

constexpr int kTagSets = 100;
constexpr int kNames = 50;
constexpr const char* kKinds[] = {"count", "gauge", "histogram", "rate"};

// Metric number i of the workload, with `values` values.
Metric WorkloadMetric(int i, int values) {
  Metric m;
  const int tag_set = i % kTagSets;
  const int name = (i / kTagSets) % kNames;
  m.Metric_name = "metric.name." + std::to_string(name);
  m.Metric_type = kKinds[i % 4];
  m.Unit = i % 2 ? "ms" : "sec";
  m.Unit_type = "time";
  m.Timestamp = 1767225600000 + i;
  m.Raw = utiljson::List<double>::Empty();
  for (int v = 0; v < values; ++v) m.Raw.push_back(0.25 * ((i + v) % 97));
  m.Tags = datalakemetrics::TagMap::Empty();
  m.Tags["host"] = "host-" + std::to_string(tag_set % 10);
  m.Tags["region"] = "region-" + std::to_string(tag_set / 10);
  m.Tags["service"] = "checkout";
  return m;
}

// One record of `metrics` metrics starting at workload number `first`.
CustomMetricsData WorkloadRecord(int first, int metrics, int values) {
  CustomMetricsData data;
  data.Data = true;
  transactiondata::Values group;
  group.Appkey = "bench-app";
  for (int i = 0; i < metrics; ++i) group.Metrics.push_back(WorkloadMetric(first + i, values));
  data.Values.push_back(std::move(group));
  return data;
}

struct Store {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("cm-bench-" + std::to_string(getpid()));
  utillogger::Log log{"service.log", dir.string(), utillogger::WARNING, 5000000};
  datachannel::CMDataQueue queue{datachannel::kCMDataQueueCapacity};
  std::mutex mu;
  datalakemetrics::DatalakeMetricsMap live;
  utilshutdown::ShutdownHandler shutdown;
  custommetrics::CMDataProcessor processor{log, queue, mu, live, shutdown};
  Store() { log.Start(); }
  ~Store() {
    log.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Aggregation of decoded records on one thread: metrics (and values) per
// second. The records are copied outside the timing (the processor converts
// them in place); the store is emptied every 1000 records so that histogram
// values do not pile up.
void BM_Aggregate(benchmark::State& state) {
  const int values = static_cast<int>(state.range(0));
  constexpr int kPerRecord = 1000;
  std::vector<CustomMetricsData> pattern;
  for (int r = 0; r < kTagSets * kNames * 4 / kPerRecord; ++r)
    pattern.push_back(WorkloadRecord(r * kPerRecord, kPerRecord, values));
  Store store;
  std::size_t next = 0, since_reset = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CustomMetricsData record = pattern[next++ % pattern.size()];
    if (++since_reset == 1000) {
      since_reset = 0;
      datalakemetrics::DatalakeMetricsMap dropped =
          custommetrics::PopulatePollIntervalCustomMetricsMap(store.mu, store.live);
    }
    state.ResumeTiming();
    store.processor.ProcessCustomMetricsData(record);
  }
  state.SetItemsProcessed(state.iterations() * kPerRecord);
  state.counters["metrics/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPerRecord), benchmark::Counter::kIsRate);
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPerRecord * values), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Aggregate)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// A store of `series` series (count metrics with one value each).
void Fill(Store& store, int series) {
  for (int first = 0; first < series; first += 1000) {
    CustomMetricsData record;
    record.Data = true;
    transactiondata::Values group;
    group.Appkey = "bench-app-" + std::to_string(first / 20000);
    for (int i = first; i < std::min(series, first + 1000); ++i) {
      Metric m = WorkloadMetric(i, 1);
      m.Metric_type = "count";
      m.Metric_name = "series." + std::to_string(i);
      group.Metrics.push_back(std::move(m));
    }
    record.Values.push_back(std::move(group));
    store.processor.ProcessCustomMetricsData(record);
  }
}

// The hand-over's hold of CM_process_mutex: the swap, at any store size.
// Each call is timed on its own (the store is put back between calls,
// outside the timing). Besides the mean: the 99.9th percentile and the share
// of calls over 10 us (on a shared machine the longest calls are the
// thread's preemption, not the swap).
void BM_HandOverLockHold(benchmark::State& state) {
  Store store;
  Fill(store, static_cast<int>(state.range(0)));
  constexpr int kBucketNs = 10, kBuckets = 10000;  // up to 100 us
  std::vector<int64_t> buckets(kBuckets + 1);
  int64_t calls = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    datalakemetrics::DatalakeMetricsMap snapshot =
        custommetrics::PopulatePollIntervalCustomMetricsMap(store.mu, store.live);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(snapshot);
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    ++buckets[static_cast<std::size_t>(std::min<int64_t>(ns / kBucketNs, kBuckets))];
    ++calls;
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
    store.live.swap(snapshot);  // the same store again for the next call
  }
  int64_t seen = 0, over_10us = 0;
  double p999 = 0;
  for (int i = 0; i <= kBuckets; ++i) {
    seen += buckets[static_cast<std::size_t>(i)];
    if (p999 == 0 && seen * 1000 >= calls * 999) p999 = (i + 1) * kBucketNs;
    if (i >= 10000 / kBucketNs) over_10us += buckets[static_cast<std::size_t>(i)];
  }
  state.counters["p99.9_ns"] = p999;
  state.counters["over_10us"] = calls > 0 ? static_cast<double>(over_10us) / static_cast<double>(calls) : 0;
}
BENCHMARK(BM_HandOverLockHold)->Arg(100)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kNanosecond);

// Finalising and writing a snapshot of 10000 histogram series of 100 values.
void BM_FinaliseAndWrite(benchmark::State& state) {
  const int series = static_cast<int>(state.range(0));
  datalakemetrics::DatalakeMetrics pattern;
  for (int i = 0; i < series; ++i) {
    Metric m = WorkloadMetric(i, 100);
    m.Metric_name = "series." + std::to_string(i / kTagSets);
    datalakemetrics::CustomMetricsValueStore& group = pattern[datalakemetrics::TagKeyOf(m.Tags)];
    group.Tags = m.Tags;
    custommetrics::ProcessHistogramMetrics(group.Metrics_histogram_list, m);
  }
  std::size_t bytes = 0;
  datalakemetrics::DatalakeMetrics snapshot;
  for (auto _ : state) {
    state.PauseTiming();
    snapshot = pattern;  // the previous one is freed here, outside the timing
    state.ResumeTiming();
    utilerror::Result<std::string> body = request::FormRrhMetricsJson(snapshot, 1767225600000);
    bytes = body.ok() ? body->size() : 0;
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
}
void BM_FinaliseOnly(benchmark::State& state) {
  const int series = static_cast<int>(state.range(0));
  std::vector<histogram::CustomMetricHistogram> pattern;
  for (int i = 0; i < series; ++i) {
    histogram::CustomMetricHistogram h;
    h.Raw = WorkloadMetric(i, 100).Raw;
    pattern.push_back(h);
  }
  std::vector<histogram::CustomMetricHistogram> copy;
  for (auto _ : state) {
    state.PauseTiming();
    copy = pattern;
    state.ResumeTiming();
    for (auto& h : copy) histogram::Finalise(h);
  }
}
BENCHMARK(BM_FinaliseOnly)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_FinaliseAndWrite)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

int Memory() {
  constexpr int kSeries = 200000;
  {
    Store store;
    malloc_trim(0);
    const std::size_t before = ResidentBytes();
    Fill(store, kSeries);
    malloc_trim(0);
    const std::size_t after = ResidentBytes();
    std::printf("memory: %.0f bytes per series (%d count series, three tags, names of ~12 bytes)\n",
                static_cast<double>(after - before) / kSeries, kSeries);
  }
  {
    constexpr int kSeriesH = 1000, kRecords = 100, kValues = 100;  // 10 M values
    Store store;
    Fill(store, 0);
    malloc_trim(0);
    std::vector<CustomMetricsData> records;
    const std::size_t before = ResidentBytes();
    for (int r = 0; r < kRecords; ++r) {
      CustomMetricsData record = WorkloadRecord(0, kSeriesH, kValues);
      for (Metric& m : record.Values[0].Metrics) m.Metric_type = "histogram";
      store.processor.ProcessCustomMetricsData(record);
    }
    malloc_trim(0);
    const std::size_t after = ResidentBytes();
    const double values = static_cast<double>(kSeriesH) * kRecords * kValues;
    std::printf("memory: %.2f bytes per held histogram value (%.0f values in %d series)\n",
                static_cast<double>(after - before) / values, values, kSeriesH);
  }
  return 0;
}

// The data port, the decoder and the custom-metrics processor in this
// process, loaded over loopback with custom-metrics-only lines of 20 metrics.
int DataPort(int argc, char** argv) {
  int64_t lines = 100000;
  int agents = 32;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--lines") lines = std::atoll(argv[i + 1]);
    if (flag == "--agents") agents = std::atoi(argv[i + 1]);
  }
  namespace dc = datachannel;
  Store store;
  dc::DataStorageQueue storage(dc::kDataStorageQueueCapacity);
  dc::APMDataQueue apm(dc::kAPMDataQueueCapacity);
  dc::DataPortOptions port_options;
  port_options.port = 0;
  dc::DataCommunication port(store.log, storage, store.shutdown, port_options);
  dc::SegregatorOptions segregator_options;
  segregator_options.cm_queue = &store.queue;
  dc::DataSegregator segregator(store.log, storage, apm, store.shutdown, segregator_options);
  std::thread listener([&] { (void)port.Start(); });
  std::thread decoder([&] { segregator.Start(); });
  std::thread processor([&] { store.processor.StartCMDataprocessor(); });
  while (port.Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // 64 distinct lines of 20 metrics (one value each), cycled through.
  agentsim::LoadOptions load;
  load.target.port = port.Port();
  load.concurrency = agents;
  load.count = lines;
  for (int l = 0; l < 64; ++l) {
    CustomMetricsData record = WorkloadRecord(l * 20, 20, 1);
    agentsim::TransactionOptions options;
    options.apm = false;
    options.datalake_json = *utiljson::Marshal(record);
    load.payloads.push_back(agentsim::BuildDataLine(options));
  }
  const auto start = std::chrono::steady_clock::now();
  const agentsim::LoadReport report = agentsim::RunLoad(load);
  const auto sent = std::chrono::steady_clock::now();
  // Done when every metric has been folded in.
  auto folded = [&] {
    std::lock_guard<std::mutex> lock(store.mu);
    int64_t n = 0;
    for (const auto& [key, groups] : store.live) {
      for (const auto& [tag, group] : groups) {
        for (const auto& [name, r] : group.Metrics_count_list) n += r.Count;
        for (const auto& [name, r] : group.Metrics_histogram_list) n += r.Count;
        for (const auto& [name, r] : group.Metrics_rate_list) n += r.Count;
      }
    }
    return n;
  };
  // Done when the store stops changing (lines refused at the storage queue
  // never arrive); the time of the last change ends the measurement.
  int64_t got = folded();
  auto done = std::chrono::steady_clock::now();
  const auto give_up = done + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int64_t now_folded = folded();
    if (now_folded != got) {
      got = now_folded;
      done = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - done > std::chrono::milliseconds(500)) {
      break;
    }
  }
  port.Stop();
  segregator.Stop();
  store.processor.Stop();
  listener.join();
  decoder.join();
  processor.join();
  store.log.Stop();
  const std::string log_text = [&] {
    std::ifstream in(store.dir / "service.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  std::size_t refusals = 0;
  for (std::size_t p = 0; (p = log_text.find("Cannot insert custom metrics data into storage", p)) != std::string::npos;
       ++p)
    ++refusals;
  std::size_t storage_refusals = 0;
  for (std::size_t p = 0; (p = log_text.find("Cannot insert data into storage", p)) != std::string::npos; ++p)
    ++storage_refusals;
  const double send_s = std::chrono::duration<double>(sent - start).count();
  const double total_s = std::chrono::duration<double>(done - start).count();
  // Every fourth metric is a gauge, which keeps no count.
  const int64_t decoded = report.ok - static_cast<int64_t>(storage_refusals);
  const int64_t want = decoded * 15;
  std::printf(
      "dataport: %lld lines of 20 metrics (%zu bytes each) from %d agents: %lld sent, %lld errors, "
      "%zu refused at the storage queue (the decoder's top rate reached)\n",
      static_cast<long long>(lines), load.payloads[0].size(), agents, static_cast<long long>(report.ok),
      static_cast<long long>(report.errors), storage_refusals);
  std::printf("dataport: %.0f lines/s sent; %.0f lines/s decoded and %.0f metrics/s folded in over %.3f s%s\n",
              static_cast<double>(report.ok) / send_s, static_cast<double>(decoded) / total_s,
              static_cast<double>(decoded) * 20 / total_s, total_s,
              got == want ? "" : "; NOT EVERY DECODED METRIC FOLDED IN");
  std::printf("dataport: custom-metrics queue refusals %zu\n", refusals);
  return refusals == 0 && got == want ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "memory") return bench::Memory();
  if (argc > 1 && std::string(argv[1]) == "dataport") return bench::DataPort(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
