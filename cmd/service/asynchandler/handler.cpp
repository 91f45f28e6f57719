/*
 * Collects parts per trace id in a map and passes each assembly on when its deadline comes.
 * ProcessAsyncAPMData, on the callers' threads, opens or extends an assembly and queues one
 * deadline per opening; Start, on the scheduler thread, takes due assemblies out in batches and
 * hands them over without the lock. Both work on one State, whose mutex guards the map, the
 * deadline queue and held_bytes, which have to change together. RequestStop empties all three and
 * leaves the freeing to Start.
 */
#include "cmd/service/asynchandler/handler.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cmd/service/asynchandler/merge.h"
#include "pkg/utilrecover/recover.h"

namespace asynchandler {

namespace {

// With the transparent equality of the map, this allows lookups by string_view without building a
// std::string.
struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Assembly {
  transactiondata::APMData record = NewAssembledRecord();
  uint64_t opening = 0;     // which opening of its trace id this is
  std::size_t counted = 0;  // bytes counted for its parts
  health::InstanceCounters* slot = nullptr;  // of the instance of its first part; null: not counted
};

using AssemblyMap = std::unordered_map<std::string, Assembly, Hash, std::equal_to<>>;

struct Deadline {
  utilscheduler::TimePoint due;
  uint64_t opening = 0;
  std::string trace_id;
};

}  // namespace

struct AsyncHandler::State {
  State(utillogger::Log& l, datachannel::APMDataQueue& q, AsyncHandlerOptions o)
      : log(l), apm_queue(q), options(std::move(o)), clock(*options.clock) {}

  // Marks the stop, sets the open assemblies aside for the scheduler to free
  // and wakes it; logs how many there were.
  void RequestStop() {
    std::size_t left = 0;
    {
      std::lock_guard<std::mutex> lock(APM_async_mutex);
      if (stopping) return;
      stopping = true;
      left = Asynchronous_transactions_map.size();
      // A swap takes constant time however many assemblies are open, so threads waiting with a
      // part are not held up by freeing them.
      discarded_assemblies.swap(Asynchronous_transactions_map);
      discarded_deadlines.swap(deadlines);
      held_bytes = 0;
    }
    wake.notify_all();
    if (left > 0) log.LogMessage(utillogger::INFO, "Asynchronous transactions not processed at stop [%d]", left);
  }

  // Takes up to options.batch due entries off the deadline queue and moves
  // their assemblies from the map to `due`; what they leave to free goes to
  // `spent`, to be freed without the lock.
  void TakeDue(utilscheduler::TimePoint now, std::vector<AssemblyMap::node_type>& due,
               std::vector<std::string>& spent) {
    // The front entry is the earliest, so the first one not yet due ends the loop. With a batch of
    // 64 and 150 due, three holds take 64, 64 and 22, and parts can get in between.
    for (std::size_t taken = 0; taken < options.batch && !deadlines.empty() && deadlines.front().due <= now; ++taken) {
      Deadline& first = deadlines.front();
      auto it = Asynchronous_transactions_map.find(first.trace_id);
      // An entry closes only the opening it was made for: one made for opening 3 leaves an
      // assembly with opening 5 alone.
      if (it != Asynchronous_transactions_map.end() && it->second.opening == first.opening) {
        held_bytes -= it->second.counted;
        due.push_back(Asynchronous_transactions_map.extract(it));
      }
      spent.push_back(std::move(first.trace_id));
      deadlines.pop_front();
    }
  }

  // Hands one ended assembly on; runs without the lock.
  void HandOver(const std::string& trace_id, Assembly& assembly) {
    // Each assembly has its own guard, so a failure in one does not keep the rest of the batch
    // from being handed over.
    utilrecover::ExecuteSafe(
        [&] {
          if (assembly.record.Transaction_info.Async == 1) {
            datachannel::InsertIntoAPMDataQueue(std::move(assembly.record),
                                                sizeof(transactiondata::APMData) + assembly.counted, apm_queue, log);
          } else {
            if (assembly.slot != nullptr) health::Add(assembly.slot->async_expired);
            log.LogMessage(utillogger::WARNING,
                           "Transaction [%s] dropped because it's parent was not found in past 2 minutes", trace_id);
          }
        },
        options.panic_queue);
  }

  utillogger::Log& log;
  datachannel::APMDataQueue& apm_queue;
  const AsyncHandlerOptions options;
  // Refers into options.clock, so options has to be declared before it and must have been through
  // Complete, which replaces a null clock.
  const utilscheduler::Clock& clock;

