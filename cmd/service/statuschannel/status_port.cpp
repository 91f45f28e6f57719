#include "cmd/service/statuschannel/status_port.h"

#include <string_view>
#include <utility>

#include "pkg/utilformat/format.h"

namespace statuschannel {

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr const char* kTimeoutText = "i/o timeout";
constexpr const char* kEndOfStreamText = "EOF";

utilerror::Error OpenAcceptor(asio::ip::tcp::acceptor& acceptor, const std::string& address, std::uint16_t port,
                              int backlog) {
  std::error_code ec;
  asio::ip::address ip = asio::ip::make_address(address, ec);
  if (!ec) {
    asio::ip::tcp::endpoint endpoint(ip, port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(backlog, ec);
  }
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
    return utilerror::Error(
        utilformat::Sprintf("listen tcp %s:%d: %s", address, static_cast<int>(port), ec.message()));
  }
  return {};
}

// Reads and drops whatever the peer sent beyond its line, so that closing
// sends an orderly end of stream rather than a reset that could discard the
// reply.
void DrainAndClose(asio::ip::tcp::socket& socket) {
  std::error_code ec;
  char sink[512];
  for (int i = 0; i < 16; ++i) {
    socket.read_some(asio::buffer(sink), ec);
    if (ec) break;
  }
  socket.close(ec);
}

}  // namespace

// One exchange: reading the line, then writing the reply.
class StatusCommunication::StatusConnection {
 public:
  StatusConnection(asio::ip::tcp::socket s, asio::io_context& io) : socket(std::move(s)), deadline(io) {}
  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;
  std::string line;
  bool writing = false;
  StatusOutcome outcome;
  std::size_t written = 0;
};

StatusCommunication::StatusCommunication(utillogger::Log& log, StatusExchange& exchange,
                                         utilshutdown::ShutdownHandler& shutdown, StatusPortOptions options)
    : log_(log), exchange_(exchange), shutdown_(shutdown), options_(std::move(options)) {}

StatusCommunication::~StatusCommunication() { Stop(); }

void StatusCommunication::Stop() {
  stop_requested_.store(true);
  std::lock_guard<std::mutex> lock(io_mutex_);
  if (io_) io_->stop();
}

utilerror::Error StatusCommunication::Start() {
  std::lock_guard<std::mutex> start_lock(start_mutex_);
  if (stop_requested_.load()) return {};
  {
    std::lock_guard<std::mutex> lock(io_mutex_);
    io_ = std::make_unique<asio::io_context>(1);
  }
  utilerror::Error err = Listen();
  if (!err) {
    log_.LogMessage(utillogger::INFO, "Service status communication started listening");
    listener_ = shutdown_.GetListener(kStatusCommunicationListener);
    scratch_.resize(kReadChunk);
    stop_timer_ = std::make_unique<asio::steady_timer>(*io_);
    retry_timer_ = std::make_unique<asio::steady_timer>(*io_);
    ArmStopCheck();
    ArmAccept();
    if (!stop_requested_.load()) io_->run();
  }
  jobs_.clear();
  open_jobs_.store(0);
  stop_timer_.reset();
  retry_timer_.reset();
  if (acceptor_) {
    std::error_code ignored;
    acceptor_->close(ignored);
    acceptor_.reset();
  }
  bound_port_.store(0);
  {
    std::lock_guard<std::mutex> lock(io_mutex_);
    io_.reset();
  }
  return err;
}

utilerror::Error StatusCommunication::Listen() {
  acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(*io_);
  utilerror::Error err = OpenAcceptor(*acceptor_, options_.bind_address, options_.port, options_.listen_backlog);
  if (err) {
    log_.LogMessage(utillogger::WARNING, "TCP listen failed in service status communication [%v]", err);
    return err;
  }
  std::error_code ec;
  acceptor_->non_blocking(true, ec);
  bound_port_.store(acceptor_->local_endpoint(ec).port());
  return {};
}

void StatusCommunication::ArmStopCheck() {
  stop_timer_->expires_after(options_.stop_check_interval);
  stop_timer_->async_wait([this](const std::error_code& ec) {
    if (ec) return;
    if (stop_requested_.load() || !listener_->Running()) {
      io_->stop();
      return;
    }
    ArmStopCheck();
  });
}

void StatusCommunication::ArmAccept() {
  acceptor_->async_wait(asio::socket_base::wait_read, [this](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      log_.LogMessage(utillogger::WARNING, "TCP accept failed in service status communication [%v]", ec.message());
      retry_timer_->expires_after(options_.accept_retry_delay);
      retry_timer_->async_wait([this](const std::error_code& timer_ec) {
        if (!timer_ec) ArmAccept();
      });
      return;
    }
    AcceptBatch();
  });
}

