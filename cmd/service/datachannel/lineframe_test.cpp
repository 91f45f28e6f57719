/*
 * Checks ClassifyLine with a table of lines around its two decisions, the 9-byte minimum and the
 * case-sensitive prefix.
 */
#include "cmd/service/datachannel/lineframe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace datachannel {
namespace {

TEST(ClassifyLineTest, ByLengthAndPrefix) {
  struct Case {
    std::string line;
    LineKind kind;
  };
  // One line feed separates "message:" from "message:\n": it lifts the length from 8 to 9 and the
  // kind from kIgnored to kMessage.
  const std::vector<Case> cases = {
      {"", LineKind::kIgnored},
      {"message:", LineKind::kIgnored},            // 8 bytes, no line feed
      {"message\n", LineKind::kIgnored},           // 8 bytes
      {"abcdefg\n", LineKind::kIgnored},           // 8 bytes
      {"message:\n", LineKind::kMessage},          // 9 bytes: the shortest log line
      {"message:agent started\r\n", LineKind::kMessage},
      {"Message:upper case is data\n", LineKind::kData},
      {"abcdefgh\n", LineKind::kData},             // 9 bytes
      {"eyJhcG0iOnt9fQ==\n", LineKind::kData},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyLine(c.line), c.kind) << c.line;
  }
}

}  // namespace
}  // namespace datachannel
