#include "cmd/service/agentport/linecollector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agentport {
namespace {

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

TEST(LineCollectorTest, TooLongTextNamesTheLimit) {
  EXPECT_EQ(LineTooLongText(64), "line too long (more than 64 bytes)");
}

}  // namespace
}  // namespace agentport
