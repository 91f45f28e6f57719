// Queue<T>: a bounded first-in-first-out queue shared between tasks.
//
// Enqueue never waits: when `capacity` values are queued it refuses with the
// error "queue size full" and leaves the queue unchanged. Dequeue never
// waits: an empty queue answers "no value" at once. Consumers that would
// otherwise poll use DequeueWait, which returns as soon as a value arrives or
// with no value after max_wait; they keep max_wait short (a second at most)
// and re-check their stop flag between calls.
//
// A queue may charge what its elements hold to a MemoryBudget: Enqueue with a
// byte count reserves those bytes first and refuses with "memory budget full"
// when they do not fit (a full queue still refuses with "queue size full").
// The bytes return when the element leaves: at Dequeue, or, for a consumer
// that goes on holding the element, when the charge that DequeueCharged hands
// over with it ends.
//
// A producer that must not lose what it would hand over holds back instead
// of being refused: WhenRoom answers whether some number of places are free
// and, when they are not, keeps a wake-up that a Dequeue calls (once,
// outside the lock) when it leaves that many free and an eighth of the
// capacity more, so that a producer held back resumes with room for a batch
// rather than for one element at a time. Nothing polls; a queue with no
// wake-up pending costs its consumers one comparison per Dequeue.
//
// The queue keeps two figures for its readers: the most elements it held at
// once (HighWater) and how many it refused (Refused, for either reason).
//
// Its places are allocated as the queue first deepens and then reused (see
// Ring), so elements larger than a few hundred bytes cost no allocation per
// Enqueue; up to `capacity` places stay allocated once reached.
//
// Every operation holds the queue's own mutex for its whole duration; any
// number of producers and consumers may work on one queue at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/utildatatype/memory_budget.h"
#include "pkg/utildatatype/ring.h"
#include "pkg/utilerror/error.h"

namespace utildatatype {

inline constexpr const char kQueueSizeFull[] = "queue size full";
// A producer held back by WhenRoom is woken with this part of the capacity
// free beyond what it asked for.
inline constexpr std::size_t kRoomBatchDivisor = 8;

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity), elements_(capacity) {}
  // Elements enqueued with a byte count are charged to `budget`, which must
  // outlive the queue and every charge handed out by DequeueCharged.
  Queue(std::size_t capacity, MemoryBudget& budget) : capacity_(capacity), budget_(&budget), elements_(capacity) {}

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends the element, or returns "queue size full" when the queue is full.
  utilerror::Error Enqueue(T element) { return Push(std::move(element), 0); }

  // Appends the element and charges `bytes` to the queue's budget (nothing
  // when it has none). Refuses with "queue size full" when the queue is full
  // and with "memory budget full" when the bytes do not fit the budget.
  utilerror::Error Enqueue(T element, std::size_t bytes) { return Push(std::move(element), bytes); }

  // The oldest value, or no value when the queue is empty. Never waits.
  std::optional<T> Dequeue() { return ValueOf(DequeueCharged()); }

  // The oldest value; when the queue is empty, waits until a value arrives
  // (returning it at once) or until max_wait has passed (returning no value).
  std::optional<T> DequeueWait(std::chrono::milliseconds max_wait) {
    return ValueOf(DequeueWaitCharged(max_wait));
  }

  // As Dequeue and DequeueWait, with the element's charge, which keeps its
  // bytes held until the caller is done with the element.
  std::optional<Charged<T>> DequeueCharged() {
    std::unique_lock<std::mutex> lock(mu_);
    return PopLocked(lock);
  }
  std::optional<Charged<T>> DequeueWaitCharged(std::chrono::milliseconds max_wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (elements_.empty() && max_wait.count() > 0) {
      ++waiters_;
      not_empty_.wait_for(lock, max_wait, [this] { return !elements_.empty(); });
      --waiters_;
    }
    return PopLocked(lock);
  }

  // True when `places` places are free (a number above the capacity counts
  // as the capacity). Otherwise false, and `wake` is kept until a Dequeue
  // leaves `places` and a further capacity / kRoomBatchDivisor free (at most
  // the capacity), which then calls it once, on its own thread, without the
  // queue's lock. One wake-up is kept: a later call replaces one still
  // pending. `wake` is any function without arguments; it is only copied
  // into the queue (and may allocate there) when it is kept.
  template <class F>
  bool WhenRoom(std::size_t places, F&& wake) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::size_t room = capacity_ - elements_.size();
    if (room >= std::min(places, capacity_)) {
      room_wake_ = nullptr;
      return true;
    }
    room_wanted_ = std::min(places + capacity_ / kRoomBatchDivisor, capacity_);
    room_wake_ = std::forward<F>(wake);
    return false;
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return elements_.size();
  }

  std::size_t Capacity() const { return capacity_; }

  std::size_t HighWater() const {
    std::lock_guard<std::mutex> lock(mu_);
    return high_water_;
  }
  std::size_t Refused() const {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_;
  }

  // The budget the elements are charged to; nullptr when there is none.
  MemoryBudget* Budget() const { return budget_; }

 private:
  utilerror::Error Push(T element, std::size_t bytes) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (elements_.size() >= capacity_) {
        ++refused_;
        return utilerror::Error(kQueueSizeFull);
      }
      Charge charge;
      if (budget_ != nullptr && bytes > 0) {
        utilerror::Result<Charge> reserved = budget_->Reserve(bytes);
        if (!reserved.ok()) {
          ++refused_;
          return reserved.error();
        }
        charge = std::move(*reserved);
      }
      elements_.push_back(Charged<T>{std::move(element), std::move(charge)});
      high_water_ = std::max(high_water_, elements_.size());
      wake = waiters_ > 0;
    }
    // Signal outside the lock so the woken consumer does not block on it.
    if (wake) not_empty_.notify_one();
    return {};
  }

  // Takes the oldest element and, when that frees the room a producer waits
  // for, wakes it after unlocking.
  std::optional<Charged<T>> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (elements_.empty()) return std::nullopt;
    std::optional<Charged<T>> item(elements_.pop_front());
    if (room_wake_ && capacity_ - elements_.size() >= room_wanted_) {
      std::function<void()> wake = std::move(room_wake_);
      room_wake_ = nullptr;
      lock.unlock();
      wake();
    }
    return item;
  }

  static std::optional<T> ValueOf(std::optional<Charged<T>> item) {
    if (!item) return std::nullopt;
    return std::optional<T>(std::move(item->value));
  }

  const std::size_t capacity_;
  MemoryBudget* const budget_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  // Reuses its places, so a steady flow of large records allocates nothing here.
  Ring<Charged<T>> elements_;
  int waiters_ = 0;  // consumers inside DequeueWait; guarded by mu_
  // The producer's wake-up and the free places it waits for; guarded by mu_.
  std::function<void()> room_wake_;
  std::size_t room_wanted_ = 0;
  std::size_t high_water_ = 0;  // guarded by mu_
  std::size_t refused_ = 0;     // guarded by mu_
};

}  // namespace utildatatype
