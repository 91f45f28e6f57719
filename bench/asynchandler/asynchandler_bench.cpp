// Benchmarks of the asynchronous assembly.
//
//   asynchandler_bench [benchmark options]
//       Merge               UpdateAsynchronousTransactionsMap alone, per part
//                           (decoded parts copied outside the timed region);
//                           goal: at most 1 us per part. ns_per_part is the
//                           mean, median_round the median of the rounds (300
//                           assemblies of 3 parts each)
//       ProcessAsyncAPMData the whole intake of one part (lock, map, deadline,
//                           merge), per part
//   asynchandler_bench expiry N...   the expiry figures with batches of N
//   asynchandler_bench figures
//       expiry   100000 assemblies ending together: how long a part arriving
//                meanwhile waits (the scheduler holds the lock for one batch
//                at a time; goal: at most 1 ms), against one unbounded batch
//       memory   resident bytes per open assembly of 3 parts and 10 spans and
//                per counted byte (goal: at most 3), threads before and after
//                10000 open assemblies
//       limit    a 64 MiB limit fed four times that: resident growth against
//                the limit
//
// The parts are what agent-sim sends (a web transaction of the PHP agent),
// decoded as the segregator decodes them; they count with the length of
// their decoded payload text.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/resident.h"
#include "cmd/service/asynchandler/handler.h"
#include "cmd/service/asynchandler/merge.h"
#include "internal/apm/inputdata/transactiondata/apmdata.h"
#include "pkg/utiltest/capture_log.h"
#include "tests/support/support.h"
#include "tools/agent-sim/transaction.h"

namespace {

using asynchandler::AsyncHandler;
using transactiondata::APMData;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

// One part as agent-sim sends it, with its decoded payload length.
struct DecodedPart {
  APMData record;
  std::size_t payload_bytes = 0;
};

DecodedPart MakePart(int async, int spans, const std::string& trace_id, uint64_t sequence) {
  agentsim::TransactionOptions options;
  options.instance_id = "bench-instance";
  options.async = async;
  options.spans = spans;
  options.trace_id = trace_id;
  options.sequence = sequence;
  options.end_time_ms = 1767225600000;
  const std::string json = agentsim::BuildDataPayloadJson(options);
  utilerror::Result<transactiondata::DataPayload> payload = transactiondata::DecodeDataPayload(json);
  if (!payload.ok()) {
    std::fprintf(stderr, "cannot decode a part: %s\n", payload.error().Message().c_str());
    std::exit(1);
  }
  return {std::move(payload->APM_data), json.size()};
}

// The three parts of one assembly: async 2 with 4 spans, the identity part
// with 3, async 3 with 3.
std::vector<DecodedPart> ThreeParts(const std::string& trace_id, uint64_t sequence) {
  std::vector<DecodedPart> parts;
  parts.push_back(MakePart(2, 4, trace_id, 3 * sequence));
  parts.push_back(MakePart(1, 3, trace_id, 3 * sequence + 1));
  parts.push_back(MakePart(3, 3, trace_id, 3 * sequence + 2));
  return parts;
}

std::size_t TrimmedResidentBytes() {
  malloc_trim(0);
  return bench::ResidentBytes();
}

// An assembler whose windows never end unless its manual clock is moved on,
// with its scheduler running.
struct Assembler {
  explicit Assembler(asynchandler::AsyncHandlerOptions options = {}, std::size_t queue_capacity = 1000)
      : apm(queue_capacity) {
    if (!options.clock) options.clock = clock;
    handler = std::make_unique<AsyncHandler>(capture.log(), apm, shutdown, options);
    scheduler = std::thread([this] { handler->Start(); });
  }
  ~Assembler() {
    handler->Stop();
    scheduler.join();
  }

