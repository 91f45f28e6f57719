// AsyncHandler: assembles the parts of asynchronous transactions per trace
// id (Asynchronous_transactions_map, guarded by APM_async_mutex) and hands
// each assembled transaction to the APM queue once its window has passed.
//
//   AsyncHandler handler(log, apm_queue, shutdown, {.panic_queue = &panics});
//   std::thread scheduler([&] { handler.Start(); });      // until stopped
//   handler.ProcessAsyncAPMData(std::move(part), payload_bytes);  // per part, any thread
//
// The first part of a trace id opens its assembly and its window (the
// window is never extended); every part is merged (merge.h) as it arrives.
// The test for an open assembly, the opening and the merge are one
// critical section. One scheduler thread (Start) waits for the earliest
// deadline of a first-in-first-out deadline queue (every window being
// equally long) and takes due assemblies out of the map, at most `batch` per
// hold of the lock. Then, without the lock and each under ExecuteSafe, an
// assembly whose identity part arrived goes to the APM queue with
// InsertIntoAPMDataQueue (a full queue drops it with the queue's WARNING);
// one without it is dropped with WARNING "Transaction [%s] dropped because
// it's parent was not found in past 2 minutes" (the trace id; the text does
// not change with the window). Each queue entry remembers which opening it
// belongs to, so it never closes a later assembly of the same trace id.
//
// Memory: a part counts with the length of the decoded payload text it came
// from, but at least with what its spans take as records (a text of empty
// spans, "{}," each, is a hundred times smaller than what it decodes to;
// CountedBytes). Open assemblies hold at most `memory_limit` counted bytes;
// a part that would pass it is dropped with WARNING "Asynchronous
// transaction part [%s] dropped: open assemblies hold their limit of [%d]
// bytes" (trace id, limit), and its assembly, if open, goes on with what it
// has. The bytes return when an assembly leaves the map.
//
// Counting: with options.health set, each part taken into an assembly is
// counted as held in the slot of its instance id, and an assembly dropped
// for want of its first part as expired in the slot of the instance of the
// part that opened it. The slot is found before the lock is taken.
//
// Stop: Start registers the stop flag "sl_asynchandler". At the stop
// (the flag's callback, or Stop()) the open assemblies are discarded
// unprocessed, with INFO "Asynchronous transactions not processed at stop
// [%d]" when there were any; Start returns at once and parts arriving later
// are dropped.
//
// Lock order: no other lock is taken while APM_async_mutex is held; logging,
// queueing, freeing ended assemblies and what the merge leaves of a part
// happen after it is released.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "cmd/service/datachannel/apmdispatch.h"
#include "cmd/service/health/counters.h"
#include "internal/apm/inputdata/transactiondata/apmdata.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilrecover/panic_queue.h"
#include "pkg/utilscheduler/clock.h"
#include "pkg/utilshutdown/shutdown.h"

namespace asynchandler {

// How long an assembly collects parts after its first one.
inline constexpr std::chrono::milliseconds kAsyncAssemblyWindow{120000};
// Counted bytes that open assemblies may hold at most.
inline constexpr std::size_t kAsyncAssemblyMemoryLimit = std::size_t{256} * 1024 * 1024;
// Due assemblies taken out of the map per hold of the lock.
inline constexpr std::size_t kAsyncExpiryBatch = 64;
inline constexpr const char* kAsyncHandlerListener = "sl_asynchandler";

struct AsyncHandlerOptions {
  std::chrono::milliseconds window = kAsyncAssemblyWindow;
  std::size_t memory_limit = kAsyncAssemblyMemoryLimit;
  std::size_t batch = kAsyncExpiryBatch;  // at least 1
  // Where failures of a hand-over are reported; none: swallowed.
  utilrecover::PanicQueue* panic_queue = nullptr;
  // Null: utilscheduler::SteadyClock.
  std::shared_ptr<const utilscheduler::Clock> clock = nullptr;
  // Where parts are counted per instance; null: nowhere.
  health::Counters* health = nullptr;
};

// What a part counts against the memory limit: the payload's length, or what
// its spans take as records when that is more.
std::size_t CountedBytes(const transactiondata::APMData& part, std::size_t payload_bytes);

class AsyncHandler {
 public:
  AsyncHandler(utillogger::Log& log, datachannel::APMDataQueue& apm_queue, utilshutdown::ShutdownHandler& shutdown,
               AsyncHandlerOptions options = {});
  ~AsyncHandler();
  AsyncHandler(const AsyncHandler&) = delete;
  AsyncHandler& operator=(const AsyncHandler&) = delete;

  // Merges one part (async > 0) into the assembly of its trace id, opening
  // it when there is none; `payload_bytes` is the length of the decoded
  // payload text it came from.
  void ProcessAsyncAPMData(transactiondata::APMData part, std::size_t payload_bytes);

  // The scheduler: ends assemblies as their windows pass, until stopped.
  void Start();
  // Discards the open assemblies and ends Start(); any thread.
  void Stop();

  // Open assemblies and the bytes they count, now.
  std::size_t OpenAssemblies() const;
  std::size_t HeldBytes() const;
  // How long the scheduler held the lock to take batches of due assemblies
  // out of the map, so far (real time).
  struct BatchHolds {
    std::size_t batches = 0;
    std::chrono::nanoseconds total{0};
    std::chrono::nanoseconds longest{0};
  };
  BatchHolds ExpiryLockHolds() const;

 private:
  struct State;
  utilshutdown::ShutdownHandler& shutdown_;
  std::shared_ptr<State> state_;  // shared with the stop flag's callback
};

}  // namespace asynchandler
