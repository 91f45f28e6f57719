#include "cmd/service/datachannel/storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/utiltest/capture_log.h"

namespace datachannel {
namespace {

TEST(InsertDataIntoStorageTest, SortsLinesByKind) {
  struct Case {
    std::string line;
    bool queued;
    std::string info;  // expected INFO message, empty for none
  };
  const std::vector<Case> cases = {
      {"message\n", false, ""},
      {"message:", false, ""},
      {"message:\n", false, "message:"},
      {"message:php agent ready\n", false, "message:php agent ready"},
      {"message:with cr\r\n", false, "message:with cr\\r"},  // only the line feed is cut; the log escapes the CR
      {"ZGF0YWRhdGE=\n", true, ""},
      {"ZGF0YWRhdGE=\r\n", true, ""},
  };
  for (const Case& c : cases) {
    utiltest::CaptureLog capture;
    DataStorageQueue queue(kDataStorageQueueCapacity);
    InsertDataIntoStorage(c.line, queue, capture.log());
    std::optional<std::string> got = queue.Dequeue();
    EXPECT_EQ(got.has_value(), c.queued) << c.line;
    if (c.queued) {
      EXPECT_EQ(*got, c.line);  // stored as received, line end included
    }
    capture.Flush();
    std::vector<utiltest::LogLine> lines = capture.Lines();
    if (c.info.empty()) {
      EXPECT_TRUE(lines.empty()) << c.line;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.line;
      EXPECT_EQ(lines[0].level, "INFO");
      EXPECT_EQ(lines[0].message, c.info);
    }
  }
}

TEST(InsertDataIntoStorageTest, FullQueueRefusesTheLine) {
  utiltest::CaptureLog capture;
  DataStorageQueue queue(kDataStorageQueueCapacity);
  for (std::size_t i = 0; i < kDataStorageQueueCapacity; ++i) {
    InsertDataIntoStorage("line-" + std::to_string(i) + "-data\n", queue, capture.log());
  }
  EXPECT_EQ(capture.Count("WARNING", ""), 0);
  InsertDataIntoStorage("one too many\n", queue, capture.log());
  EXPECT_EQ(queue.Size(), kDataStorageQueueCapacity);
  EXPECT_EQ(capture.Count("WARNING", "Cannot insert data into storage [queue size full]"), 1);
  EXPECT_EQ(*queue.Dequeue(), "line-0-data\n");  // the oldest stays first
}

TEST(InsertDataIntoStorageTest, LinesHoldTheirBytesAgainstTheBudgetUntilTaken) {
  utiltest::CaptureLog capture;
  const std::string line = std::string(1000, 'A') + "\n";
  utildatatype::MemoryBudget budget(2500);
  DataStorageQueue queue(kDataStorageQueueCapacity, budget);
  InsertDataIntoStorage(line, queue, capture.log());
  InsertDataIntoStorage(line, queue, capture.log());
  EXPECT_GE(budget.Used(), 2 * line.size());
  InsertDataIntoStorage(line, queue, capture.log());
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_EQ(capture.Count("WARNING", "Cannot insert data into storage [memory budget full]"), 1);

  // Message lines are not held, so the budget does not apply to them.
  InsertDataIntoStorage("message:" + std::string(2000, 'm') + "\n", queue, capture.log());
  EXPECT_EQ(capture.Count("INFO", "message:mmm"), 1);

  ASSERT_TRUE(queue.Dequeue().has_value());
  InsertDataIntoStorage(line, queue, capture.log());
  EXPECT_EQ(queue.Size(), 2u) << "room again once a line left";
  EXPECT_EQ(capture.Count("WARNING", ""), 1);
}

}  // namespace
}  // namespace datachannel
