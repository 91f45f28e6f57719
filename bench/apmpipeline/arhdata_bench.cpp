// Forming the "/arh/data" body of one instance's snapshot with 1000
// transaction names: 800 web and 200 background, each with 3 status codes
// (web), 2 log names, 4 components (3 external with host or IP, 1 internal)
// and 2 database keys.
//
//   build/release/bench/arhdata_bench
//
// The snapshot is filled once outside the timed region; each iteration forms
// the whole body. The body's size is reported as a counter.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/apm/communication/request/arhdata.h"

namespace {

using instancemetrics::InstanceMetrics;

void FillComponents(InstanceMetrics& snapshot, const std::string& name, int i) {
  component::OverallComponentMap& m = snapshot.Component_metrics_map[name].Overall_component_map;
  m[{"MYSQL", "db" + std::to_string(i % 5), "", 3306, 1}] = {5, 50, 1};
  m[{"REDIS", "", "10.0.0." + std::to_string(i % 7), 6379, 1}] = {3, 6, 0};
  m[{"HTTP", "api.internal", "", 443, 1}] = {1, 120, 0};
  m[{"PHP", "", "", 0, 0}] = {12, 30, 0};
}

void FillDatabases(InstanceMetrics& snapshot, const std::string& name, int i) {
  auto& m = snapshot.Database_metrics_map[name].Transaction_database_map;
  // Names share 40 table keys, so i = 52 and i = 12 both use "select/table12"; the INSERT key is
  // the same for every name.
  m["select/table" + std::to_string(i % 40)] = {4, 0, 40, 5, 15};
  m["INSERT/audit"] = {1, 1, 9, 9, 9};
}

InstanceMetrics Snapshot() {
  InstanceMetrics snapshot;
  snapshot.Last_send_time = 1700000000000;
  for (int i = 0; i < 1000; ++i) {
    const bool web = i < 800;
    // The index keeps names distinct. The maps are keyed by name, so a repeated one would
    // overwrite the metrics stored for it earlier.
    const std::string name = (web ? "transaction/http/shop/page/" : "transaction/bckgrnd/job/") + std::to_string(i);
    snapshot.Transaction_name_list->Insert(name);
    if (web) {
      apdex::ApdexMetrics m;
      for (int k = 0; k < 6; ++k) {
        apdex::ApdexData d;
        d.Response_code = k < 3 ? 200 : 400 + k;  // codes 200, 403, 404, 405
        d.Transaction_tracking_request_interval = 1;
        d.Error_transaction = k == 5;
        // Durations run from 90 (k = 0, i % 13 = 0) to 287 (k = 5, i % 13 = 12), so names differ
        // slightly.
        d.Transaction_duration = 90 + 37 * k + i % 13;
        d.Bytes_in = 100 * k;
        d.Bytes_out = 2000 + k;
        d.Cpu_time = 3;
        d.Apdex_threshold = 0.2;
        // For even k the "ValueError" entry is still passed, with a count of 0.
        d.Log_metrics = {{"warning", 1}, {"ValueError", k % 2}};
        m.UpdateApdexMetrics(d);
      }
      snapshot.Apdex_metrics_map[name] = std::move(m);
    } else {
      bckgrnd::BckgrndMetrics m;
      // Four runs of 1000, 1017, 1034 and 1051, the last one an error.
      for (int k = 0; k < 4; ++k) {
        bckgrnd::BckgrndData d;
        d.Error_transaction = k == 3;
        d.Bgtransaction_tracking_request_interval = 1;
        d.Transaction_duration = 1000 + 17 * k;
        d.Cpu_time = 20;
        d.Log_metrics = {{"warning", 1}, {"fatal", 1}};
        m.UpdateBckgrndMetrics(d);
      }
      snapshot.Bckgrnd_metrics_map[name] = std::move(m);
    }
    FillComponents(snapshot, name, i);
    FillDatabases(snapshot, name, i);
  }
  snapshot.Appparametersum_metrics = {{"items", {812}}, {"revenue", {1234.5}}};
  snapshot.Appparameteraverage_metrics = {{"load", {55.5, 0.25, 3.75, 120}}};
  return snapshot;
}

void BM_FormArhDataJson(benchmark::State& state) {
  const InstanceMetrics snapshot = Snapshot();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The time passed is 60000 above the snapshot's Last_send_time. The snapshot is const, so each
    // iteration starts from the same input.
    utilerror::Result<std::string> body = request::FormArhDataJson(1700000060000, snapshot);
    if (!body.ok()) {
      // SkipWithError does not leave the loop by itself, hence the return, which also leaves the
      // counter unset.
      state.SkipWithError(body.error().Message().c_str());
      return;
    }
    // Read here because body is destroyed at the end of each iteration; the last size is the one
    // reported.
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FormArhDataJson)->Unit(benchmark::kMillisecond);

}  // namespace

// Outside the unnamed namespace because it defines main, which must be global.
BENCHMARK_MAIN();
