// The data port: agents open a connection, send one line and close; the
// service never answers on it.
//
// DataCommunication serves the port on one event thread. Connections are
// accepted in non-blocking batches and read at once; a connection whose line
// is already complete is closed and its line handed to InsertDataIntoStorage
// without ever being registered with the event loop. Only connections whose
// line is still incomplete wait for more bytes, each with its read limit
// measured from the moment it was accepted. At most `max_connections` such
// connections are open; one more is closed at once and the refusal is logged.
//
//   DataCommunication port(log, storage_queue, shutdown, options);
//   utilerror::Error err = port.Start();   // blocks until stopped
//   ...
//   port.Stop();                           // from any thread
//
// Start() also ends when the stop flag "sl_datacommunication" that it
// registers with the shutdown handler is cleared; it is safe to call again
// after it returned (a supervisor may restart it).
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/service/datachannel/lineframe.h"
#include "cmd/service/datachannel/socketio.h"
#include "cmd/service/datachannel/storage.h"
#include "pkg/utilerror/error.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilshutdown/shutdown.h"

namespace datachannel {

inline constexpr const char* kDefaultBindAddress = "127.0.0.1";
inline constexpr std::uint16_t kDefaultDataPort = 20022;
// The whole line must arrive within this time after the connection is taken.
inline constexpr std::chrono::milliseconds kReadTimeLimit{5000};
// Connection jobs open at once.
inline constexpr std::size_t kMaxConnectionJobs = 128;
inline constexpr int kListenBacklog = 4096;
// How often the event thread looks at its stop flag.
inline constexpr std::chrono::milliseconds kStopCheckInterval{100};
// Pause after an accept failure that concerns the listener itself (for
// example no free file handles), so that the loop does not spin.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{50};
// Connections taken per wake-up before other events get their turn.
inline constexpr std::size_t kAcceptBatch = 256;

inline constexpr const char* kDataCommunicationListener = "sl_datacommunication";
inline constexpr const char* kDataCommunicationManager = "rm_datacommunication";

struct DataPortOptions {
  std::string bind_address = kDefaultBindAddress;
  std::uint16_t port = kDefaultDataPort;  // 0: a port chosen by the system
  std::chrono::milliseconds read_time_limit = kReadTimeLimit;
  std::size_t max_connections = kMaxConnectionJobs;
  std::size_t max_line_bytes = kMaxLineBytes;
  int listen_backlog = kListenBacklog;
  std::chrono::milliseconds stop_check_interval = kStopCheckInterval;
  std::chrono::milliseconds accept_retry_delay = kAcceptRetryDelay;
};

// Returns an error when `port` cannot be bound at `address` right now.
utilerror::Error CheckPortFree(const std::string& address, std::uint16_t port);

class DataCommunication {
 public:
  DataCommunication(utillogger::Log& log, DataStorageQueue& storage,
                    utilshutdown::ShutdownHandler& shutdown, DataPortOptions options);
  ~DataCommunication();
  DataCommunication(const DataCommunication&) = delete;
  DataCommunication& operator=(const DataCommunication&) = delete;

  // Opens the listener and serves connections until Stop() or until the
  // stop flag is cleared. A listener that cannot be opened is logged
  // ("TCP listen failed in service data communication [%v]") and returned.
  utilerror::Error Start();

  // Ends Start() soon; may be called from any thread, before or during it.
  void Stop();

  // The port being listened on (useful with port 0); 0 before listening.
  std::uint16_t Port() const { return bound_port_.load(); }

  // Connections waiting for the rest of their line.
  std::size_t OpenConnections() const { return open_connections_.load(); }

 private:
  struct Pending;

  utilerror::Error Listen();
  void Serve();
  void ArmAccept();
  void AcceptBatch();
  void ServeNew(socketio::Handle handle);
  void WaitForMore(std::unique_ptr<Pending> pending);
  void ReadMore(std::uint64_t id);
  void Complete(std::uint64_t id, std::string line);
  void Fail(std::uint64_t id, const std::string& reason);
  void ReadingFailed(const std::string& reason);
  void ArmStopCheck();
  void CloseAll();

  utillogger::Log& log_;
  DataStorageQueue& storage_;
  utilshutdown::ShutdownHandler& shutdown_;
  const DataPortOptions options_;

  // Per run of Start(); io_ is reachable from Stop() under io_mutex_.
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();
  std::unique_ptr<asio::steady_timer> stop_timer_;
  std::unique_ptr<asio::steady_timer> retry_timer_;
  std::shared_ptr<utilshutdown::ShutdownListener> listener_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Pending>> pending_;
  std::uint64_t next_id_ = 0;
  std::vector<char> scratch_;

  std::mutex start_mutex_;  // one Start() at a time
  std::mutex io_mutex_;     // guards io_ against Stop()
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::uint16_t> bound_port_{0};
  std::atomic<std::size_t> open_connections_{0};
};

}  // namespace datachannel
