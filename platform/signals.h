// SignalRouter: turns asynchronous process signals (SIGTERM, SIGINT) into
// ordinary calls on a thread of its own.
//
// Start() blocks the signals in the calling thread, so it must be called by
// main before any other thread is started (threads inherit the mask); a
// watcher thread then takes them one at a time. Receivers form a stack: the
// most recently pushed receiver is asked first and returns true when it has
// handled the signal; otherwise the next one is asked. A signal nobody handles
// is dropped. Receivers run under the router's lock: they must not call
// Push or Remove.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/utilerror/error.h"

namespace platform {

// The signal that asks a daemon to read its configuration again. Windows has
// none: 0 never arrives.
#if defined(SIGHUP)
inline constexpr int kReloadSignal = SIGHUP;
#else
inline constexpr int kReloadSignal = 0;
#endif

class SignalRouter {
 public:
  using Receiver = std::function<bool(int signal)>;

  SignalRouter() = default;
  ~SignalRouter();
  SignalRouter(const SignalRouter&) = delete;
  SignalRouter& operator=(const SignalRouter&) = delete;

  utilerror::Error Start(const std::vector<int>& signals);
  // Ends the watcher thread; the signals stay blocked.
  void Stop();

  // Returns a token for Remove.
  int Push(Receiver receiver);
  void Remove(int token);

  // Hands a signal to the receivers as if it had arrived (also used by the
  // watcher thread). Returns whether a receiver handled it.
  bool Deliver(int signal);

 private:
  void Watch();

  std::mutex mu_;
  std::vector<std::pair<int, Receiver>> receivers_;
  int next_token_ = 1;
  std::vector<int> signals_;
  std::atomic<bool> running_{false};
  std::thread watcher_;
};

// Writes to a closed connection fail with an error instead of ending the
// process.
void IgnoreBrokenPipe();

}  // namespace platform
