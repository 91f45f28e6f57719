// The caller's cost of logging: formatting a line and handing it to the buffer.
// The writer thread appends to a real file in a temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pkg/utilerror/error.h"
#include "pkg/utilformat/format.h"
#include "pkg/utillogger/logger.h"

namespace {

namespace fs = std::filesystem;

std::string TempDir() {
  std::string pattern = (fs::temp_directory_path() / "logger_bench_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// One log shared by all benchmark threads.
struct Shared {
  std::string dir = TempDir();
  std::unique_ptr<utillogger::Log> log;
};
Shared& State() {
  static Shared state;
  return state;
}

void Setup(const benchmark::State& state) {
  Shared& shared = State();
  shared.log = std::make_unique<utillogger::Log>("bench.log", shared.dir, utillogger::WARNING,
                                                 0, utillogger::kDefaultBufferSize);
  shared.log->Start();
  (void)state;
}

void Teardown(const benchmark::State& state) {
  Shared& shared = State();
  shared.log->Stop();
  fs::remove_all(shared.dir);
  fs::create_directories(shared.dir);
  (void)state;
}

void BM_LogMessage(benchmark::State& state) {
  utillogger::Log& log = *State().log;
  const std::string url = "https://collector.example.test/arh/data";
  const utilerror::Error error("connection refused");
  int64_t n = 0;
  for (auto _ : state) {
    log.LogMessage(utillogger::WARNING, "Request to %s failed after %d ms [%v]", url, ++n, error);
  }
  if (state.thread_index() == 0) state.counters["dropped"] = static_cast<double>(log.DroppedLines());
}
BENCHMARK(BM_LogMessage)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(4)->UseRealTime();

void BM_LogMessageFilteredOut(benchmark::State& state) {
  utillogger::Log& log = *State().log;
  const std::string url = "https://collector.example.test/arh/data";
  int64_t n = 0;
  for (auto _ : state) {
    log.LogMessage(utillogger::DEBUG, "Request to %s took %d ms", url, ++n);
  }
}
BENCHMARK(BM_LogMessageFilteredOut)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(4)->UseRealTime();

void BM_Sprintf(benchmark::State& state) {
  const std::string url = "https://collector.example.test/arh/data";
  const utilerror::Error error("connection refused");
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        utilformat::Sprintf("Request to %s failed after %d ms [%v]", url, ++n, error));
  }
}
BENCHMARK(BM_Sprintf);

}  // namespace

BENCHMARK_MAIN();
