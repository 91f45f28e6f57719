// PanicQueue: a hand-over point of capacity 0 for failure reports.
//
// Send waits until a receiver has taken the report, so a failing task is held
// until its report is in the receiver's hands. Receive waits for a report up
// to a time limit, so the receiver can check its stop flag between reports.
// Close ends the hand-over for good: waiting senders return false (their
// reports are dropped), later sends return false at once and Receive answers
// "no report" at once. Closing at process end keeps senders from hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/utilerror/error.h"

namespace utilrecover {

class PanicQueue {
 public:
  PanicQueue() = default;
  PanicQueue(const PanicQueue&) = delete;
  PanicQueue& operator=(const PanicQueue&) = delete;

  // Hands `report` over; true once a receiver took it, false when the queue
  // is or becomes closed before that.
  bool Send(std::string report);
  bool Send(const utilerror::Error& report) { return Send(report.Message()); }

  // The next report, or no report after max_wait or when the queue is closed.
  std::optional<std::string> Receive(std::chrono::milliseconds max_wait);

  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_;  // the report being handed over
  uint64_t sent_ = 0;                // reports placed in the slot so far
  uint64_t taken_ = 0;               // reports taken from the slot so far
  bool closed_ = false;
};

}  // namespace utilrecover
