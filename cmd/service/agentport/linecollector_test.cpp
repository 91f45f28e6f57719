/*
 * Feeds a LineCollector through its two inputs, Append() for chunks already in memory and Room()
 * followed by Commit() for bytes written into its own buffer, then checks the state and the text
 * TakeLine() gives. The table tests use a new collector for each case, since a finished one takes
 * no further input. A limit of 8 bytes brings the edge between a full line and one too long within
 * short strings.
 */
#include "cmd/service/agentport/linecollector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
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
    // Append() goes on after the line is complete, which "later chunks ignored" relies on:
    // "more\n" must not extend or replace "a\n".
    for (const std::string& chunk : c.chunks) collector.Append(chunk);
    EXPECT_EQ(collector.state(), c.state) << c.name;
    // An unfinished line can be taken too: "abc" and "def" give "abcdef" while the state is still
    // kIncomplete.
    EXPECT_EQ(collector.TakeLine(), c.line) << c.name;
  }
}

TEST(LineCollectorTest, RefusesLinesOverTheLimit) {
  // The limit counts the line feed.
  LineCollector exact(8);
  EXPECT_EQ(exact.Append("1234567\n"), LineCollector::State::kComplete);

  LineCollector over(8);
  EXPECT_EQ(over.Append("1234"), LineCollector::State::kIncomplete);
  // Four bytes are held and four more come before the line feed, which makes nine against the
  // limit of 8.
  EXPECT_EQ(over.Append("5678\n"), LineCollector::State::kTooLong);
  EXPECT_EQ(over.size(), 0u);  // nothing kept
  // The refusal is final: a lone line feed would fit the emptied collector but must not start a
  // new line.
  EXPECT_EQ(over.Append("\n"), LineCollector::State::kTooLong);

  // Bytes after the line feed do not count against the limit.
  LineCollector trailing(8);
  EXPECT_EQ(trailing.Append("short\n" + std::string(100, 'x')), LineCollector::State::kComplete);
}

// Receiving straight into the line gives the same lines as appending, with
// reads of any size, and nothing received leaves the line as it was.
TEST(LineCollectorTest, ReceivesStraightIntoTheLine) {
  struct Case {
    const char* name;
    std::string sent;
    std::size_t read_size;
    LineCollector::State state;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"one read", "abc\n", 4096, LineCollector::State::kComplete, "abc\n"},
      {"byte by byte", "abc\r\n", 1, LineCollector::State::kComplete, "abc\r\n"},
      {"second line discarded", "first\nsecond\n", 3, LineCollector::State::kComplete, "first\n"},
      {"no line feed", "abcdef", 4, LineCollector::State::kIncomplete, "abcdef"},
      {"exactly the limit", "1234567\n", 100, LineCollector::State::kComplete, "1234567\n"},
      {"over the limit", "12345678\n", 100, LineCollector::State::kTooLong, ""},
      {"over the limit without line feed", "123456789", 2, LineCollector::State::kTooLong, ""},
  };
  for (const Case& c : cases) {
    LineCollector collector(8);
    std::size_t at = 0;
    while (collector.state() == LineCollector::State::kIncomplete && at < c.sent.size()) {
      std::span<char> room = collector.Room(c.read_size);
      ASSERT_FALSE(room.empty()) << c.name;
      // The room may reach one byte past the limit, 9 with nothing kept or 1 with 8 kept, so a
      // read can bring the byte that proves the line too long.
      ASSERT_LE(room.size(), 8 + 1 - collector.size()) << c.name << ": room beyond the limit";
      const std::size_t n = std::min(room.size(), c.sent.size() - at);
      std::copy_n(c.sent.data() + at, n, room.data());
      at += n;
      collector.Commit(n);
      const std::size_t kept = collector.size();
      // Acts out a read that got nothing: after Commit(0) the offered room must not count towards
      // the size.
      collector.Room(c.read_size);
      EXPECT_EQ(collector.Commit(0), collector.state()) << c.name;
      EXPECT_EQ(collector.size(), kept) << c.name << ": an empty read changed the line";
    }
    EXPECT_EQ(collector.state(), c.state) << c.name;
    // A decided line offers no room. On an unfinished one this call opens some, which Commit(0)
    // gives back before TakeLine().
    EXPECT_TRUE(collector.Room(16).empty() || c.state == LineCollector::State::kIncomplete) << c.name;
    if (c.state == LineCollector::State::kIncomplete) collector.Commit(0);
    EXPECT_EQ(collector.TakeLine(), c.line) << c.name;
  }
}

TEST(LineCollectorTest, TooLongTextNamesTheLimit) {
  EXPECT_EQ(LineTooLongText(64), "line too long (more than 64 bytes)");
}

}  // namespace
}  // namespace agentport
