// The status port: agents open a connection, send one JSON line and read the
// reply to the end of the stream.
//
// StatusCommunication is the status port's part of the shared agent-port
// frame (agentport::Listener): each complete line is one exchange (a
// StatusConnection job): its reply is written under the same read limit,
// the connection closed, and only then is a connect started. At most
// `max_connections` exchanges are in progress (routine manager
// "rm_statuscommunication"); a connection beyond that is answered with the
// default reply 910 and closed, and the refusal is logged ("service status
// communication failed [%v]").
//
//   StatusCommunication port(log, exchange, shutdown, options);
//   utilerror::Error err = port.Start();   // blocks until stopped
//   port.Stop();                           // from any thread
//
// Start() also ends when the stop flag "sl_statuscommunication" that it
// registers is cleared; it may be called again after it returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cmd/service/agentport/listener.h"
#include "cmd/service/statuschannel/status_exchange.h"
#include "pkg/utilerror/error.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilshutdown/shutdown.h"

namespace statuschannel {

inline constexpr std::uint16_t kDefaultStatusPort = 20021;
inline constexpr std::size_t kMaxStatusJobs = 128;
// Longest query line accepted, line feed included.
inline constexpr std::size_t kMaxQueryBytes = 1024 * 1024;
// Connections taken per wake-up before other events get their turn.
inline constexpr std::size_t kAcceptBatch = 64;

inline constexpr const char* kStatusCommunicationListener = "sl_statuscommunication";
inline constexpr const char* kStatusCommunicationManager = "rm_statuscommunication";

// The frame's settings with the status port's defaults.
using StatusPortOptions =
    agentport::PortOptions<agentport::PortDefaults{kDefaultStatusPort, kMaxStatusJobs, kAcceptBatch, kMaxQueryBytes}>;

class StatusCommunication : private agentport::ConnectionHandler {
 public:
  StatusCommunication(utillogger::Log& log, StatusExchange& exchange, utilshutdown::ShutdownHandler& shutdown,
                      const StatusPortOptions& options);
  ~StatusCommunication() override;
  StatusCommunication(const StatusCommunication&) = delete;
  StatusCommunication& operator=(const StatusCommunication&) = delete;

  utilerror::Error Start() { return listener_.Start(); }
  void Stop() { listener_.Stop(); }
  std::uint16_t Port() const { return listener_.Port(); }
  // Exchanges in progress.
  std::size_t OpenJobs() const { return listener_.Open(); }

 private:
  void LineReceived(agentport::Connection& connection, std::string line) override;
  void Refused(agentport::Connection& connection) override;

  StatusExchange& exchange_;
  agentport::Listener listener_;
};

}  // namespace statuschannel
