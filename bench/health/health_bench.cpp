// What counting costs the data path: one relaxed add to a port counter (per
// connection and line), the lookup of an instance's slot with its add (once
// per transaction, in the APM data processor) among 1, 100 and 1000 known
// instances, the same from several threads at once, and reading a snapshot.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cmd/service/health/counters.h"
#include "cmd/service/health/exposition.h"
#include "cmd/service/health/snapshot.h"

namespace {

health::Counters& Shared() {
  static health::Counters counters;
  return counters;
}

void BM_PortAdd(benchmark::State& state) {
  health::Counters& counters = Shared();
  for (auto _ : state) health::Add(counters.data_port.lines);
  benchmark::DoNotOptimize(health::Read(counters.data_port.lines));
}
BENCHMARK(BM_PortAdd)->ThreadRange(1, 2);

// A 36-character id, as the collector hands them out.
std::string Id(int i) { return "5f3e0c1a-" + std::to_string(100000000 + i) + "-4b2d-9c7e-" + std::to_string(i % 7); }

void BM_InstanceSlotAndAdd(benchmark::State& state) {
  health::Counters& counters = Shared();
  std::vector<std::string> ids;
  for (int i = 0; i < state.range(0); ++i) ids.push_back(Id(i));
  for (const std::string& id : ids) counters.Instance(id);
  std::size_t next = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    health::Add(counters.Instance(ids[next % ids.size()]).received);
    ++next;
  }
}
BENCHMARK(BM_InstanceSlotAndAdd)->Arg(1)->Arg(100)->Arg(1000)->ThreadRange(1, 2);

void BM_SnapshotAsJsonAndText(benchmark::State& state) {
  health::Counters counters;
  for (int i = 0; i < state.range(0); ++i) health::Add(counters.Instance(Id(i)).received);
  for (auto _ : state) {
    health::Snapshot s = health::TakeSnapshot(counters, 0);
    benchmark::DoNotOptimize(health::StatusJson(s));
    benchmark::DoNotOptimize(health::PrometheusText(s, "service"));
  }
}
BENCHMARK(BM_SnapshotAsJsonAndText)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