void StatusCommunication::AcceptBatch() {
  for (int i = 0; i < 64; ++i) {
    std::error_code ec;
    asio::ip::tcp::socket socket = acceptor_->accept(ec);
    if (!ec) {
      Begin(std::move(socket));
      continue;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ArmAccept();
      return;
    }
    if (ec == asio::error::connection_aborted) continue;
    log_.LogMessage(utillogger::WARNING, "TCP accept failed in service status communication [%v]", ec.message());
    retry_timer_->expires_after(options_.accept_retry_delay);
    retry_timer_->async_wait([this](const std::error_code& timer_ec) {
      if (!timer_ec) ArmAccept();
    });
    return;
  }
  asio::post(*io_, [this] { AcceptBatch(); });
}

void StatusCommunication::QuitJob(asio::ip::tcp::socket socket) {
  utilerror::Error refusal(
      utilformat::Sprintf("all workers under %s routine manager are busy", kStatusCommunicationManager));
  log_.LogMessage(utillogger::WARNING, "service status communication failed [%v]", refusal);
  std::error_code ec;
  socket.non_blocking(true, ec);
  if (std::optional<std::string> reply = exchange_.RefusalReply()) {
    asio::write(socket, asio::buffer(*reply), ec);  // small: fits the socket buffer at once
  }
  DrainAndClose(socket);
}

void StatusCommunication::Begin(asio::ip::tcp::socket socket) {
  if (jobs_.size() >= options_.max_jobs) {
    QuitJob(std::move(socket));
    return;
  }
  std::error_code ec;
  socket.non_blocking(true, ec);
  const std::uint64_t id = next_id_++;
  auto job = std::make_unique<StatusConnection>(std::move(socket), *io_);
  job->deadline.expires_after(options_.read_time_limit);
  job->deadline.async_wait([this, id](const std::error_code& timer_ec) {
    if (timer_ec) return;
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    if (it->second->writing) {
      Finish(id);  // the agent stopped reading; give up the reply
    } else {
      ReadingFailed(id, kTimeoutText);
    }
  });
  jobs_.emplace(id, std::move(job));
  open_jobs_.store(jobs_.size());
  ReadMore(id);
}

void StatusCommunication::ReadingFailed(std::uint64_t id, const std::string& reason) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  log_.LogMessage(utillogger::WARNING, "Reading failed in service status communication [%v]", reason);
  std::error_code ec;
  it->second->socket.close(ec);
  jobs_.erase(it);
  open_jobs_.store(jobs_.size());
}

void StatusCommunication::ReadMore(std::uint64_t id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  StatusConnection& job = *it->second;
  for (;;) {
    std::error_code ec;
    const std::size_t n = job.socket.read_some(asio::buffer(scratch_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec == asio::error::eof) {
      ReadingFailed(id, kEndOfStreamText);
      return;
    }
    if (ec) {
      ReadingFailed(id, ec.message());
      return;
    }
    std::string_view chunk(scratch_.data(), n);
    const std::size_t lf = chunk.find('\n');
    const std::size_t take = lf == std::string_view::npos ? n : lf;
    if (job.line.size() + take + 1 > options_.max_line_bytes) {
      ReadingFailed(id, utilformat::Sprintf("line longer than %d bytes", static_cast<int64_t>(options_.max_line_bytes)));
      return;
    }
    job.line.append(chunk.substr(0, take));
    if (lf != std::string_view::npos) {
      DoJob(id, std::move(job.line));
      return;
    }
  }
  job.socket.async_wait(asio::socket_base::wait_read, [this, id](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      ReadingFailed(id, ec.message());
      return;
    }
    ReadMore(id);
  });
}

void StatusCommunication::DoJob(std::uint64_t id, std::string line) {
  StatusConnection& job = *jobs_.at(id);
  job.outcome = exchange_.Handle(line);
  if (!job.outcome.reply) {
    Finish(id);
    return;
  }
  job.writing = true;
  WriteMore(id);
}

void StatusCommunication::WriteMore(std::uint64_t id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  StatusConnection& job = *it->second;
  const std::string& reply = *job.outcome.reply;
  while (job.written < reply.size()) {
    std::error_code ec;
    const std::size_t n = job.socket.write_some(asio::buffer(reply.data() + job.written, reply.size() - job.written), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      job.socket.async_wait(asio::socket_base::wait_write, [this, id](const std::error_code& wait_ec) {
        if (wait_ec == asio::error::operation_aborted) return;
        if (wait_ec) {
          Finish(id);
          return;
        }
        WriteMore(id);
      });
      return;
    }
    if (ec) break;  // the agent went away; the connect decision stands
    job.written += n;
  }
  Finish(id);
}

// Closes the connection, then starts the connect the exchange asked for.
void StatusCommunication::Finish(std::uint64_t id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  std::unique_ptr<StatusConnection> job = std::move(it->second);
  jobs_.erase(it);
  open_jobs_.store(jobs_.size());
  std::error_code ec;
  job->deadline.cancel();
  DrainAndClose(job->socket);
  exchange_.StartConnect(job->outcome);
}

}  // namespace statuschannel
