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

TEST(LineCollectorTest, CollectsUpToTheFirstLineFeed) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    LineCollector::State state;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"one chunk", {"abc\n"}, LineCollector::State::kComplete, "abc\n"},
      {"carriage return kept", {"abc\r\n"}, LineCollector::State::kComplete, "abc\r\n"},
      {"second line discarded", {"first\nsecond\n"}, LineCollector::State::kComplete, "first\n"},
      {"across chunks", {"ab", "c", "d\nrest"}, LineCollector::State::kComplete, "abcd\n"},
      {"later chunks ignored", {"a\n", "more\n"}, LineCollector::State::kComplete, "a\n"},
      {"no line feed", {"abc", "def"}, LineCollector::State::kIncomplete, "abcdef"},
      {"empty line", {"\n"}, LineCollector::State::kComplete, "\n"},
  };
  for (const Case& c : cases) {
    LineCollector collector(1024);
    for (const std::string& chunk : c.chunks) collector.Append(chunk);
    EXPECT_EQ(collector.state(), c.state) << c.name;
    EXPECT_EQ(collector.TakeLine(), c.line) << c.name;
  }
}

TEST(LineCollectorTest, RefusesLinesOverTheLimit) {
  // The limit counts the line feed.
  LineCollector exact(8);
  EXPECT_EQ(exact.Append("1234567\n"), LineCollector::State::kComplete);

  LineCollector over(8);
  EXPECT_EQ(over.Append("1234"), LineCollector::State::kIncomplete);
  EXPECT_EQ(over.Append("5678\n"), LineCollector::State::kTooLong);
  EXPECT_EQ(over.size(), 0u);  // nothing kept
  EXPECT_EQ(over.Append("\n"), LineCollector::State::kTooLong);

  // Bytes after the line feed do not count against the limit.
  LineCollector trailing(8);
  EXPECT_EQ(trailing.Append("short\n" + std::string(100, 'x')), LineCollector::State::kComplete);
}

}  // namespace
}  // namespace datachannel
