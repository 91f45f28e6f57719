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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/service/agentport/listener.h"
#include "cmd/service/datachannel/lineframe.h"
#include "cmd/service/datachannel/socketio.h"
#include "cmd/service/datachannel/storage.h"
#include "pkg/utilerror/error.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilshutdown/shutdown.h"

namespace datachannel {

inline constexpr std::uint16_t kDefaultDataPort = 20022;
// Connection jobs open at once.
inline constexpr std::size_t kMaxConnectionJobs = 128;
// Connections taken per wake-up before other events get their turn.
inline constexpr std::size_t kAcceptBatch = 256;

inline constexpr const char* kDataCommunicationListener = "sl_datacommunication";
inline constexpr const char* kDataCommunicationManager = "rm_datacommunication";

struct DataPortOptions {
  std::string bind_address = agentport::kDefaultBindAddress;
  std::uint16_t port = kDefaultDataPort;  // 0: a port chosen by the system
  std::chrono::milliseconds read_time_limit = agentport::kReadTimeLimit;
  std::size_t max_connections = kMaxConnectionJobs;
  std::size_t max_line_bytes = kMaxLineBytes;
  int listen_backlog = agentport::kListenBacklog;
  std::chrono::milliseconds stop_check_interval = agentport::kStopCheckInterval;
  std::chrono::milliseconds accept_retry_delay = agentport::kAcceptRetryDelay;
};

// Returns an error when `port` cannot be bound at `address` right now.
using agentport::CheckPortFree;

class DataCommunication : private agentport::ConnectionHandler {
 public:
  DataCommunication(utillogger::Log& log, DataStorageQueue& storage,
                    utilshutdown::ShutdownHandler& shutdown, DataPortOptions options);
  ~DataCommunication() override;
  DataCommunication(const DataCommunication&) = delete;
  DataCommunication& operator=(const DataCommunication&) = delete;

  // Opens the listener and serves connections until Stop() or until the
  // stop flag is cleared. A listener that cannot be opened is logged
  // ("TCP listen failed in service data communication [%v]") and returned.
  utilerror::Error Start() { return listener_.Start(); }

  // Ends Start() soon; may be called from any thread, before or during it.
  void Stop() { listener_.Stop(); }

  // The port being listened on (useful with port 0); 0 before listening.
  std::uint16_t Port() const { return listener_.Port(); }

  // Connections waiting for the rest of their line.
  std::size_t OpenConnections() const { return listener_.Open(); }

 private:
  struct Pending;

  void Accepted(agentport::Handle handle) override;
  void Refused(agentport::Handle handle) override;
  void CloseAll() override;
  void ReadMore(std::uint64_t id);
  void Complete(std::uint64_t id, std::string line);
  void Fail(std::uint64_t id, const std::string& reason);
  void ReadingFailed(const std::string& reason);

  utillogger::Log& log_;
  DataStorageQueue& storage_;
  const DataPortOptions options_;
  agentport::Listener listener_;

  // Connections waiting for the rest of their line; event thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Pending>> pending_;
  std::uint64_t next_id_ = 0;
  std::vector<char> scratch_;
};

}  // namespace datachannel
