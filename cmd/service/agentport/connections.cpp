#include "cmd/service/agentport/connections.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "cmd/service/agentport/linecollector.h"

namespace agentport {

namespace {

using Clock = std::chrono::steady_clock;
using Slot = utilroutinemanager::RoutineManager::Slot;

// What is read at once: the first read of a connection takes about as much
// as the port's previous line had (at least kMinRead, at most kMaxFirstRead);
// a line that is longer grows by doubling.
constexpr std::size_t kMinRead = 1024;
constexpr std::size_t kMaxFirstRead = 64 * 1024;
// Reads of what an agent sent beyond its answered line.
constexpr std::size_t kDrainChunk = 64 * 1024;
// Reads of what an agent sent beyond its line before an answered connection
// is closed.
constexpr int kDrainReads = 16;

}  // namespace

// One connection being served. It lives on the stack while it is served at
// once, and in the registry once it waits for the event loop.
struct Connections::Entry {
  Entry(Handle h, Slot s, std::size_t max_line_bytes)
      : handle(h), accepted_at(Clock::now()), slot(std::move(s)), collector(max_line_bytes) {}

  Handle handle;  // owned by `socket` once registered
  Clock::time_point accepted_at;
  Slot slot;
  LineCollector collector;

  // Registered only.
  std::uint64_t id = 0;
  std::optional<asio::ip::tcp::socket> socket;
  std::optional<asio::steady_timer> deadline;

  // Answering only.
  bool answering = false;
  std::string answer;
  std::size_t written = 0;
  std::function<void()> then;
};

// The handler's view of a connection whose reading is over.
class Connections::View : public Connection {
 public:
  View(Connections& owner, Entry& entry) : owner_(owner), entry_(entry) {}

  void Close() override {
    if (ended_) return;
    ended_ = true;
    owner_.End(entry_);
  }
  void Answer(std::string bytes, std::function<void()> then) override {
    if (ended_) return;
    ended_ = true;
    owner_.Answer(entry_, std::move(bytes), std::move(then));
  }
  // Once ended, the entry may be gone.
  bool ended() const { return ended_; }

