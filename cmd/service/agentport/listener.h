// The event-loop frame shared by the ports agents talk to.
//
// Listener serves one TCP port on the thread that calls Start(): it opens
// the listening socket, takes connections in non-blocking batches and hands
// each to its ConnectionHandler, which owns it from then on. The handler
// reports how many connections it still holds with SetOpen(); once that
// reaches `max_connections`, a new connection goes to Refused() instead.
// An accept failure of the listener itself is logged and retried after
// `accept_retry_delay`.
//
// Start() blocks until Stop() (any thread) or until the stop flag
// `stop_flag` registered with the shutdown handler is cleared; it may be
// called again after it returned. The handler's callbacks run on the event
// thread only.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/service/agentport/accept.h"
#include "pkg/utilerror/error.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilshutdown/shutdown.h"

namespace agentport {

inline constexpr const char* kDefaultBindAddress = "127.0.0.1";
// An agent's whole line must arrive within this time after its connection
// is taken.
inline constexpr std::chrono::milliseconds kReadTimeLimit{5000};
// Reasons logged when a connection ends before its line is complete.
inline constexpr const char* kTimeoutText = "i/o timeout";
inline constexpr const char* kEndOfStreamText = "EOF";
inline constexpr int kListenBacklog = 4096;
// How often the event thread looks at its stop flag.
inline constexpr std::chrono::milliseconds kStopCheckInterval{100};
// Pause after an accept failure that concerns the listener itself (for
// example no free file handles), so that the loop does not spin.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

struct ListenerOptions {
  std::string bind_address = kDefaultBindAddress;
  std::uint16_t port = 0;  // 0: a port chosen by the system
  int listen_backlog = kListenBacklog;
  std::size_t max_connections = 128;
  // Connections taken per wake-up before other events get their turn.
  std::size_t accept_batch = 256;
  std::chrono::milliseconds stop_check_interval = kStopCheckInterval;
  std::chrono::milliseconds accept_retry_delay = kAcceptRetryDelay;
};

// The port's own log lines; the failure texts take the cause as "%v".
struct ListenerTexts {
  std::string stop_flag;      // name of the stop flag, e.g. "sl_datacommunication"
  std::string started;        // logged (INFO) once listening
  std::string listen_failed;  // logged (WARNING) when the port cannot be opened
  std::string accept_failed;  // logged (WARNING) when taking connections fails
};

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // A new connection (non-blocking) under the cap; the handler owns it.
  virtual void Accepted(Handle handle) = 0;
  // A new connection over the cap; the handler owns it and ends it.
  virtual void Refused(Handle handle) = 0;
  // The loop has ended: drop every connection still held.
  virtual void CloseAll() = 0;
};

// Returns an error when `port` cannot be bound at `address` right now.
utilerror::Error CheckPortFree(const std::string& address, std::uint16_t port);

class Listener {
 public:
  Listener(utillogger::Log& log, utilshutdown::ShutdownHandler& shutdown, ConnectionHandler& handler,
           ListenerOptions options, ListenerTexts texts);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the port and serves until stopped. A port that cannot be opened
  // is logged and returned ("listen tcp %s:%d: %s").
  utilerror::Error Start();
  void Stop();

  // The event loop; valid inside the handler's callbacks.
  asio::io_context& Io() { return *io_; }

  // Wraps an accepted handle in `socket` (of Io()); on failure the handle
  // is closed and the error returned.
  std::error_code Adopt(Handle handle, asio::ip::tcp::socket& socket);

  // Called by the handler whenever the number of connections it holds changes.
  void SetOpen(std::size_t count) { open_.store(count); }
  std::size_t Open() const { return open_.load(); }

  // The port being listened on (useful with port 0); 0 when not listening.
  std::uint16_t Port() const { return bound_port_.load(); }

 private:
  utilerror::Error Listen();
  void ArmStopCheck();
  void ArmAccept();
  void RetryAccept(const std::error_code& ec);
  void AcceptBatch();
  void CloseAll();

  utillogger::Log& log_;
  utilshutdown::ShutdownHandler& shutdown_;
  ConnectionHandler& handler_;
  const ListenerOptions options_;
  const ListenerTexts texts_;

  // Per run of Start(); io_ is reachable from Stop() under io_mutex_.
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();
  std::unique_ptr<asio::steady_timer> stop_timer_;
  std::unique_ptr<asio::steady_timer> retry_timer_;
  std::shared_ptr<utilshutdown::ShutdownListener> stop_flag_;

  std::mutex start_mutex_;  // one Start() at a time
  std::mutex io_mutex_;     // guards io_ against Stop()
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::uint16_t> bound_port_{0};
  std::atomic<std::size_t> open_{0};
};

}  // namespace agentport
