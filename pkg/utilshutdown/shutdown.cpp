/*
 * A stop goes through a flag in two steps: RunCallbacks empties the callback list and calls it,
 * then Clear lowers the flag and wakes the sleepers. The handler runs the first step on every
 * registered flag before the second on any. Its own mutex is held throughout, and each flag's
 * mutex is taken inside it.
 */
#include "pkg/utilshutdown/shutdown.h"

#include <utility>

namespace utilshutdown {

void ShutdownListener::Shutdown() {
  RunCallbacks();
  Clear();
}

void ShutdownListener::RunCallbacks() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping the list out makes each callback run once and lets it call OnShutdown on this flag
    // without deadlock.
    callbacks.swap(callbacks_);
  }
  for (std::function<void()>& callback : callbacks) callback();
}

void ShutdownListener::Clear() {
  std::vector<std::function<void()>> late;  // given after RunCallbacks took the others
  {
    // Taking the mutex orders the store against a sleeper that has tested
    // the flag but not yet started waiting, so no wake-up is lost.
    std::lock_guard<std::mutex> lock(mu_);
    state_.store(false, std::memory_order_release);
    late.swap(callbacks_);
  }
  cv_.notify_all();
  for (std::function<void()>& callback : late) callback();
}

void ShutdownListener::OnShutdown(std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tested under mu_ because Clear lowers the flag and takes the list in one hold: a callback is
    // either in that list or runs below.
    if (Running()) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

bool ShutdownListener::SleepFor(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, duration, [this] { return !Running(); });
  return Running();
}

void ShutdownHandler::AddListener(const std::string& name,
                                  std::shared_ptr<ShutdownListener> listener) {
  std::lock_guard<std::mutex> lock(mu_);
  // Also under mu_, so a flag is either registered before NotifyAllListeners walks the map or sees
  // notified_ here.
  if (notified_ && listener) listener->Shutdown();
  listenerlist_[name] = std::move(listener);
}

std::shared_ptr<ShutdownListener> ShutdownHandler::GetListener(const std::string& name) {
  auto listener = std::make_shared<ShutdownListener>();
  AddListener(name, listener);
  return listener;
}

void ShutdownHandler::RemoveListener(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  listenerlist_.erase(name);
}

bool ShutdownHandler::NotifyListener(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = listenerlist_.find(name);
  if (it == listenerlist_.end()) return false;
  // A null listener can be registered; its name still counts as found.
  if (it->second) it->second->Shutdown();
  return true;
}

void ShutdownHandler::NotifyAllListeners() {
  std::lock_guard<std::mutex> lock(mu_);
  notified_ = true;
  for (auto& [name, listener] : listenerlist_) {
    if (listener) listener->RunCallbacks();
  }
  for (auto& [name, listener] : listenerlist_) {
    if (listener) listener->Clear();
  }
}

std::size_t ShutdownHandler::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return listenerlist_.size();
}

}  // namespace utilshutdown
