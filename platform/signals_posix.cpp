// Signals through a watcher thread that takes them with sigtimedwait (POSIX).
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/signals.h"

namespace platform {

namespace {

// How long the watcher waits for a signal before it looks at its stop flag.
constexpr long kWatchSliceNanos = 200L * 1000L * 1000L;

sigset_t MaskOf(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

}  // namespace

utilerror::Error SignalRouter::Start(const std::vector<int>& signals) {
  if (running_.load()) return utilerror::Error("signal router already running");
  signals_ = signals;
  sigset_t set = MaskOf(signals_);
  int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) return utilerror::Error(std::string("pthread_sigmask: ") + std::strerror(rc));
  running_.store(true);
  watcher_ = std::thread([this] { Watch(); });
  return {};
}

void SignalRouter::Stop() {
  running_.store(false);
  if (watcher_.joinable()) watcher_.join();
}

void SignalRouter::Watch() {
  sigset_t set = MaskOf(signals_);
  while (running_.load()) {
    struct timespec slice = {0, kWatchSliceNanos};
    int signal = sigtimedwait(&set, nullptr, &slice);
    if (signal > 0) Deliver(signal);
  }
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
