/*
 * Runs a TCP port as an event loop on the thread that calls Start(), which builds the loop and all
 * that hangs on it, runs it and tears it down again. ArmAccept() waits until a connection is
 * queued and AcceptBatch() takes what is there; each way out of a batch leaves one thing that
 * leads back to it: a new wait, a posted batch, the retry timer or the handler's wake-up. Other
 * threads reach the loop only through Stop(), under io_mutex_, and the wake-up, under the relay's
 * mutex.
 */
#include "cmd/service/agentport/listener.h"

#include <utility>

#include "pkg/utilformat/format.h"

namespace agentport {

utilerror::Error OpenAcceptor(asio::ip::tcp::acceptor& acceptor, const std::string& address, std::uint16_t port,
                              int backlog) {
  std::error_code ec;
  asio::ip::address ip = asio::ip::make_address(address, ec);
  if (!ec) {
    asio::ip::tcp::endpoint endpoint(ip, port);
    acceptor.open(endpoint.protocol(), ec);
    // Comes after open(), which creates the handle, and before bind(), where address reuse has to
    // be set already.
    if (!ec) ec = PrepareListening(acceptor.native_handle());
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec && backlog > 0) acceptor.listen(backlog, ec);
  }
  if (ec) {
    // A separate code, because close() would overwrite the cause that the returned text still
    // needs.
    std::error_code ignored;
    acceptor.close(ignored);
    return utilerror::Error(
        utilformat::Sprintf("listen tcp %s:%d: %s", address, static_cast<int>(port), ec.message()));
  }
  return {};
}

utilerror::Error CheckPortFree(const std::string& address, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  // bind only: no backlog, nobody can connect meanwhile
  return OpenAcceptor(acceptor, address, port, 0);
}

// jobs_ is built from texts_ and options_, not from the moved-from parameters, so both must stay
// declared before it.
Listener::Listener(utillogger::Log& log, utilshutdown::ShutdownHandler& shutdown, ConnectionHandler& handler,
                   ListenerOptions options, ListenerTexts texts, AcceptCall accept)
    : log_(log),
      shutdown_(shutdown),
      handler_(handler),
      options_(std::move(options)),
      texts_(std::move(texts)),
      accept_(std::move(accept)),
      jobs_(texts_.manager, static_cast<int>(options_.max_connections)) {}

// Stop() only asks the loop to end and does not wait, so Start() must have returned before the
// Listener is destroyed.
Listener::~Listener() { Stop(); }

void Listener::Stop() {
  stop_requested_.store(true);
  std::lock_guard<std::mutex> lock(io_mutex_);
  if (io_) io_->stop();
}

utilerror::Error Listener::Start() {
  std::lock_guard<std::mutex> start_lock(start_mutex_);
  if (stop_requested_.load()) return {};
  {
    std::lock_guard<std::mutex> lock(io_mutex_);
    io_ = std::make_unique<asio::io_context>(1);
  }
  utilerror::Error err = Listen();
  if (!err) {
    log_.LogMessage(utillogger::INFO, texts_.started);
    stop_flag_ = shutdown_.GetListener(texts_.stop_flag);
    stop_timer_ = std::make_unique<asio::steady_timer>(*io_);
    retry_timer_ = std::make_unique<asio::steady_timer>(*io_);
    {
      std::lock_guard<std::mutex> lock(relay_->mutex);
      relay_->io = io_.get();
    }
    wake_ = [relay = relay_, this] {
      // Held across the post, so that CloseAll() cannot clear the pointer, and Start() then
      // destroy the loop, between the check and the use.
      std::lock_guard<std::mutex> lock(relay->mutex);
      if (relay->io != nullptr) asio::post(*relay->io, [this] { Resume(); });
    };
    ArmStopCheck();
    ArmAccept();
    // A Stop() that came before io_ was made left only the flag; one that came later stopped the
    // context, and run() then returns at once.
    if (!stop_requested_.load()) io_->run();  // else Stop() raced with the start
  }
  // Also runs after a failed Listen(), so its members may be null. It must precede the reset of
  // io_, on which the sockets and timers are built.
  CloseAll();
  {
    std::lock_guard<std::mutex> lock(io_mutex_);
    io_.reset();  // drops the handlers still queued; nothing refers to them
  }
  return err;
}

