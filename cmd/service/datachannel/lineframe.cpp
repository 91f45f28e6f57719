/*
 * Tests the length before the prefix, so a bare "message:" of 8 bytes is ignored.
 */
#include "cmd/service/datachannel/lineframe.h"

namespace datachannel {

LineKind ClassifyLine(std::string_view line) {
  if (line.size() < kMinimumLineBytes) return LineKind::kIgnored;
  if (line.substr(0, kMessagePrefix.size()) == kMessagePrefix) return LineKind::kMessage;
  return LineKind::kData;
}

}  // namespace datachannel
