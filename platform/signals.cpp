// What the signal router does alike on every operating system: the stack of
// receivers. Taking the signals from the system is in signals_<system>.cpp.
#include "platform/signals.h"

namespace platform {

SignalRouter::~SignalRouter() { Stop(); }

int SignalRouter::Push(Receiver receiver) {
  std::lock_guard<std::mutex> lock(mu_);
  int token = next_token_++;
  receivers_.emplace_back(token, std::move(receiver));
  return token;
}

void SignalRouter::Remove(int token) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = receivers_.begin(); it != receivers_.end(); ++it) {
    if (it->first == token) {
      receivers_.erase(it);
      return;
    }
  }
}

bool SignalRouter::Deliver(int signal) {
  // Held during the calls so that a receiver is never called after Remove
  // has returned.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = receivers_.rbegin(); it != receivers_.rend(); ++it) {
    if (it->second(signal)) return true;
  }
  return false;
}

}  // namespace platform
