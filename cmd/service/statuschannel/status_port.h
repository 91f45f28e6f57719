// The status port: agents open a connection, send one JSON line and read the
// reply to the end of the stream.
//
// StatusCommunication serves the port on one event thread. Each accepted
// connection is one StatusConnection (a job): its line must be complete
// within the read limit, measured from the moment it was accepted; the reply
// is written, the connection closed, and only then is a connect started.
// At most `max_jobs` exchanges are open at once; a connection beyond that is
// answered with the default reply 910 and closed, and the refusal
// is logged.
//
//   StatusCommunication port(log, exchange, shutdown, options);
//   utilerror::Error err = port.Start();   // blocks until stopped
//   port.Stop();                           // from any thread
//
// Start() also ends when the stop flag "sl_statuscommunication" that it
// registers is cleared; it may be called again after it returned.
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

struct StatusPortOptions {
  std::string bind_address = agentport::kDefaultBindAddress;
  std::uint16_t port = kDefaultStatusPort;  // 0: chosen by the system
  std::chrono::milliseconds read_time_limit = agentport::kReadTimeLimit;
  std::size_t max_jobs = kMaxStatusJobs;
  std::size_t max_line_bytes = kMaxQueryBytes;
  int listen_backlog = agentport::kListenBacklog;
  std::chrono::milliseconds stop_check_interval = agentport::kStopCheckInterval;
  std::chrono::milliseconds accept_retry_delay = agentport::kAcceptRetryDelay;
};

class StatusCommunication : private agentport::ConnectionHandler {
 public:
  StatusCommunication(utillogger::Log& log, StatusExchange& exchange, utilshutdown::ShutdownHandler& shutdown,
                      StatusPortOptions options);
  ~StatusCommunication() override;
  StatusCommunication(const StatusCommunication&) = delete;
  StatusCommunication& operator=(const StatusCommunication&) = delete;

  utilerror::Error Start() { return listener_.Start(); }
  void Stop() { listener_.Stop(); }
  std::uint16_t Port() const { return listener_.Port(); }
  std::size_t OpenJobs() const { return listener_.Open(); }

 private:
  class StatusConnection;

  void Accepted(agentport::Handle handle) override;
  void Refused(agentport::Handle handle) override;
  void CloseAll() override;
  void ReadMore(std::uint64_t id);
  void DoJob(std::uint64_t id, std::string line);
  void WriteMore(std::uint64_t id);
  void Finish(std::uint64_t id);
  void ReadingFailed(std::uint64_t id, const std::string& reason);

  utillogger::Log& log_;
  StatusExchange& exchange_;
  const StatusPortOptions options_;
  agentport::Listener listener_;

  // Open exchanges; event thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<StatusConnection>> jobs_;
  std::uint64_t next_id_ = 0;
  std::vector<char> scratch_;
};

}  // namespace statuschannel
