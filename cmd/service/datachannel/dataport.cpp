#include "cmd/service/datachannel/dataport.h"

#include <string_view>
#include <utility>

#include "pkg/utilformat/format.h"

namespace datachannel {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr const char* kTimeoutText = "i/o timeout";
constexpr const char* kEndOfStreamText = "EOF";

utilerror::Error OpenAcceptor(asio::ip::tcp::acceptor& acceptor, const std::string& address,
                              std::uint16_t port, int backlog) {
  std::error_code ec;
  asio::ip::address ip = asio::ip::make_address(address, ec);
  if (!ec) {
    asio::ip::tcp::endpoint endpoint(ip, port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec && backlog > 0) acceptor.listen(backlog, ec);
  }
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
    return utilerror::Error(utilformat::Sprintf("listen tcp %s:%d: %s", address, static_cast<int>(port),
                                                ec.message()));
  }
  return {};
}

}  // namespace

struct DataCommunication::Pending {
  Pending(asio::io_context& io, std::size_t max_line_bytes)
      : socket(io), deadline(io), collector(max_line_bytes) {}
  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;
  LineCollector collector;
};

utilerror::Error CheckPortFree(const std::string& address, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  // bind only: no backlog, nobody can connect meanwhile
  return OpenAcceptor(acceptor, address, port, 0);
}

DataCommunication::DataCommunication(utillogger::Log& log, DataStorageQueue& storage,
                                     utilshutdown::ShutdownHandler& shutdown, DataPortOptions options)
    : log_(log), storage_(storage), shutdown_(shutdown), options_(std::move(options)) {}

DataCommunication::~DataCommunication() { Stop(); }

void DataCommunication::Stop() {
  stop_requested_.store(true);
  std::lock_guard<std::mutex> lock(io_mutex_);
  if (io_) io_->stop();
}

utilerror::Error DataCommunication::Start() {
  std::lock_guard<std::mutex> start_lock(start_mutex_);
  if (stop_requested_.load()) return {};
  {
    std::lock_guard<std::mutex> lock(io_mutex_);
    io_ = std::make_unique<asio::io_context>(1);
  }
  utilerror::Error err = Listen();
  if (!err) Serve();
  CloseAll();
  {
    std::lock_guard<std::mutex> lock(io_mutex_);
    io_.reset();  // drops the handlers still queued; nothing refers to them
  }
  return err;
}

utilerror::Error DataCommunication::Listen() {
  acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(*io_);
  utilerror::Error err =
      OpenAcceptor(*acceptor_, options_.bind_address, options_.port, options_.listen_backlog);
  if (err) {
    log_.LogMessage(utillogger::WARNING, "TCP listen failed in service data communication [%v]", err);
    return err;
  }
  std::error_code ec;
  acceptor_->non_blocking(true, ec);
  asio::ip::tcp::endpoint local = acceptor_->local_endpoint(ec);
  protocol_ = local.protocol();
  bound_port_.store(local.port());
  return {};
}

void DataCommunication::Serve() {
  log_.LogMessage(utillogger::INFO, "Service data communication started listening");
  listener_ = shutdown_.GetListener(kDataCommunicationListener);
  scratch_.resize(kReadChunk);
  stop_timer_ = std::make_unique<asio::steady_timer>(*io_);
  retry_timer_ = std::make_unique<asio::steady_timer>(*io_);
  ArmStopCheck();
  ArmAccept();
  if (stop_requested_.load()) return;  // Stop() raced with the start
  io_->run();
}

void DataCommunication::CloseAll() {
  pending_.clear();
  open_connections_.store(0);
  stop_timer_.reset();
  retry_timer_.reset();
  if (acceptor_) {
    std::error_code ignored;
    acceptor_->close(ignored);
    acceptor_.reset();
  }
  bound_port_.store(0);
}

void DataCommunication::ArmStopCheck() {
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

void DataCommunication::ArmAccept() {
  acceptor_->async_wait(asio::socket_base::wait_read, [this](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      log_.LogMessage(utillogger::WARNING, "TCP accept failed in service data communication [%v]",
                      ec.message());
      retry_timer_->expires_after(options_.accept_retry_delay);
      retry_timer_->async_wait([this](const std::error_code& timer_ec) {
        if (!timer_ec) ArmAccept();
      });
      return;
    }
    AcceptBatch();
  });
}

// Takes queued connections until none is left (then waits for the next
// one) or the batch is used up (then lets other events run first).
void DataCommunication::AcceptBatch() {
  const socketio::Handle listener = acceptor_->native_handle();
  for (std::size_t i = 0; i < kAcceptBatch; ++i) {
    socketio::Handle handle = socketio::kInvalidHandle;
    std::error_code ec = socketio::Accept(listener, handle);
    if (!ec) {
      ServeNew(handle);
      continue;
    }
    if (ec == std::errc::operation_would_block) {
      ArmAccept();
      return;
    }
    if (socketio::IsTransientAcceptError(ec)) continue;
    log_.LogMessage(utillogger::WARNING, "TCP accept failed in service data communication [%v]",
                    ec.message());
    retry_timer_->expires_after(options_.accept_retry_delay);
    retry_timer_->async_wait([this](const std::error_code& timer_ec) {
      if (!timer_ec) ArmAccept();
    });
    return;
  }
  asio::post(*io_, [this] { AcceptBatch(); });
}

void DataCommunication::ReadingFailed(const std::string& reason) {
  log_.LogMessage(utillogger::WARNING, "Reading failed in service data communication [%v]", reason);
}

void DataCommunication::ServeNew(socketio::Handle handle) {
  if (pending_.size() >= options_.max_connections) {
    socketio::Close(handle);
    utilerror::Error refusal(utilformat::Sprintf("all workers under %s routine manager are busy",
                                                 kDataCommunicationManager));
    log_.LogMessage(utillogger::WARNING, "service data communication failed [%v]", refusal);
    return;
  }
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
  auto pending = std::make_unique<Pending>(*io_, options_.max_line_bytes);
  pending->collector = std::move(collector);
  std::error_code ec;
  pending->socket.assign(protocol_, handle, ec);
  if (ec) {
    socketio::Close(handle);
    ReadingFailed(ec.message());
    return;
  }
  const std::uint64_t id = next_id_++;
  pending->deadline.expires_at(accepted_at + options_.read_time_limit);
  pending->deadline.async_wait([this, id](const std::error_code& timer_ec) {
    if (!timer_ec) Fail(id, kTimeoutText);
  });
  pending_.emplace(id, std::move(pending));
  open_connections_.store(pending_.size());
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
  open_connections_.store(pending_.size());
  InsertDataIntoStorage(std::move(line), storage_, log_);
}

void DataCommunication::Fail(std::uint64_t id, const std::string& reason) {
  if (pending_.erase(id) == 0) return;
  open_connections_.store(pending_.size());
  ReadingFailed(reason);
}

}  // namespace datachannel
