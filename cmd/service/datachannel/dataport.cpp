#include "cmd/service/datachannel/dataport.h"

#include <string_view>
#include <utility>

#include "pkg/utilformat/format.h"

namespace datachannel {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
using agentport::kEndOfStreamText;
using agentport::kTimeoutText;

agentport::ListenerOptions ListenerOptionsOf(const DataPortOptions& o) {
  return {o.bind_address, o.port, o.listen_backlog, o.max_connections, kAcceptBatch, o.stop_check_interval,
          o.accept_retry_delay};
}

}  // namespace

struct DataCommunication::Pending {
  Pending(asio::io_context& io, std::size_t max_line_bytes)
      : socket(io), deadline(io), collector(max_line_bytes) {}
  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;
  LineCollector collector;
};

DataCommunication::DataCommunication(utillogger::Log& log, DataStorageQueue& storage,
                                     utilshutdown::ShutdownHandler& shutdown, DataPortOptions options)
    : log_(log),
      storage_(storage),
      options_(std::move(options)),
      listener_(log, shutdown, *this, ListenerOptionsOf(options_),
                {kDataCommunicationListener, "Service data communication started listening",
                 "TCP listen failed in service data communication [%v]",
                 "TCP accept failed in service data communication [%v]"}),
      scratch_(kReadChunk) {}

DataCommunication::~DataCommunication() { listener_.Stop(); }

void DataCommunication::CloseAll() { pending_.clear(); }

void DataCommunication::Refused(agentport::Handle handle) {
  socketio::Close(handle);
  utilerror::Error refusal(
      utilformat::Sprintf("all workers under %s routine manager are busy", kDataCommunicationManager));
  log_.LogMessage(utillogger::WARNING, "service data communication failed [%v]", refusal);
}

void DataCommunication::ReadingFailed(const std::string& reason) {
  log_.LogMessage(utillogger::WARNING, "Reading failed in service data communication [%v]", reason);
}

void DataCommunication::Accepted(agentport::Handle handle) {
  const auto accepted_at = std::chrono::steady_clock::now();
  LineCollector collector(options_.max_line_bytes);
  for (;;) {
    socketio::ReceiveResult r = socketio::Receive(handle, scratch_.data(), scratch_.size());
    if (r.error == std::errc::operation_would_block) break;
    if (r.error || r.end_of_stream) {
      socketio::Close(handle);
      ReadingFailed(r.error ? r.error.message() : kEndOfStreamText);
      return;
    }
    LineCollector::State state = collector.Append(std::string_view(scratch_.data(), r.bytes));
    if (state == LineCollector::State::kComplete) {
      socketio::Close(handle);
      InsertDataIntoStorage(collector.TakeLine(), storage_, log_);
      return;
    }
    if (state == LineCollector::State::kTooLong) {
      socketio::Close(handle);
      ReadingFailed(LineTooLongText(options_.max_line_bytes));
      return;
    }
  }

  // The line is not complete yet: wait for the rest under the read limit.
  auto pending = std::make_unique<Pending>(listener_.Io(), options_.max_line_bytes);
  pending->collector = std::move(collector);
  if (std::error_code ec = listener_.Adopt(handle, pending->socket)) {
    ReadingFailed(ec.message());
    return;
  }
  const std::uint64_t id = next_id_++;
  pending->deadline.expires_at(accepted_at + options_.read_time_limit);
  pending->deadline.async_wait([this, id](const std::error_code& timer_ec) {
    if (!timer_ec) Fail(id, kTimeoutText);
  });
  pending_.emplace(id, std::move(pending));
  listener_.SetOpen(pending_.size());
  ReadMore(id);
}

void DataCommunication::ReadMore(std::uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending& p = *it->second;
  for (;;) {
    socketio::ReceiveResult r = socketio::Receive(p.socket.native_handle(), scratch_.data(), scratch_.size());
    if (r.error == std::errc::operation_would_block) break;
    if (r.error || r.end_of_stream) {
      Fail(id, r.error ? r.error.message() : kEndOfStreamText);
      return;
    }
    LineCollector::State state = p.collector.Append(std::string_view(scratch_.data(), r.bytes));
    if (state == LineCollector::State::kComplete) {
      Complete(id, p.collector.TakeLine());
      return;
    }
    if (state == LineCollector::State::kTooLong) {
      Fail(id, LineTooLongText(options_.max_line_bytes));
      return;
    }
  }
  p.socket.async_wait(asio::socket_base::wait_read, [this, id](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // closed by its deadline
    if (ec) {
      Fail(id, ec.message());
      return;
    }
    ReadMore(id);
  });
}

void DataCommunication::Complete(std::uint64_t id, std::string line) {
  pending_.erase(id);  // closes the connection
  listener_.SetOpen(pending_.size());
  InsertDataIntoStorage(std::move(line), storage_, log_);
}

void DataCommunication::Fail(std::uint64_t id, const std::string& reason) {
  if (pending_.erase(id) == 0) return;
  listener_.SetOpen(pending_.size());
  ReadingFailed(reason);
}

}  // namespace datachannel
