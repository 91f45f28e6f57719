#include "cmd/service/statuschannel/status_port.h"

#include <string_view>
#include <utility>

#include "pkg/utilformat/format.h"

namespace statuschannel {

namespace {

constexpr std::size_t kReadChunk = 4096;
using agentport::kEndOfStreamText;
using agentport::kTimeoutText;

agentport::ListenerOptions ListenerOptionsOf(const StatusPortOptions& o) {
  return {o.bind_address, o.port, o.listen_backlog, o.max_jobs, kAcceptBatch, o.stop_check_interval,
          o.accept_retry_delay};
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
    : log_(log),
      exchange_(exchange),
      options_(std::move(options)),
      listener_(log, shutdown, *this, ListenerOptionsOf(options_),
                {kStatusCommunicationListener, "Service status communication started listening",
                 "TCP listen failed in service status communication [%v]",
                 "TCP accept failed in service status communication [%v]"}),
      scratch_(kReadChunk) {}

StatusCommunication::~StatusCommunication() { listener_.Stop(); }

void StatusCommunication::CloseAll() { jobs_.clear(); }

// Answers with the default reply and closes.
void StatusCommunication::Refused(agentport::Handle handle) {
  asio::ip::tcp::socket socket(listener_.Io());
  if (listener_.Adopt(handle, socket)) return;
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

void StatusCommunication::Accepted(agentport::Handle handle) {
  asio::ip::tcp::socket socket(listener_.Io());
  std::error_code ec = listener_.Adopt(handle, socket);
  if (ec) {
    log_.LogMessage(utillogger::WARNING, "Reading failed in service status communication [%v]", ec.message());
    return;
  }
  socket.non_blocking(true, ec);
  const std::uint64_t id = next_id_++;
  auto job = std::make_unique<StatusConnection>(std::move(socket), listener_.Io());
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
  listener_.SetOpen(jobs_.size());
  ReadMore(id);
}

void StatusCommunication::ReadingFailed(std::uint64_t id, const std::string& reason) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  log_.LogMessage(utillogger::WARNING, "Reading failed in service status communication [%v]", reason);
  std::error_code ec;
  it->second->socket.close(ec);
  jobs_.erase(it);
  listener_.SetOpen(jobs_.size());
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
  listener_.SetOpen(jobs_.size());
  std::error_code ec;
  job->deadline.cancel();
  DrainAndClose(job->socket);
  exchange_.StartConnect(job->outcome);
}

}  // namespace statuschannel
