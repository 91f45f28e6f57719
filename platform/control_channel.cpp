#include "platform/control_channel.h"

namespace platform {

bool ControlChannel::Send(const ChangeRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    pending_.push_back(request);
  }
  cv_.notify_one();
  return true;
}

void ControlChannel::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<ChangeRequest> ControlChannel::Next() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !pending_.empty(); });
  if (pending_.empty()) return std::nullopt;
  ChangeRequest request = pending_.front();
  pending_.pop_front();
  return request;
}

}  // namespace platform