  mutable std::mutex APM_async_mutex;
  std::condition_variable wake;  // the scheduler: a first deadline, the stop
  // Guarded by APM_async_mutex:
  AssemblyMap Asynchronous_transactions_map;
  std::deque<Deadline> deadlines;  // in opening order, which is deadline order
  uint64_t openings = 0;
  std::size_t held_bytes = 0;
  bool stopping = false;
  BatchHolds holds;
  AssemblyMap discarded_assemblies;  // set aside at the stop, freed by the scheduler
  std::deque<Deadline> discarded_deadlines;
};

namespace {

AsyncHandlerOptions Complete(AsyncHandlerOptions options) {
  if (!options.clock) options.clock = std::make_shared<utilscheduler::SteadyClock>();
  // With a batch of 0, TakeDue would take nothing and Start would spin on the first due deadline.
  options.batch = std::max<std::size_t>(options.batch, 1);
  return options;
}

}  // namespace

std::size_t CountedBytes(const transactiondata::APMData& part, std::size_t payload_bytes) {
  // If a SpanInfo took 200 bytes, 1000 empty spans from a 3000-byte text would count as 200000,
  // not 3000.
  return std::max(payload_bytes, part.Method_info.Span_info.size() * sizeof(transactiondata::SpanInfo));
}

AsyncHandler::AsyncHandler(utillogger::Log& log, datachannel::APMDataQueue& apm_queue,
                           utilshutdown::ShutdownHandler& shutdown, AsyncHandlerOptions options)
    : shutdown_(shutdown), state_(std::make_shared<State>(log, apm_queue, Complete(std::move(options)))) {}

// Start() must have returned by now: it uses the State through a plain reference, and the stop
// callback holds only a weak pointer.
AsyncHandler::~AsyncHandler() = default;

void AsyncHandler::ProcessAsyncAPMData(transactiondata::APMData part, std::size_t payload_bytes) {
  State& s = *state_;
  const std::size_t counted = CountedBytes(part, payload_bytes);
  health::InstanceCounters* slot =
      s.options.health != nullptr ? &s.options.health->Instance(part.Application_info.Instance_id) : nullptr;
  bool accepted = false;
  bool first_deadline = false;
  {
    // What the merge leaves of `part` is freed after the lock is released.
    std::lock_guard<std::mutex> lock(s.APM_async_mutex);
    if (s.stopping) return;
    // held_bytes never exceeds the limit, so the subtraction cannot wrap, while adding the two
    // sizes could. With a limit of 100 and 90 held, a part of 10 is taken and one of 11 is
    // dropped.
    if (counted <= s.options.memory_limit - s.held_bytes) {
      const std::string& trace_id = part.Transaction_info.Trace_id;
      auto [it, opened] = s.Asynchronous_transactions_map.try_emplace(trace_id);
      Assembly& assembly = it->second;
      if (opened) {
        assembly.opening = ++s.openings;
        assembly.slot = slot;
        // Only an empty queue leaves the scheduler waiting without a time limit; otherwise it
        // already waits for an earlier deadline and needs no wake-up.
        first_deadline = s.deadlines.empty();
        // The clock is read under the lock, which keeps the queue in deadline order. trace_id
        // refers into `part`, so this has to come before the part is moved into the merge.
        s.deadlines.push_back({s.clock.Now() + s.options.window, assembly.opening, trace_id});
      }
      assembly.counted += counted;
      s.held_bytes += counted;
      UpdateAsynchronousTransactionsMap(assembly.record, std::move(part));
      accepted = true;
    }
  }
  if (first_deadline) s.wake.notify_one();
  if (accepted && slot != nullptr) health::Add(slot->async_parts_held);
  if (!accepted) {
    s.log.LogMessage(utillogger::WARNING,
                     "Asynchronous transaction part [%s] dropped: open assemblies hold their limit of [%d] bytes",
                     part.Transaction_info.Trace_id, s.options.memory_limit);
  }
}

void AsyncHandler::Start() {
  std::shared_ptr<utilshutdown::ShutdownListener> listener = shutdown_.GetListener(kAsyncHandlerListener);
  listener->OnShutdown([weak = std::weak_ptr<State>(state_)] {
    if (std::shared_ptr<State> s = weak.lock()) s->RequestStop();
  });
  State& s = *state_;
  std::vector<AssemblyMap::node_type> due;
  std::vector<std::string> spent;
  // Room for a full batch up front, so that TakeDue does not grow these vectors while it holds the
  // lock.
  due.reserve(s.options.batch);
  spent.reserve(s.options.batch);
  std::unique_lock<std::mutex> lock(s.APM_async_mutex);
  while (!s.stopping) {
    if (s.deadlines.empty()) {
      s.wake.wait(lock);
      continue;
    }
    const utilscheduler::TimePoint now = s.clock.Now();
    if (s.deadlines.front().due > now) {
      s.clock.WaitUntil(s.wake, lock, s.deadlines.front().due);
      continue;
    }
    const auto taking = std::chrono::steady_clock::now();
    s.TakeDue(now, due, spent);
    const auto held = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - taking);
    ++s.holds.batches;
    s.holds.total += held;
    s.holds.longest = std::max(s.holds.longest, held);
    lock.unlock();
    // A batch already taken is still handed over when the stop arrives meanwhile; the loop sees
    // the stop only after locking again.
    for (AssemblyMap::node_type& node : due) s.HandOver(node.key(), node.mapped());
    // Frees the map nodes and strings while the lock is released, and keeps the reserved capacity
    // for the next batch.
    due.clear();
    spent.clear();
    lock.lock();
  }
  AssemblyMap assemblies;
  std::deque<Deadline> deadlines;
  assemblies.swap(s.discarded_assemblies);
  deadlines.swap(s.discarded_deadlines);
  // Unlocked before the two local containers go out of scope, so the discarded assemblies are
  // freed without the lock.
  lock.unlock();
}

void AsyncHandler::Stop() { state_->RequestStop(); }

std::size_t AsyncHandler::OpenAssemblies() const {
  std::lock_guard<std::mutex> lock(state_->APM_async_mutex);
  return state_->Asynchronous_transactions_map.size();
}

AsyncHandler::BatchHolds AsyncHandler::ExpiryLockHolds() const {
  std::lock_guard<std::mutex> lock(state_->APM_async_mutex);
  return state_->holds;
}

std::size_t AsyncHandler::HeldBytes() const {
  std::lock_guard<std::mutex> lock(state_->APM_async_mutex);
  return state_->held_bytes;
}

}  // namespace asynchandler
