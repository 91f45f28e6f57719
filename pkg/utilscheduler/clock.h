// Clock: where a Scheduler reads "now" and how it waits for a deadline.
//
// SteadyClock is real (monotonic) time. ManualClock stands still until its
// owner advances it, so tests run delays of minutes in no time; a scheduler
// waiting on it looks again at least every kManualClockPoll of real time,
// so an Advance is noticed without any hand-shake.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace utilscheduler {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits on `cv` (`lock` held, as for condition_variable::wait_until) until
  // notified or until this clock reaches `deadline`; may return early.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) const = 0;
};

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) const override {
    cv.wait_until(lock, deadline);
  }
};

inline constexpr std::chrono::milliseconds kManualClockPoll{1};

class ManualClock final : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(Duration(now_.load(std::memory_order_acquire))); }
  void Advance(Duration by) { now_.fetch_add(by.count(), std::memory_order_acq_rel); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint /*deadline*/) const override {
    cv.wait_for(lock, kManualClockPoll);
  }

 private:
  std::atomic<Duration::rep> now_{0};
};

}  // namespace utilscheduler