 private:
  Connections& owner_;
  Entry& entry_;
  bool ended_ = false;
};

Connections::Connections(asio::io_context& io, asio::ip::tcp protocol, utillogger::Log& log,
                         ConnectionHandler& handler, ConnectionLimits limits, std::string reading_failed)
    : io_(io),
      protocol_(protocol),
      log_(log),
      handler_(handler),
      limits_(limits),
      reading_failed_(std::move(reading_failed)),
      scratch_(kDrainChunk) {}

Connections::~Connections() = default;

void Connections::Serve(Handle handle, Slot slot) {
  Entry entry(handle, std::move(slot), limits_.max_line_bytes);
  Read(entry);
}

void Connections::Refuse(Handle handle) {
  Entry entry(handle, Slot(), limits_.max_line_bytes);
  View view(*this, entry);
  handler_.Refused(view);
  if (!view.ended()) End(entry);
}

// The bytes go straight into the line, which is then handed on as it is.
void Connections::Read(Entry& entry) {
  for (;;) {
    const std::size_t have = entry.collector.size();
    std::span<char> room = entry.collector.Room(have == 0 ? first_read_ : std::max(have, kMinRead));
    IoResult r = Receive(entry.handle, room.data(), room.size());
    if (r.error == std::errc::operation_would_block) {
      entry.collector.Commit(0);
      break;
    }
    if (r.error || r.end_of_stream) {
      entry.collector.Commit(0);
      Fail(entry, r.error ? r.error.message() : kEndOfStreamText);
      return;
    }
    switch (entry.collector.Commit(r.bytes)) {
      case LineCollector::State::kComplete:
        Deliver(entry);
        return;
      case LineCollector::State::kTooLong:
        if (limits_.counters != nullptr) health::Add(limits_.counters->too_long);
        Fail(entry, LineTooLongText(limits_.max_line_bytes));
        return;
      case LineCollector::State::kIncomplete:
        break;
    }
  }
  // The line is not complete yet: wait for the rest under the deadline.
  Entry* waiting = entry.socket ? &entry : Register(entry);
  if (waiting) Wait(*waiting, asio::socket_base::wait_read);
}

void Connections::Deliver(Entry& entry) {
  // The next line is read in one go when it is about as long as this one.
  const std::size_t length = entry.collector.size();
  first_read_ = std::clamp(length + length / 8 + 64, kMinRead, kMaxFirstRead);
  if (limits_.counters != nullptr) health::Add(limits_.counters->lines);
  View view(*this, entry);
  handler_.LineReceived(view, entry.collector.TakeLine());
  if (!view.ended()) End(entry);
}

void Connections::Answer(Entry& entry, std::string bytes, std::function<void()> then) {
  entry.answering = true;
  entry.answer = std::move(bytes);
  entry.written = 0;
  entry.then = std::move(then);
  Write(entry);
}

void Connections::Write(Entry& entry) {
  while (entry.written < entry.answer.size()) {
    IoResult r = Send(entry.handle, entry.answer.data() + entry.written, entry.answer.size() - entry.written);
    if (r.error == std::errc::operation_would_block) {
      Entry* waiting = entry.socket ? &entry : Register(entry);
      if (waiting) Wait(*waiting, asio::socket_base::wait_write);
      return;
    }
    if (r.error) break;  // the agent went away; what follows the answer still runs
    entry.written += r.bytes;
  }
  Finish(entry);
}

void Connections::Finish(Entry& entry) {
  for (int i = 0; i < kDrainReads; ++i) {
    IoResult r = Receive(entry.handle, scratch_.data(), scratch_.size());
    if (r.error || r.end_of_stream) break;
  }
  std::function<void()> then = std::move(entry.then);
  End(entry);
  if (then) then();
}

void Connections::Fail(Entry& entry, const std::string& reason) {
  if (limits_.counters != nullptr) health::Add(limits_.counters->read_failures);
  log_.LogMessage(utillogger::WARNING, reading_failed_, reason);
  End(entry);
}

// Closes the connection and gives its slot back; a registered entry is gone
// afterwards.
void Connections::End(Entry& entry) {
  if (entry.socket) {
    registered_.erase(entry.id);  // closes the socket, cancels its waits and deadline
    return;
  }
  Close(entry.handle);
  entry.handle = kInvalidHandle;
  entry.slot.Release();
}

Connections::Entry* Connections::Register(Entry& entry) {
  auto owned = std::make_unique<Entry>(std::move(entry));
  entry.handle = kInvalidHandle;
  std::error_code ec;
  owned->socket.emplace(io_);
  owned->socket->assign(protocol_, owned->handle, ec);
  if (ec) {
    owned->socket.reset();
    if (owned->answering) {
      Finish(*owned);
    } else {
      Fail(*owned, ec.message());
    }
    return nullptr;
  }
  const std::uint64_t id = next_id_++;
  owned->id = id;
  owned->deadline.emplace(io_);
  owned->deadline->expires_at(owned->accepted_at + limits_.read_time_limit);
  owned->deadline->async_wait([this, id](const std::error_code& timer_ec) {
    if (timer_ec) return;  // cancelled: the connection ended first
    if (Entry* expired = Find(id)) Expired(*expired);
  });
  Entry* raw = owned.get();
  registered_.emplace(id, std::move(owned));
  return raw;
}

void Connections::Wait(Entry& entry, asio::socket_base::wait_type what) {
  entry.socket->async_wait(what, [this, id = entry.id](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // closed meanwhile
    Entry* waiting = Find(id);
    if (!waiting) return;
    if (waiting->answering) {
      if (ec) {
        Finish(*waiting);
      } else {
        Write(*waiting);
      }
    } else if (ec) {
      Fail(*waiting, ec.message());
    } else {
      Read(*waiting);
    }
  });
}

void Connections::Expired(Entry& entry) {
  if (entry.answering) {
    Finish(entry);  // the agent stopped reading; give up the answer
  } else {
    Fail(entry, kTimeoutText);
  }
}

Connections::Entry* Connections::Find(std::uint64_t id) {
  auto it = registered_.find(id);
  return it == registered_.end() ? nullptr : it->second.get();
}

}  // namespace agentport
