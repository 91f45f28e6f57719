#include "pkg/utillogger/timestamp.h"

#include <gtest/gtest.h>

#include <vector>

namespace utillogger {
namespace {

std::tm MakeTm(int year, int month, int day, int weekday, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_wday = weekday;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(TimestampTest, AsctimeLayout) {
  struct Case {
    std::tm time;
    std::string want;
  };
  const std::vector<Case> cases = {
      {MakeTm(2026, 3, 7, 6, 9, 5, 1), "Sat Mar  7 09:05:01 2026"},
      {MakeTm(2023, 12, 25, 1, 23, 59, 59), "Mon Dec 25 23:59:59 2023"},
      {MakeTm(2024, 1, 1, 1, 0, 0, 0), "Mon Jan  1 00:00:00 2024"},
      {MakeTm(1999, 6, 30, 3, 12, 30, 9), "Wed Jun 30 12:30:09 1999"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendTimestamp(out, c.time);
    EXPECT_EQ(out, c.want);
  }
}

TEST(TimestampTest, CacheMatchesDirectConversionAcrossSeconds) {
  TimestampCache cache;
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1772874301));
  const std::vector<std::chrono::system_clock::time_point> times = {
      base, base + std::chrono::milliseconds(999), base + std::chrono::seconds(1),
      base, base + std::chrono::hours(30)};
  for (const auto& time : times) {
    std::string want;
    AppendTimestamp(want, LocalTime(std::chrono::system_clock::to_time_t(
                              std::chrono::floor<std::chrono::seconds>(time))));
    std::string got = "x";
    cache.Append(got, time);
    EXPECT_EQ(got, "x" + want);
  }
}

}  // namespace
}  // namespace utillogger
