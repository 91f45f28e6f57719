// The data port: agents open a connection, send one line and close; the
// service never answers on it.
//
// DataCommunication is the data port's part of the shared agent-port frame
// (agentport::Listener): each complete line closes its connection and is
// then handed to InsertDataIntoStorage. A connection whose line is already
// complete when it is accepted never reaches the event loop's reactor. At
// most `max_connections` connections are in progress (routine manager
// "rm_datacommunication"); one more is closed at once and the refusal is
// logged ("service data communication failed [%v]").
//
// Flow control: nothing the port reads is lost to a full storage queue. The
// port takes a connection only while the queue has a free place for the line
// of every connection in progress plus one; otherwise it pauses (agents wait
// in the listen backlog) until the segregator's Dequeue frees that room. The
// queue's refusals stay as the safety net: "queue size full" should not
// happen from here; the memory budget may still refuse a line that does not
// fit it.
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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "cmd/service/agentport/listener.h"
#include "cmd/service/datachannel/lineframe.h"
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

// The frame's settings with the data port's defaults.
using DataPortOptions =
    agentport::PortOptions<agentport::PortDefaults{kDefaultDataPort, kMaxConnectionJobs, kAcceptBatch, kMaxLineBytes}>;

// Returns an error when `port` cannot be bound at `address` right now.
using agentport::CheckPortFree;

class DataCommunication : private agentport::ConnectionHandler {
 public:
  DataCommunication(utillogger::Log& log, DataStorageQueue& storage,
                    utilshutdown::ShutdownHandler& shutdown, const DataPortOptions& options);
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

  // Connections in progress (between events: those waiting for the rest of
  // their line).
  std::size_t OpenConnections() const { return listener_.Open(); }

 private:
  void LineReceived(agentport::Connection& connection, std::string line) override;
  void Refused(agentport::Connection& connection) override;
  bool HasRoomFor(std::size_t lines, const std::function<void()>& wake) override;

  utillogger::Log& log_;
  DataStorageQueue& storage_;
  agentport::Listener listener_;
};

}  // namespace datachannel
