// Scheduler: runs jobs after a delay on a fixed set of worker threads, so
// the number of threads does not grow with the number of jobs waiting.
//
// Each job ends exactly once: `run` on a worker once its deadline has passed,
// or `drop` when it is cancelled or the scheduler stops before it started
// (`drop` runs on the thread that cancels or stops). Jobs run in deadline
// order; jobs with the same deadline in the order they were scheduled. A job
// may schedule further jobs. An exception escaping `run` or `drop` is
// swallowed; a job that must report failures wraps itself (utilrecover).
//
// There is no separate timer thread: idle workers wait for the earliest
// deadline (or for new work) and the first to wake runs the job itself. When
// every worker is busy, due jobs wait for the next free one.
//
//   utilscheduler::Scheduler scheduler({.workers = 2});
//   TaskId id = scheduler.Schedule(std::chrono::seconds(120), [] { HandOver(); }, [] { Forget(); });
//   scheduler.Cancel(id);   // true: Forget() has run, HandOver() never will
//
// Stop (also by the destructor) drops every job not yet started, waits for
// the jobs running and joins the workers; a Schedule after it returns
// kNoTask and runs neither callback. Stop must not be called from a job.
// Every other method may be called from any thread, also from a job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/utilscheduler/clock.h"

namespace utilscheduler {

using TaskId = std::uint64_t;
inline constexpr TaskId kNoTask = 0;

struct SchedulerOptions {
  int workers = 2;                     // at least 1
  std::shared_ptr<const Clock> clock = nullptr;  // null: SteadyClock
};

class Scheduler {
 public:
  using Job = std::function<void()>;

  explicit Scheduler(SchedulerOptions options = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `run` once `delay` has passed (at once for a delay of 0 or less).
  TaskId Schedule(Duration delay, Job run, Job drop = {});

  // Drops a job that has not started: runs its `drop` here and returns true.
  // False when the job has started, ended or is unknown (nothing runs).
  bool Cancel(TaskId id);

  void Stop();

  // Waits until no job is waiting or running, at most `max_wait` of real
  // time; true when that happened.
  bool WaitIdle(std::chrono::milliseconds max_wait);

  std::size_t Waiting() const;  // jobs scheduled and not yet started
  int Workers() const { return static_cast<int>(workers_.size()); }

 private:
  struct Key {
    TimePoint deadline;
    TaskId id;  // ids grow, so equal deadlines keep the order of scheduling
    bool operator<(const Key& other) const {
      return deadline != other.deadline ? deadline < other.deadline : id < other.id;
    }
  };
  struct Entry {
    Job run;
    Job drop;
  };

  void Work();
  static void Call(const Job& job);

  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // workers: new job, earlier deadline, stop
  std::condition_variable idle_cv_;  // WaitIdle
  std::map<Key, Entry> queue_;                     // guarded by mu_
  std::unordered_map<TaskId, TimePoint> deadlines_;  // guarded by mu_: the keys of queue_ by id
  TaskId last_id_ = kNoTask;                       // guarded by mu_
  int running_ = 0;                                // guarded by mu_
  bool stopped_ = false;                           // guarded by mu_
  std::vector<std::thread> workers_;
  std::mutex stop_mu_;  // one Stop joins the workers, a concurrent one waits for it
};

}  // namespace utilscheduler
