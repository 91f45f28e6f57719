// The status port: agents open a connection, send one JSON line and read the
// reply to the end of the stream.
//
// StatusCommunication serves the port on one event thread. Each accepted
// connection is one StatusConnection (a job): its line must be complete
// within the read limit, measured from the moment it was accepted; the reply
// is written, the connection closed, and only then is a connect started.
// At most `max_jobs` exchanges are open at once; a connection beyond that is
// answered with the default reply 910 (QuitJob) and closed, and the refusal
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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/service/statuschannel/status_exchange.h"
#include "pkg/utilerror/error.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilshutdown/shutdown.h"

namespace statuschannel {

inline constexpr const char* kDefaultBindAddress = "127.0.0.1";
inline constexpr std::uint16_t kDefaultStatusPort = 20021;
inline constexpr std::chrono::milliseconds kReadTimeLimit{5000};
inline constexpr std::size_t kMaxStatusJobs = 128;
// Longest query line accepted, line feed included.
inline constexpr std::size_t kMaxQueryBytes = 1024 * 1024;
inline constexpr int kListenBacklog = 4096;
inline constexpr std::chrono::milliseconds kStopCheckInterval{100};
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

inline constexpr const char* kStatusCommunicationListener = "sl_statuscommunication";
inline constexpr const char* kStatusCommunicationManager = "rm_statuscommunication";

struct StatusPortOptions {
  std::string bind_address = kDefaultBindAddress;
  std::uint16_t port = kDefaultStatusPort;  // 0: chosen by the system
  std::chrono::milliseconds read_time_limit = kReadTimeLimit;
  std::size_t max_jobs = kMaxStatusJobs;
  std::size_t max_line_bytes = kMaxQueryBytes;
  int listen_backlog = kListenBacklog;
  std::chrono::milliseconds stop_check_interval = kStopCheckInterval;
  std::chrono::milliseconds accept_retry_delay = kAcceptRetryDelay;
};

class StatusCommunication {
 public:
  StatusCommunication(utillogger::Log& log, StatusExchange& exchange, utilshutdown::ShutdownHandler& shutdown,
                      StatusPortOptions options);
  ~StatusCommunication();
  StatusCommunication(const StatusCommunication&) = delete;
  StatusCommunication& operator=(const StatusCommunication&) = delete;

  utilerror::Error Start();
  void Stop();
  std::uint16_t Port() const { return bound_port_.load(); }
  std::size_t OpenJobs() const { return open_jobs_.load(); }

 private:
  class StatusConnection;

  utilerror::Error Listen();
  void ArmStopCheck();
  void ArmAccept();
  void AcceptBatch();
  void Begin(asio::ip::tcp::socket socket);
  void ReadMore(std::uint64_t id);
  void DoJob(std::uint64_t id, std::string line);
  void WriteMore(std::uint64_t id);
  void Finish(std::uint64_t id);
  void QuitJob(asio::ip::tcp::socket socket);
  void ReadingFailed(std::uint64_t id, const std::string& reason);

  utillogger::Log& log_;
  StatusExchange& exchange_;
  utilshutdown::ShutdownHandler& shutdown_;
  const StatusPortOptions options_;

  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> stop_timer_;
  std::unique_ptr<asio::steady_timer> retry_timer_;
  std::shared_ptr<utilshutdown::ShutdownListener> listener_;
  std::unordered_map<std::uint64_t, std::unique_ptr<StatusConnection>> jobs_;
  std::uint64_t next_id_ = 0;
  std::vector<char> scratch_;

  std::mutex start_mutex_;
  std::mutex io_mutex_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::uint16_t> bound_port_{0};
  std::atomic<std::size_t> open_jobs_{0};
};

}  // namespace statuschannel
