/*
 * Jobs wait in a map ordered by deadline and id; each worker takes the front one when it is due
 * and otherwise sleeps. Schedule, Cancel, Stop and Work change that map and the id index in one
 * hold of mu_, so the two stay matched. Jobs and drops are called with mu_ released, which lets
 * them schedule or cancel in turn.
 */
#include "pkg/utilscheduler/scheduler.h"

#include <algorithm>

namespace utilscheduler {

Scheduler::Scheduler(SchedulerOptions options)
    : clock_(options.clock ? std::move(options.clock) : std::make_shared<SteadyClock>()) {
  const int workers = std::max(1, options.workers);
  workers_.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

Scheduler::~Scheduler() { Stop(); }

TaskId Scheduler::Schedule(Duration delay, Job run, Job drop) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return kNoTask;
  // A negative delay counts as zero. The increment comes first, so ids start at 1 and never equal
  // kNoTask at 0.
  const Key key{clock_->Now() + std::max(delay, Duration::zero()), ++last_id_};
  const bool earliest = queue_.empty() || key < queue_.begin()->first;
  queue_.emplace(key, Entry{std::move(run), std::move(drop)});
  deadlines_.emplace(key.id, key.deadline);
  // A worker waiting for a later deadline must look again; one that is busy
  // looks at the queue when it is done anyway.
  if (earliest) work_cv_.notify_one();
  return key.id;
}

bool Scheduler::Cancel(TaskId id) {
  Entry entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = deadlines_.find(id);
    if (found == deadlines_.end()) return false;
    auto it = queue_.find(Key{found->second, id});
    entry = std::move(it->second);
    queue_.erase(it);
    deadlines_.erase(found);
    // Cancelling the last waiting job can itself make the scheduler idle, with no worker about to
    // signal it.
    if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
  }
  Call(entry.drop);
  return true;
}

void Scheduler::Stop() {
  std::lock_guard<std::mutex> stopping(stop_mu_);
  std::map<Key, Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    deadlines_.clear();
  }
  work_cv_.notify_all();
  for (auto& [key, entry] : dropped) Call(entry.drop);
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  // If no job was running, emptying the queue above made the scheduler idle without a worker
  // signalling it.
  idle_cv_.notify_all();
}

bool Scheduler::WaitIdle(std::chrono::milliseconds max_wait) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_cv_.wait_for(lock, max_wait, [this] { return queue_.empty() && running_ == 0; });
}

std::size_t Scheduler::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void Scheduler::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_) {
    if (queue_.empty()) {
      work_cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    // After a wait the loop starts over: mu_ was released meanwhile, so `first` may have been
    // cancelled or overtaken.
    if (first->first.deadline > clock_->Now()) {
      clock_->WaitUntil(work_cv_, lock, first->first.deadline);
      continue;
    }
    Job run = std::move(first->second.run);
    deadlines_.erase(first->first.id);
    queue_.erase(first);
    // Counted in the same hold of mu_ as the erase, so WaitIdle never sees this job as neither
    // waiting nor running.
    ++running_;
    // Another due job need not wait until this one is done.
    if (!queue_.empty()) work_cv_.notify_one();
    lock.unlock();
    Call(run);
    run = nullptr;  // the job's captures go before the count says it ended
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

void Scheduler::Call(const Job& job) {
  if (!job) return;
  try {
    job();
  } catch (...) {
    // Swallowed: a job reports its own failures.
  }
}

}  // namespace utilscheduler
