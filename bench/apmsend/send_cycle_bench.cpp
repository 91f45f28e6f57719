// How long the send cycle holds the processing lock while it takes its
// snapshots: the step that blocks transaction intake.
//
//   SnapshotLockHold/<names>/<instances>  `names` transaction names spread
//       over `instances` instance records, each name with a web or a
//       background entry (4 in 5 web), a component, a database, an error and
//       a trace-tree entry. The timed region is TakeSnapshots alone (taking
//       the lock, emptying every record, taking and clearing the active
//       set); refilling the records and freeing the snapshots (outside the
//       lock in the service too) are not timed. The goal is under 1 ms for
//       1000 names, flat in the number of names.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "cmd/service/apmsend/send_cycle.h"
#include "pkg/utiltest/capture_log.h"

namespace {

using apmsend::InstanceMetrics;

void Fill(apmprocessor::InstanceMetricsStore& store, int names, int instances) {
  auto lock = store.Acquire();
  for (int i = 0; i < names; ++i) {
    const std::string id = "instance-" + std::to_string(i % instances);
    const std::string name = "transaction/http/shop/item/" + std::to_string(i);
    InstanceMetrics& record = store.FindOrCreate(lock, id);
    record.Transaction_name_list->Insert(name);
    if (i % 5 != 0) {
      record.Apdex_metrics_map[name];
    } else {
      record.Bckgrnd_metrics_map[name];
    }
    record.Component_metrics_map[name];
    record.Database_metrics_map[name];
    record.Error_metrics_map[name];
    record.Tracetree_metrics_map[name];
    store.ApplicationCommunicationStatus().Insert(id);
  }
}

void SnapshotLockHold(benchmark::State& state) {
  const int names = static_cast<int>(state.range(0));
  const int instances = static_cast<int>(state.range(1));
  utiltest::CaptureLog capture(utillogger::WARNING);
  apmprocessor::InstanceMetricsStore store(capture.log());
  apmsend::SendCycle cycle({capture.log(), store, {}, [](const std::string&) { return true; },
                            [](const std::string&, int64_t) { return true; }, [] { return int64_t{0}; }, nullptr});
  for (auto _ : state) {
    Fill(store, names, instances);
    const auto start = std::chrono::steady_clock::now();
    apmsend::Snapshots taken = cycle.TakeSnapshots();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    benchmark::DoNotOptimize(taken);
  }
  state.counters["names"] = names;
  state.counters["instances"] = instances;
}
BENCHMARK(SnapshotLockHold)
    ->ArgsProduct({{100, 1000, 10000}, {1, 20}})
    ->UseManualTime()
    ->Iterations(200)  // refilling the records is not timed and costs far more than the hold
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
