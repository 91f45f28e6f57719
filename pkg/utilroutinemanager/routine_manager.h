// RoutineManager: counts the jobs of one kind that are in progress, at most
// `max_workers` at once, and refuses one more with the error
// "all workers under <name> routine manager are busy".
//
// A job is in progress while it holds a Slot. There are two ways to hold one:
//
// - TryAcquire(): the caller runs the job itself (for example a connection
//   served by an event loop) and keeps the Slot while the job is in
//   progress; the slot is given back when the Slot is destroyed or
//   Release()d. When every slot is taken it returns the refusal instead.
// - Execute(job): the job's DoJob runs on a detached thread of its own,
//   holding a slot that is taken before Execute returns and given back when
//   DoJob ends, also when it ends with an exception, which is swallowed
//   without a report. When every slot is taken the job's QuitJob runs on the
//   calling thread (an exception inside it is swallowed too) and Execute
//   returns the refusal.
//
// Slots and running jobs may outlive the manager object; they keep the
// counter alive. Any thread may call any method.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pkg/utilerror/error.h"
#include "pkg/utilroutinemanager/job.h"

namespace utilroutinemanager {

class RoutineManager {
 private:
  struct State;

 public:
  // One job's place in the count. Movable, not copyable; an empty Slot (made
  // by default or moved from) holds nothing.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { Release(); }

    // Gives the slot back now; afterwards the Slot is empty.
    void Release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class RoutineManager;
    explicit Slot(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  RoutineManager(std::string manager_name, int max_workers);
  RoutineManager(const RoutineManager&) = delete;
  RoutineManager& operator=(const RoutineManager&) = delete;

  // A slot for a job the caller runs, or the refusal when all are taken.
  utilerror::Result<Slot> TryAcquire();

  utilerror::Error Execute(std::unique_ptr<Job> job);

  int Workers() const;  // jobs in progress now
  int MaxWorkers() const;
  const std::string& Name() const;

 private:
  struct State {
    std::string manager_name;
    int max_workers;
    std::mutex mutex;
    int workers = 0;  // guarded by mutex
  };

  // Takes a slot; false when all are taken.
  static bool incrementWorker(State& state);
  static void decrementWorker(State& state);

  utilerror::Error Refusal() const;

  std::shared_ptr<State> state_;
};

}  // namespace utilroutinemanager
