// Framing shared by the agent ports: agents send one line per connection.
//
// A line is every byte up to and including the first line feed; whatever
// follows it on the connection is discarded. LineCollector gathers the bytes
// of one connection across reads. It never holds more than its limit: a line
// longer than that (line feed included) is refused.
#pragma once

#include <cstddef>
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

  State state() const { return state_; }
  std::size_t size() const { return line_.size(); }

  // The collected line (line feed included); valid when complete.
  std::string TakeLine() { return std::move(line_); }

 private:
  std::size_t max_line_bytes_;
  std::string line_;
  State state_ = State::kIncomplete;
};

}  // namespace agentport
