#include "pkg/utilrecover/panic_queue.h"

#include <utility>

namespace utilrecover {

bool PanicQueue::Send(std::string report) {
  std::unique_lock<std::mutex> lock(mu_);
  // One report at a time: wait until the slot is free.
  cv_.wait(lock, [this] { return !slot_ || closed_; });
  if (closed_) return false;
  slot_ = std::move(report);
  const uint64_t mine = ++sent_;
  cv_.notify_all();
  cv_.wait(lock, [this, mine] { return taken_ >= mine || closed_; });
  if (taken_ >= mine) return true;
  // Closed before anybody took it: the slot still holds our report.
  slot_.reset();
  return false;
}

std::optional<std::string> PanicQueue::Receive(std::chrono::milliseconds max_wait) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, max_wait, [this] { return slot_.has_value() || closed_; });
  if (closed_ || !slot_) return std::nullopt;
  std::optional<std::string> report = std::move(slot_);
  slot_.reset();
  ++taken_;
  cv_.notify_all();  // the sender, and the next sender waiting for the slot
  return report;
}

void PanicQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool PanicQueue::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace utilrecover
