#include "cmd/service/agentport/linecollector.h"

#include <algorithm>
#include <cstring>

namespace agentport {

std::string LineTooLongText(std::size_t max_line_bytes) {
  return "line too long (more than " + std::to_string(max_line_bytes) + " bytes)";
}

LineCollector::State LineCollector::Append(std::string_view bytes) {
  if (state_ != State::kIncomplete) return state_;
  std::span<char> room = Room(bytes.size());
  const std::size_t n = std::min(room.size(), bytes.size());
  std::memcpy(room.data(), bytes.data(), n);
  return Commit(n);
}

std::span<char> LineCollector::Room(std::size_t wanted) {
  if (state_ != State::kIncomplete) return {};
  // One byte beyond the limit shows that a line without a line feed is too long.
  const std::size_t room = std::max<std::size_t>(1, std::min(wanted, max_line_bytes_ + 1 - kept_));
  line_.resize(kept_ + room);
  return std::span<char>(line_.data() + kept_, room);
}

LineCollector::State LineCollector::Commit(std::size_t received) {
  if (state_ != State::kIncomplete) return state_;
  const std::size_t end = kept_ + std::min(received, line_.size() - kept_);
  const void* feed = std::memchr(line_.data() + kept_, '\n', end - kept_);
  const std::size_t length = feed ? static_cast<const char*>(feed) - line_.data() + 1 : end;
  if (length > max_line_bytes_) {
    Refuse();
    return state_;
  }
  line_.resize(length);
  kept_ = length;
  if (feed) state_ = State::kComplete;
  return state_;
}

void LineCollector::Refuse() {
  state_ = State::kTooLong;
  line_.clear();
  line_.shrink_to_fit();
  kept_ = 0;
}

}  // namespace agentport
