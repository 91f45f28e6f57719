// ReleaseRing<T>: results of work done on several threads, handed on in the
// order the work was taken.
//
// Work items are numbered 0, 1, 2, ... in the order they are taken, and each
// number gets exactly one Put with its result (a result that carries nothing
// still takes its turn). Results leave through `release` strictly in number
// order, one at a time, each as soon as every smaller number has left. A
// result whose turn has come is released at once by the thread that puts it,
// from the caller's own object (no copy, no move); that thread then also
// releases the results that were waiting right behind it. An early result is
// moved into the ring and waits there. The ring has `capacity` places: a Put
// that is `capacity` or more numbers ahead of the next to leave waits until
// the ring has moved on.
//
//   ReleaseRing<Result> ring(500, [](Result& r) { HandOn(r); });
//   // on each worker:  ring.Put(number, std::move(result));
//   ring.Stop();       // from any thread
//
// After Stop() nothing more is released: Puts return false at once (also
// those waiting for room), and the results waiting in the ring are dropped.
// A release that is running when Stop() is called completes.
//
// Thread-safety: Put and Stop may be called from any number of threads.
// `release` runs on one thread at a time, without the ring's lock held, and
// must not throw.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace datachannel {

template <class T>
class ReleaseRing {
 public:
  using Release = std::function<void(T&)>;

  ReleaseRing(std::size_t capacity, Release release)
      : slots_(capacity > 0 ? capacity : 1), release_(std::move(release)) {}
  ReleaseRing(const ReleaseRing&) = delete;
  ReleaseRing& operator=(const ReleaseRing&) = delete;

  // Hands in the result of work item `number`. Returns false when it was
  // dropped: the ring is stopped, or the number has had its turn already.
  bool Put(std::uint64_t number, T&& result) {
    std::unique_lock<std::mutex> lock(mu_);
    if (number >= next_ + slots_.size()) {
      ++waiting_;
      room_.wait(lock, [&] { return stopped_ || number < next_ + slots_.size(); });
      --waiting_;
    }
    if (stopped_ || number < next_) return false;
    if (number != next_ || releasing_) {
      slots_[number % slots_.size()].emplace(std::move(result));
      return true;
    }
    // Its turn: release it, then whatever waits right behind it.
    releasing_ = true;
    T* current = &result;
    std::optional<T>* parked = nullptr;
    for (;;) {
      lock.unlock();
      // The place of `next_` is this thread's alone until next_ moves on: a
      // Put for the same place waits for room.
      release_(*current);
      if (parked != nullptr) parked->reset();
      lock.lock();
      ++next_;
      if (waiting_ > 0) room_.notify_all();
      if (stopped_) break;
      parked = &slots_[next_ % slots_.size()];
      if (!parked->has_value()) break;
      current = &**parked;
    }
    releasing_ = false;
    return true;
  }

  // Ends releasing for good; see the header comment.
  void Stop() {
    std::vector<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      const std::size_t in_release = next_ % slots_.size();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (releasing_ && i == in_release) continue;  // its releaser resets it
        if (slots_[i].has_value()) {
          dropped.push_back(std::move(*slots_[i]));
          slots_[i].reset();
        }
      }
    }
    room_.notify_all();
  }

  // Results waiting in the ring for their turn.
  std::size_t Waiting() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t n = 0;
    for (const std::optional<T>& slot : slots_) n += slot.has_value() ? 1 : 0;
    return n;
  }

  // The number whose turn is next.
  std::uint64_t Next() const {
    std::lock_guard<std::mutex> lock(mu_);
    return next_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::vector<std::optional<T>> slots_;  // slot of number n: n % capacity
  std::uint64_t next_ = 0;               // next number to leave
  bool releasing_ = false;               // a thread is releasing
  bool stopped_ = false;
  int waiting_ = 0;  // Puts waiting for room
  const Release release_;
};

}  // namespace datachannel