utilerror::Error Listener::Listen() {
  acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(*io_);
  utilerror::Error err = OpenAcceptor(*acceptor_, options_.bind_address, options_.port, options_.listen_backlog);
  if (err) {
    log_.LogMessage(utillogger::WARNING, texts_.listen_failed, err);
    return err;
  }
  std::error_code ec;
  // AcceptBatch() accepts until the queue is empty; on a blocking socket that last call would hold
  // up the event thread.
  acceptor_->non_blocking(true, ec);
  asio::ip::tcp::endpoint local = acceptor_->local_endpoint(ec);
  connections_ = std::make_unique<Connections>(*io_, local.protocol(), log_, handler_,
                                               ConnectionLimits{options_.read_time_limit, options_.max_line_bytes,
                                                                options_.counters},
                                               texts_.reading_failed);
  bound_port_.store(local.port());
  return {};
}

void Listener::CloseAll() {
  {
    std::lock_guard<std::mutex> lock(relay_->mutex);
    relay_->io = nullptr;  // a wake-up from now on goes nowhere
  }
  paused_ = false;
  connections_.reset();  // drops the connections still open, with their slots
  stop_timer_.reset();
  retry_timer_.reset();
  if (acceptor_) {
    std::error_code ignored;
    acceptor_->close(ignored);
    acceptor_.reset();
  }
  bound_port_.store(0);
}

void Listener::ArmStopCheck() {
  stop_timer_->expires_after(options_.stop_check_interval);
  stop_timer_->async_wait([this](const std::error_code& ec) {
    if (ec) return;
    // A cleared stop flag is noticed only here, up to one interval late; Stop() ends the loop
    // directly.
    if (stop_requested_.load() || !stop_flag_->Running()) {
      io_->stop();
      return;
    }
    ArmStopCheck();
  });
}

void Listener::ArmAccept() {
  acceptor_->async_wait(asio::socket_base::wait_read, [this](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      RetryAccept(ec);
      return;
    }
    AcceptBatch();
  });
}

void Listener::RetryAccept(const std::error_code& ec) {
  log_.LogMessage(utillogger::WARNING, texts_.accept_failed, ec.message());
  retry_timer_->expires_after(options_.accept_retry_delay);
  retry_timer_->async_wait([this](const std::error_code& timer_ec) {
    if (!timer_ec) ArmAccept();
  });
}

// Takes queued connections until none is left (then waits for the next
// one) or the batch is used up (then lets other events run first).
void Listener::AcceptBatch() {
  const Handle listening = acceptor_->native_handle();
  // With a batch of 256 and 300 connections queued, 256 are taken, other events run, then the
  // remaining 44 follow, provided the handler has room. Passed-over failures use up a turn too.
  for (std::size_t i = 0; i < options_.accept_batch; ++i) {
    if (!HasRoom()) return;  // paused; Resume() comes back here
    Handle handle = kInvalidHandle;
    std::error_code ec = accept_(listening, handle);
    if (!ec) {
      // The connection is already off the queue, so both branches must hand its handle on, to
      // Serve() with the slot or to Refuse().
      utilerror::Result<utilroutinemanager::RoutineManager::Slot> slot = jobs_.TryAcquire();
      if (slot.ok()) {
        if (options_.counters != nullptr) health::Add(options_.counters->accepted);
        connections_->Serve(handle, std::move(*slot));
      } else {
        if (options_.counters != nullptr) health::Add(options_.counters->refused);
        log_.LogMessage(utillogger::WARNING, texts_.refused, slot.error());
        connections_->Refuse(handle);
      }
      continue;
    }
    if (ec == std::errc::operation_would_block) {
      ArmAccept();
      return;
    }
    if (IsTransientAcceptError(ec)) continue;
    RetryAccept(ec);
    return;
  }
  asio::post(*io_, [this] { AcceptBatch(); });
}

bool Listener::HasRoom() {
  // With one connection open this asks for two lines. The wake-up may come before paused_ is set,
  // but Resume() is posted to this same thread and so runs after it.
  if (handler_.HasRoomFor(Open() + 1, wake_)) return true;
  paused_ = true;
  return false;
}

void Listener::Resume() {
  // A second wake-up for the same pause ends here; otherwise it would start another chain of
  // batches beside the first.
  if (!paused_) return;
  paused_ = false;
  AcceptBatch();
}

}  // namespace agentport
