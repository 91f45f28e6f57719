// The event-loop frame shared by the ports agents talk to.
//
// Listener serves one TCP port on the thread that calls Start(): it opens
// the listening socket and takes connections in non-blocking batches. Each
// connection asks the port's RoutineManager (named `texts.manager`, at most
// `max_connections` at once) for a job slot: with one it is served by
// Connections (its line read under the read limit, then handed to the
// port's ConnectionHandler), without one the refusal is logged with
// `texts.refused` and the connection goes to the handler's Refused(). An
// accept failure of the listener itself is logged and retried after
// `accept_retry_delay`.
//
// Before each connection is taken the handler is asked for room for one line
// per connection in progress plus one (ConnectionHandler::HasRoomFor). Without
// it the port pauses: it stops taking connections until the handler's wake-up
// reaches the event thread, then asks again. A pause never holds up Stop() or
// the stop flag.
//
// Start() blocks until Stop() (any thread) or until the stop flag
// `texts.stop_flag` registered with the shutdown handler is cleared; it may
// be called again after it returned. The handler's callbacks run on the
// event thread only.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/service/agentport/connection.h"
#include "cmd/service/agentport/connections.h"
#include "cmd/service/agentport/socketio.h"
#include "cmd/service/health/counters.h"
#include "pkg/utilerror/error.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilroutinemanager/routine_manager.h"
#include "pkg/utilshutdown/shutdown.h"

namespace agentport {

inline constexpr const char* kDefaultBindAddress = "127.0.0.1";
// An agent's whole line must arrive within this time after its connection
// is taken.
inline constexpr std::chrono::milliseconds kReadTimeLimit{5000};
inline constexpr int kListenBacklog = 4096;
// How often the event thread looks at its stop flag.
inline constexpr std::chrono::milliseconds kStopCheckInterval{100};
// Pause after an accept failure that concerns the listener itself (for
// example no free file handles), so that the loop does not spin.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

inline constexpr std::size_t kMaxConnections = 128;
inline constexpr std::size_t kDefaultMaxLineBytes = 1024 * 1024;

// A port's settings; each port's options extend these with its own defaults.
struct ListenerOptions {
  std::string bind_address = kDefaultBindAddress;
  std::uint16_t port = 0;  // 0: a port chosen by the system
  int listen_backlog = kListenBacklog;
  // Connections in progress at once (the routine manager's cap).
  std::size_t max_connections = kMaxConnections;
  // Connections taken per wake-up before other events get their turn.
  std::size_t accept_batch = 256;
  std::chrono::milliseconds read_time_limit = kReadTimeLimit;
  std::size_t max_line_bytes = kDefaultMaxLineBytes;  // line feed included
  std::chrono::milliseconds stop_check_interval = kStopCheckInterval;
  std::chrono::milliseconds accept_retry_delay = kAcceptRetryDelay;
  // Where the port counts its connections and lines; null: nowhere.
  health::PortCounters* counters = nullptr;
};

// What a port's options differ in by default.
struct PortDefaults {
  std::uint16_t port;
  std::size_t max_connections;
  std::size_t accept_batch;
  std::size_t max_line_bytes;
};

// A port's options: the frame's settings with that port's defaults.
template <PortDefaults kDefaults>
struct PortOptions : ListenerOptions {
  PortOptions()
      : ListenerOptions{.port = kDefaults.port,
                        .max_connections = kDefaults.max_connections,
                        .accept_batch = kDefaults.accept_batch,
                        .max_line_bytes = kDefaults.max_line_bytes} {}
};

// The port's names and its own log lines; the failure texts take the cause
// as "%v".
struct ListenerTexts {
  std::string stop_flag;       // name of the stop flag, e.g. "sl_datacommunication"
  std::string manager;         // name of the routine manager, e.g. "rm_datacommunication"
  std::string started;         // logged (INFO) once listening
  std::string listen_failed;   // logged (WARNING) when the port cannot be opened
  std::string accept_failed;   // logged (WARNING) when taking connections fails
  std::string refused;         // logged (WARNING) with the manager's refusal
  std::string reading_failed;  // logged (WARNING) when a connection ends without its line
};

// Takes one queued connection off `listener` without waiting; Accept, or a
// stand-in in tests.
using AcceptCall = std::function<std::error_code(Handle listener, Handle& accepted)>;

// Returns an error when `port` cannot be bound at `address` right now.
utilerror::Error CheckPortFree(const std::string& address, std::uint16_t port);

// Opens `acceptor` on address:port (address reuse on) and, for a `backlog`
// above 0, listens; a `backlog` of 0 binds without listening. On failure the
// acceptor is closed and the error reads "listen tcp <address>:<port>: <reason>".
utilerror::Error OpenAcceptor(asio::ip::tcp::acceptor& acceptor, const std::string& address, std::uint16_t port,
                              int backlog);

class Listener {
 public:
  Listener(utillogger::Log& log, utilshutdown::ShutdownHandler& shutdown, ConnectionHandler& handler,
           ListenerOptions options, ListenerTexts texts, AcceptCall accept = Accept);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the port and serves until stopped. A port that cannot be opened
  // is logged and returned ("listen tcp %s:%d: %s").
  utilerror::Error Start();
  void Stop();

  // Connections in progress (holding a job slot).
  std::size_t Open() const { return static_cast<std::size_t>(jobs_.Workers()); }

  // The port being listened on (useful with port 0); 0 when not listening.
  std::uint16_t Port() const { return bound_port_.load(); }

 private:
  utilerror::Error Listen();
  void ArmStopCheck();
  void ArmAccept();
  void RetryAccept(const std::error_code& ec);
  void AcceptBatch();
  // True when the handler has room for the next connection's line; otherwise
  // the port is paused until Resume().
  bool HasRoom();
  void Resume();
  void CloseAll();

  // Carries the handler's wake-up to the event loop of the current run; the
  // wake-up keeps it, so one that comes after the run (or the Listener) is
  // gone finds no loop and does nothing.
  struct WakeRelay {
    std::mutex mutex;
    asio::io_context* io = nullptr;  // guarded by mutex
  };

  utillogger::Log& log_;
  utilshutdown::ShutdownHandler& shutdown_;
  ConnectionHandler& handler_;
  const ListenerOptions options_;
  const ListenerTexts texts_;
  const AcceptCall accept_;
  utilroutinemanager::RoutineManager jobs_;

  // Per run of Start(); io_ is reachable from Stop() under io_mutex_.
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<Connections> connections_;
  std::unique_ptr<asio::steady_timer> stop_timer_;
  std::unique_ptr<asio::steady_timer> retry_timer_;
  std::shared_ptr<utilshutdown::ShutdownListener> stop_flag_;
  const std::shared_ptr<WakeRelay> relay_ = std::make_shared<WakeRelay>();
  std::function<void()> wake_;  // posts Resume() through relay_
  bool paused_ = false;         // event thread only

  std::mutex start_mutex_;  // one Start() at a time
  std::mutex io_mutex_;     // guards io_ against Stop()
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::uint16_t> bound_port_{0};
};

}  // namespace agentport
