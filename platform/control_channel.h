// ControlChannel: a thread-safe, unbounded first-in-first-out queue of control
// requests that a dispatcher feeds and a handler reads (ControlRequests).
// Next() waits for a request; after Close() the remaining requests are still
// handed out, then Next() answers empty at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/service_support.h"

namespace platform {

class ControlChannel : public ControlRequests {
 public:
  // Returns false when the channel is closed (the request is dropped).
  bool Send(const ChangeRequest& request);
  void Close();
  std::optional<ChangeRequest> Next() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> pending_;
  bool closed_ = false;
};

}  // namespace platform
