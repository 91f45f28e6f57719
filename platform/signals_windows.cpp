// Console control events as signals (Windows): Ctrl+C arrives as SIGINT;
// Ctrl+Break, closing the console, logging off and shutting down arrive as
// SIGTERM, so a console run stops the way a stop request does. The system
// calls the handler on a thread of its own, which then serves as the
// watcher thread.
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <system_error>

#include "platform/signals.h"
#include "pkg/utilstd/system_error.h"

namespace platform {
namespace {

// The console handler is a plain function without a context argument, so
// the one running router is found through this slot; only Start and Stop
// change it.
std::atomic<SignalRouter*>& ActiveRouter() {
  static std::atomic<SignalRouter*> router{nullptr};
  return router;
}

int SignalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return SIGTERM;
    default:
      return 0;
  }
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  SignalRouter* router = ActiveRouter().load();
  const int signal = SignalOf(event);
  if (router == nullptr || signal == 0) return FALSE;
  // A signal nobody handles is dropped, as on POSIX systems: the event is
  // still taken so that the process is not ended behind the service's back.
  router->Deliver(signal);
  return TRUE;
}

}  // namespace

utilerror::Error SignalRouter::Start(const std::vector<int>& signals) {
  if (running_.load()) return utilerror::Error("signal router already running");
  signals_ = signals;
  const bool wanted = std::any_of(signals.begin(), signals.end(), [](int s) { return s == SIGINT || s == SIGTERM; });
  if (!wanted) return {};
  SignalRouter* expected = nullptr;
  if (!ActiveRouter().compare_exchange_strong(expected, this)) {
    return utilerror::Error("another signal router is running");
  }
  if (!::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE)) {
    ActiveRouter().store(nullptr);
    return utilstd::SystemError("SetConsoleCtrlHandler", ::GetLastError());
  }
  running_.store(true);
  return {};
}

void SignalRouter::Stop() {
  if (!running_.exchange(false)) return;
  ::SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
  SignalRouter* self = this;
  ActiveRouter().compare_exchange_strong(self, nullptr);
}

void SignalRouter::Watch() {}

// Windows has no broken-pipe signal: a write to a closed connection fails.
void IgnoreBrokenPipe() {}

}  // namespace platform