  std::shared_ptr<utilscheduler::ManualClock> clock = std::make_shared<utilscheduler::ManualClock>();
  utiltest::CaptureLog capture{utillogger::NOLOG};
  datachannel::APMDataQueue apm;
  utilshutdown::ShutdownHandler shutdown;
  std::unique_ptr<AsyncHandler> handler;
  std::thread scheduler;
};

constexpr int kAssembliesPerRound = 300;

// The median of the rounds' figures: a round in which this thread lost the
// processor to another program does not move it.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Each call is timed on its own, right after its part was copied (as a part
// is merged right after it was decoded); copying and freeing the leftovers
// are not timed.
void Merge(benchmark::State& state) {
  const std::vector<DecodedPart> parts = ThreeParts("merge-trace", 1);
  double total_ns = 0;
  double total_parts = 0;
  std::vector<double> rounds;  // ns per part of each round
  for (auto _ : state) {
    std::vector<APMData> assembled(kAssembliesPerRound, asynchandler::NewAssembledRecord());
    double ns = 0;
    for (APMData& record : assembled) {
      for (const DecodedPart& part : parts) {
        APMData copy = part.record;
        const auto start = Clock::now();
        asynchandler::UpdateAsynchronousTransactionsMap(record, std::move(copy));
        ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      }
    }
    state.SetIterationTime(ns / 1e9);
    total_ns += ns;
    total_parts += 3 * kAssembliesPerRound;
    rounds.push_back(ns / (3 * kAssembliesPerRound));
    benchmark::DoNotOptimize(assembled);
  }
  state.counters["ns_per_part"] = total_ns / total_parts;
  state.counters["median_round"] = Median(rounds);
}
BENCHMARK(Merge)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The whole intake of a part: the lock, the map, the deadline, the merge,
// freeing the part's leftovers. Between two rounds (not timed) the round's
// assemblies end and leave the APM queue, so that memory is reused as in a
// service whose assemblies end as fast as new ones open.
void ProcessAsyncAPMData(benchmark::State& state) {
  constexpr std::chrono::milliseconds kWindow{1000};
  const std::vector<DecodedPart> parts = ThreeParts("template", 1);
  Assembler assembler({.window = kWindow});
  double total_ns = 0;
  double total_parts = 0;
  std::vector<double> rounds;  // ns per part of each round
  int round = 0;
  for (auto _ : state) {
    double ns = 0;
    for (int i = 0; i < kAssembliesPerRound; ++i) {
      const std::string trace_id = "trace-" + std::to_string(round) + "-" + std::to_string(i);
      for (const DecodedPart& part : parts) {
        APMData copy = part.record;
        copy.Transaction_info.Trace_id = trace_id;
        const auto start = Clock::now();
        assembler.handler->ProcessAsyncAPMData(std::move(copy), part.payload_bytes);
        ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      }
    }
    state.SetIterationTime(ns / 1e9);
    total_ns += ns;
    total_parts += 3 * kAssembliesPerRound;
    rounds.push_back(ns / (3 * kAssembliesPerRound));
    ++round;
    assembler.clock->Advance(kWindow);
    for (int taken = 0; taken < kAssembliesPerRound;) {
      if (assembler.apm.DequeueWait(std::chrono::milliseconds(100))) ++taken;
    }
  }
  state.counters["ns_per_part"] = total_ns / total_parts;
  state.counters["median_round"] = Median(rounds);
}
BENCHMARK(ProcessAsyncAPMData)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 100000 assemblies end at once while a prober hands in parts of other
// trace ids; the prober's waits show how long the scheduler holds the lock.
void Expiry(std::size_t batch) {
  constexpr std::size_t kAssemblies = 100000;
  constexpr std::chrono::milliseconds kWindow{1000};
  Assembler a({.window = kWindow, .batch = batch}, kAssemblies);
  const DecodedPart part = MakePart(1, 1, "", 1);
  for (std::size_t i = 0; i < kAssemblies; ++i) {
    APMData copy = part.record;
    copy.Transaction_info.Trace_id = "expiring-" + std::to_string(i);
    a.handler->ProcessAsyncAPMData(std::move(copy), part.payload_bytes);
  }
  std::vector<APMData> probes(20000, part.record);
  for (std::size_t i = 0; i < probes.size(); ++i) probes[i].Transaction_info.Trace_id = "probe-" + std::to_string(i);
  std::vector<double> waits_us;
  waits_us.reserve(probes.size());

  std::atomic<bool> done{false};
  std::thread prober([&] {
    for (std::size_t i = 0; i < probes.size() && !done.load(); ++i) {
      const auto start = Clock::now();
      a.handler->ProcessAsyncAPMData(std::move(probes[i]), part.payload_bytes);
      waits_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  const auto start = Clock::now();
  a.clock->Advance(kWindow);
  while (a.apm.Size() < kAssemblies) std::this_thread::sleep_for(std::chrono::microseconds(100));
  const double drained_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  done = true;
  prober.join();
  std::sort(waits_us.begin(), waits_us.end());
  const auto at = [&](double q) { return waits_us.empty() ? 0.0 : waits_us[static_cast<std::size_t>(q * (waits_us.size() - 1))]; };
  const AsyncHandler::BatchHolds holds = a.handler->ExpiryLockHolds();
  const auto us = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::micro>(d).count(); };
  std::printf("expiry: batch %zu: %zu assemblies handed over in %.1f ms; lock held per batch %.1f us on average, "
              "%.1f us at most (%zu batches); a part arriving meanwhile (%zu probes) waited p50 %.1f us, p99 %.1f us, "
              "p99.9 %.1f us, max %.1f us\n",
              batch, kAssemblies, drained_ms, holds.batches > 0 ? us(holds.total) / holds.batches : 0.0,
              us(holds.longest), holds.batches, waits_us.size(), at(0.5), at(0.99), at(0.999), at(1.0));
}

// Opens `n` assemblies of three parts; returns the decoded payload bytes.
void OpenAssemblies(AsyncHandler& handler, int n, const std::string& prefix) {
  for (int i = 0; i < n; ++i) {
    for (DecodedPart& part : ThreeParts(prefix + std::to_string(i), static_cast<uint64_t>(i))) {
      handler.ProcessAsyncAPMData(std::move(part.record), part.payload_bytes);
    }
  }
}

void Memory() {
  constexpr int kAssemblies = 10000;
  Assembler a;
  const std::size_t threads_before = support::ThreadCount(getpid());
  const std::size_t before = TrimmedResidentBytes();
  OpenAssemblies(*a.handler, kAssemblies, "memory-");
  const std::size_t after = TrimmedResidentBytes();
  const std::size_t threads_after = support::ThreadCount(getpid());
  const double per_assembly = static_cast<double>(after - before) / kAssemblies;
  const double counted = static_cast<double>(a.handler->HeldBytes());
  std::printf("memory: %d open assemblies of 3 parts and 10 spans: %.0f resident bytes each, %.0f counted each; "
              "%.2f resident bytes per counted byte\n",
              kAssemblies, per_assembly, counted / kAssemblies, static_cast<double>(after - before) / counted);
  std::printf("threads: %zu before, %zu with %zu open assemblies\n", threads_before, threads_after,
              a.handler->OpenAssemblies());

  // A part made of empty spans ("{}" on the wire) is the worst case of
  // counting the payload text.
  Assembler b;
  const std::size_t empty_before = TrimmedResidentBytes();
  std::size_t text = 0;
  for (int i = 0; i < 100; ++i) {
    std::string json = R"({"apm":{"data":true,"transaction_info":{"async":2,"trace_id":"empty-)" + std::to_string(i) +
                       R"("},"method_info":{"span_info":[)";
    for (int s = 0; s < 10000; ++s) json += s > 0 ? ",{}" : "{}";
    json += "]}}}";
    utilerror::Result<transactiondata::DataPayload> payload = transactiondata::DecodeDataPayload(json);
    text += json.size();
    b.handler->ProcessAsyncAPMData(std::move(payload->APM_data), json.size());
  }
  const std::size_t empty_after = TrimmedResidentBytes();
  std::printf("memory: parts of 10000 empty spans: %.1f resident bytes per counted byte (%.1f per byte of payload "
              "text)\n",
              static_cast<double>(empty_after - empty_before) / static_cast<double>(b.handler->HeldBytes()),
              static_cast<double>(empty_after - empty_before) / static_cast<double>(text));
}

void Limit() {
  constexpr std::size_t kLimit = 64 * kMiB;
  Assembler a({.memory_limit = kLimit});
  const std::size_t before = TrimmedResidentBytes();
  std::size_t fed = 0;
  std::size_t peak = before;
  for (int i = 0; fed < 4 * kLimit; ++i) {
    for (DecodedPart& part : ThreeParts("limit-" + std::to_string(i), static_cast<uint64_t>(i))) {
      fed += part.payload_bytes;
      a.handler->ProcessAsyncAPMData(std::move(part.record), part.payload_bytes);
    }
    if (i % 1000 == 0) peak = std::max(peak, bench::ResidentBytes());
  }
  const std::size_t after = TrimmedResidentBytes();
  peak = std::max(peak, after);
  std::printf("limit: %zu MiB limit, %.0f MiB fed: %.1f MiB counted held, resident growth %.1f MiB "
              "(%.2f x the limit; peak %.1f MiB)\n",
              kLimit / kMiB, static_cast<double>(fed) / kMiB, static_cast<double>(a.handler->HeldBytes()) / kMiB,
              static_cast<double>(after - before) / kMiB, static_cast<double>(after - before) / kLimit,
              static_cast<double>(peak - before) / kMiB);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "expiry") {
    for (int i = 2; i < argc; ++i) Expiry(static_cast<std::size_t>(std::atoll(argv[i])));
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "figures") {
    Expiry(asynchandler::kAsyncExpiryBatch);
    Expiry(100000);
    Memory();
    Limit();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
