// Named stop flags for the service's long-running loops.
//
// A ShutdownListener is one stop flag: it is set while its owner is to
// keep running; Shutdown() clears it. A loop asks Running() once per pass and
// pauses with SleepFor(), which returns at once when the flag is cleared, so
// a sleeping task notices a stop without waiting out its pause. An owner that
// does not sleep on the flag (one that waits on timers) asks to be called
// back with OnShutdown().
//
// ShutdownHandler is the registry of flags by name (one flag per name).
// NotifyAllListeners clears every registered flag and does not wait for
// anybody to notice (only for the flags' callbacks, which run first). The stop
// is sticky: a flag registered after it (a task that starts or restarts late)
// is cleared at once, so no task can miss it. All registry operations take the
// handler's mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace utilshutdown {

class ShutdownListener {
 public:
  ShutdownListener() = default;
  ShutdownListener(const ShutdownListener&) = delete;
  ShutdownListener& operator=(const ShutdownListener&) = delete;

  // Runs the callbacks given to OnShutdown (each once, on this thread, in
  // the order given), then clears the flag and wakes every task sleeping on it.
  void Shutdown();

  // Runs `callback` at the stop: on the thread that stops the flag, just
  // before it is cleared, or at once on this thread when it already is.
  // Callbacks run without the flag's lock but possibly under the handler's
  // (NotifyAllListeners), so they must be quick and must not call back into
  // the handler. They are kept until they ran; an owner that may die first
  // captures a weak handle.
  void OnShutdown(std::function<void()> callback);

  // True while the owner is to keep running.
  bool Running() const { return state_.load(std::memory_order_acquire); }

  // Pauses for up to `duration`. Returns true when the whole pause passed
  // with the flag still set, false at once when the flag is (or becomes)
  // cleared.
  bool SleepFor(std::chrono::milliseconds duration);

 private:
  friend class ShutdownHandler;
  void RunCallbacks();
  void Clear();

  std::atomic<bool> state_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> callbacks_;  // guarded by mu_
};

class ShutdownHandler {
 public:
  ShutdownHandler() = default;
  ShutdownHandler(const ShutdownHandler&) = delete;
  ShutdownHandler& operator=(const ShutdownHandler&) = delete;

  // Registers `listener` under `name`, replacing a flag registered earlier
  // under that name (the earlier flag keeps its state but is no longer
  // reached by the handler). After NotifyAllListeners the flag is cleared
  // at once.
  void AddListener(const std::string& name, std::shared_ptr<ShutdownListener> listener);

  // A new flag, set, registered under `name` with AddListener.
  std::shared_ptr<ShutdownListener> GetListener(const std::string& name);

  // Forgets the flag registered under `name`, if any, without clearing it.
  void RemoveListener(const std::string& name);

  // Clears the flag registered under `name`; false when there is none.
  bool NotifyListener(const std::string& name);

  // Stops every registered flag: first runs all their callbacks, then clears
  // them all, so the owners' stop work (ending timers, logging their last
  // lines) is done before any loop sees its flag cleared. Every flag
  // registered from now on is cleared at once.
  void NotifyAllListeners();

  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<ShutdownListener>> listenerlist_;
  bool notified_ = false;  // NotifyAllListeners has run
};

}  // namespace utilshutdown
