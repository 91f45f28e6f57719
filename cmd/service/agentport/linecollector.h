// Framing shared by the agent ports: agents send one line per connection.
//
// A line is every byte up to and including the first line feed; whatever
// follows it on the connection is discarded. LineCollector gathers the bytes
// of one connection across reads. It never holds more than its limit: a line
// longer than that (line feed included) is refused.
//
// Bytes can be received straight into the line, so that the line is the
// buffer it was read into (no copy):
//
//   std::span<char> room = collector.Room(4096);
//   std::size_t n = recv(fd, room.data(), room.size());   // 0 when nothing came
//   LineCollector::State state = collector.Commit(n);
//
// or appended from elsewhere with Append.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace agentport {

// Error text for a line that exceeds `max_line_bytes`.
std::string LineTooLongText(std::size_t max_line_bytes);

class LineCollector {
 public:
  enum class State { kIncomplete, kComplete, kTooLong };

  explicit LineCollector(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

  // Appends received bytes. Stops at the first line feed; bytes after it are
  // ignored, and so is everything appended once the line is complete or
  // refused.
  State Append(std::string_view bytes);

  // Room for up to `wanted` more bytes at the end of the line (fewer when the
  // limit is near, at least one while the line is incomplete; none once it is
  // complete or refused). Valid until the next call; must be followed by
  // Commit.
  std::span<char> Room(std::size_t wanted);
  // Keeps the first `received` bytes of the room, up to the first line feed.
  State Commit(std::size_t received);

  State state() const { return state_; }
  // Bytes collected (an open room not counted).
  std::size_t size() const { return kept_; }

  // The collected line (line feed included); valid when complete.
  std::string TakeLine() {
    kept_ = 0;
    return std::move(line_);
  }

 private:
  void Refuse();

  std::size_t max_line_bytes_;
  std::string line_;
  std::size_t kept_ = 0;  // bytes of line_ collected; what follows is an open room
  State state_ = State::kIncomplete;
};

}  // namespace agentport
