#include "cmd/service/agentport/linecollector.h"

namespace agentport {

std::string LineTooLongText(std::size_t max_line_bytes) {
  return "line too long (more than " + std::to_string(max_line_bytes) + " bytes)";
}

LineCollector::State LineCollector::Append(std::string_view bytes) {
  if (state_ != State::kIncomplete) return state_;
  std::size_t feed = bytes.find('\n');
  std::size_t take = feed == std::string_view::npos ? bytes.size() : feed + 1;
  if (line_.size() + take > max_line_bytes_) {
    state_ = State::kTooLong;
    line_.clear();
    line_.shrink_to_fit();
    return state_;
  }
  line_.append(bytes.data(), take);
  if (feed != std::string_view::npos) state_ = State::kComplete;
  return state_;
}

}  // namespace agentport
