// Framing of the data port: agents send one line per connection (collected
// by agentport::LineCollector).
//
// Lines shorter than kMinimumLineBytes (line feed included) are ignored,
// lines that begin with "message:" are agent log messages, every other line
// is a base64 payload.
#pragma once

#include <cstddef>
#include <string_view>

namespace datachannel {

inline constexpr std::size_t kMinimumLineBytes = 9;
inline constexpr std::string_view kMessagePrefix = "message:";
// Longest line accepted, line feed included.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

enum class LineKind { kIgnored, kMessage, kData };

// Classifies a complete line (line feed included).
LineKind ClassifyLine(std::string_view line);

}  // namespace datachannel
