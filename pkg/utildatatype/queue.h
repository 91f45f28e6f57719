// Queue<T>: a bounded first-in-first-out queue shared between tasks.
//
// Enqueue never waits: when `capacity` values are queued it refuses with the
// error "queue size full" and leaves the queue unchanged. Dequeue never
// waits: an empty queue answers "no value" at once. Consumers that would
// otherwise poll use DequeueWait, which returns as soon as a value arrives or
// with no value after max_wait; they keep max_wait short (a second at most)
// and re-check their stop flag between calls.
//
// Every operation holds the queue's own mutex for its whole duration; any
// number of producers and consumers may work on one queue at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/utilerror/error.h"

namespace utildatatype {

inline constexpr const char kQueueSizeFull[] = "queue size full";

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends the element, or returns "queue size full" when the queue is full.
  utilerror::Error Enqueue(T element) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (elements_.size() >= capacity_) return utilerror::Error(kQueueSizeFull);
      elements_.push_back(std::move(element));
      wake = waiters_ > 0;
    }
    // Signal outside the lock so the woken consumer does not block on it.
    if (wake) not_empty_.notify_one();
    return {};
  }

  // The oldest value, or no value when the queue is empty. Never waits.
  std::optional<T> Dequeue() {
    std::lock_guard<std::mutex> lock(mu_);
    return PopLocked();
  }

  // The oldest value; when the queue is empty, waits until a value arrives
  // (returning it at once) or until max_wait has passed (returning no value).
  std::optional<T> DequeueWait(std::chrono::milliseconds max_wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (elements_.empty() && max_wait.count() > 0) {
      ++waiters_;
      not_empty_.wait_for(lock, max_wait, [this] { return !elements_.empty(); });
      --waiters_;
    }
    return PopLocked();
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return elements_.size();
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (elements_.empty()) return std::nullopt;
    std::optional<T> value(std::move(elements_.front()));
    elements_.pop_front();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::deque<T> elements_;
  int waiters_ = 0;  // consumers inside DequeueWait; guarded by mu_
};

}  // namespace utildatatype
