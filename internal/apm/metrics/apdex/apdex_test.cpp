/*
 * Checks the figures ApdexMetrics gathers, by feeding it transactions built with Web and reading
 * its public counters. The tests cover the initial values, the rating and its threshold
 * conversion, the score, the tracking interval and the split between errors and successes. Order
 * matters inside a test, since a record accumulates and the interval counts from its first
 * transaction.
 */
#include "internal/apm/metrics/apdex/apdex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "internal/apm/inputdata/transactiondata/normalise.h"

namespace apdex {
namespace {

// Interval 1 tracks each transaction, so a test sees its effect at once. The error flag and the
// status code are separate arguments because the record treats them independently: setting one
// does not imply the other.
ApdexData Web(int64_t duration, double threshold = 0.5, bool error = false, int64_t code = 200) {
  ApdexData d;
  d.Response_code = code;
  d.Transaction_tracking_request_interval = 1;
  d.Error_transaction = error;
  d.Transaction_duration = duration;
  d.Apdex_threshold = threshold;
  return d;
}

TEST(ApdexMetricsTest, ANewRecordHoldsNoValueYet) {
  const ApdexMetrics m;
  EXPECT_EQ(m.Total_transaction_count, 0);
  // The extremes start at the opposite ends of the range so that the first tracked, non-error
  // value can replace both.
  EXPECT_EQ(m.Minimum_responsetime, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(m.Maximum_responsetime, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(m.Minimum_bytesin, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(m.Maximum_bytesout, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(m.Apdex_score, 0);
  EXPECT_TRUE(m.Http_code.empty());
  EXPECT_TRUE(m.Log_metrics.empty());
}

// One rating: the threshold is in seconds, the duration in milliseconds, and exactly one of the
// three counters is expected to be 1.
struct RatingCase {
  double threshold;
  int64_t duration;
  int satisfied, tolerating, frustrated;
};

TEST(ApdexMetricsTest, RatesEachDurationAgainstTheThresholdAndFourTimesIt) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // Both limits are inclusive: 0.5 s gives 500 and 2000 ms, so 500 is satisfied, 2000 is tolerated
  // and 2001 is frustrated. The second limit is four times the truncated value, 4 x 1004 = 4016. A
  // threshold of 0 leaves no room for tolerating, and NaN behaves like 0. 9.3e15 / 4 s is 2.325e18
  // ms, just over a quarter of the int64 range, so the limit of four times it becomes the maximum
  // and kMax is tolerated.
  const RatingCase cases[] = {
      {0.5, 500, 1, 0, 0},   {0.5, 501, 0, 1, 0},   {0.5, 2000, 0, 1, 0},   {0.5, 2001, 0, 0, 1},
      // 1000 x 1.005 is 1004.99..., truncated to 1004 ms.
      {1.005, 1004, 1, 0, 0}, {1.005, 1005, 0, 1, 0}, {1.005, 4016, 0, 1, 0}, {1.005, 4017, 0, 0, 1},
      {0, 0, 1, 0, 0},       {0, 1, 0, 0, 1},
      // Beyond the int64 range the threshold saturates: every duration is satisfied.
      {1e300, kMax, 1, 0, 0}, {std::numeric_limits<double>::infinity(), kMax, 1, 0, 0},
      // A threshold of a quarter of the range: four times it saturates too.
      {9.3e15 / 4, kMax, 0, 1, 0},
      {-1e300, 0, 0, 0, 1},  {std::nan(""), 0, 1, 0, 0},  {std::nan(""), 1, 0, 0, 1},
  };
  for (const RatingCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << " duration " << c.duration);
    // A new record for each case, so the counters show this rating alone.
    ApdexMetrics m;
    EXPECT_TRUE(m.UpdateApdexMetrics(Web(c.duration, c.threshold)));
    EXPECT_EQ(m.Satisfied, c.satisfied);
    EXPECT_EQ(m.Tolerating, c.tolerating);
    EXPECT_EQ(m.Frustrated, c.frustrated);
    EXPECT_EQ(m.Transaction_count, 1);
  }
}

TEST(ApdexMetricsTest, ThresholdMillisTruncatesAndSaturates) {
  EXPECT_EQ(ThresholdMillis(0.5), 500);
  EXPECT_EQ(ThresholdMillis(1.005), 1004);
  EXPECT_EQ(ThresholdMillis(0.0019), 1);
  // -1.9 ms goes to -1, toward zero, where rounding down would give -2.
  EXPECT_EQ(ThresholdMillis(-0.0019), -1);
  EXPECT_EQ(ThresholdMillis(1e300), std::numeric_limits<int64_t>::max());
  // 9.2e18 ms is still below 2^63, about 9.223e18, so it converts without saturating.
  EXPECT_EQ(ThresholdMillis(9.2e15), 9200000000000000000);
  // The product 9223372036854776000 has no exact double and rounds to 2^63, the first value that
  // must saturate.
  EXPECT_EQ(ThresholdMillis(9223372036854776.0), std::numeric_limits<int64_t>::max());  // 2^63 ms
  EXPECT_EQ(ThresholdMillis(-1e300), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ThresholdMillis(-std::numeric_limits<double>::infinity()), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ThresholdMillis(std::nan("")), 0);
}

TEST(ApdexMetricsTest, TheScoreDividesByEveryTransactionOfTheName) {
  ApdexMetrics m;
  m.UpdateApdexMetrics(Web(100, 0.5, /*error=*/true, 500));
  EXPECT_EQ(m.Apdex_score, 0);  // not computed for an error
  m.UpdateApdexMetrics(Web(100));
  EXPECT_EQ(m.Apdex_score, 0.5);  // 1 / 2
  // 1000 ms lies between 500 and 2000, so it counts as tolerating and adds half a point.
  m.UpdateApdexMetrics(Web(1000));
  EXPECT_EQ(m.Apdex_score, 0.5);  // (1 + 0.5) / 3
  m.UpdateApdexMetrics(Web(100, 0.5, /*error=*/true, 500));
  // The second error raises the total to 4 but leaves the score alone. Recomputing it here would
  // give 1.5 / 4 = 0.375.
  EXPECT_EQ(m.Apdex_score, 0.5);
  EXPECT_EQ(m.Total_transaction_count, 4);
  EXPECT_EQ(m.Transaction_count, 2);
  EXPECT_EQ(m.Error_transaction_count, 2);
  EXPECT_EQ(m.Error_responsetime, 200);
}

// The length of tracked also sets how many transactions the test sends.
struct IntervalCase {
  int64_t interval;
  std::vector<bool> tracked;  // per transaction, in order
};

TEST(ApdexMetricsTest, TheTrackingIntervalPicksEveryNthTransactionOfTheName) {
  // With interval 3 the transactions numbered 0, 3 and 6 are tracked. The sign does not matter
  // because a remainder of 0 is the same for -3. For the smallest int64 the remainder is the
  // number itself, so only transaction 0 qualifies here.
  const IntervalCase cases[] = {
      {1, {true, true, true}},
      {3, {true, false, false, true, false, false, true}},
      {-3, {true, false, false, true, false, false, true}},  // behaves like 3
      {std::numeric_limits<int64_t>::min(), {true, false, false}},
  };
  for (const IntervalCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "interval " << c.interval);
    ApdexMetrics m;
    int64_t tracked = 0;
    for (bool expected : c.tracked) {
      ApdexData d = Web(100);
      d.Transaction_tracking_request_interval = c.interval;
      d.Log_metrics["warning"] = 1;
      EXPECT_EQ(m.UpdateApdexMetrics(d), expected);
      tracked += expected ? 1 : 0;
    }
    // For interval 3 the total is 7 while only 3 are aggregated, which gives a response time sum
    // of 300.
    EXPECT_EQ(m.Total_transaction_count, static_cast<int64_t>(c.tracked.size()));
    EXPECT_EQ(m.Transaction_count, tracked);
    EXPECT_EQ(m.Total_responsetime, 100 * tracked);
    EXPECT_EQ(m.Log_metrics["warning"], tracked);  // skipped ones add no log counts
  }
}

TEST(ApdexMetricsTest, AnIntervalOfZeroFailsTheRecordWithoutChangingIt) {
  ApdexMetrics m;
  // A first valid transaction gives the record nonzero figures, so the checks after the throw can
  // tell unchanged from reset.
  m.UpdateApdexMetrics(Web(100));
  ApdexData d = Web(300);
  d.Transaction_tracking_request_interval = 0;
  EXPECT_THROW(m.UpdateApdexMetrics(d), transactiondata::FailedRecord);
  EXPECT_EQ(m.Total_transaction_count, 1);
  EXPECT_EQ(m.Total_responsetime, 100);
}

TEST(ApdexMetricsTest, CountsStatusCodesOtherThan200OfTrackedTransactions) {
  ApdexMetrics m;
  m.UpdateApdexMetrics(Web(10, 0.5, false, 200));
  // Code 0 is counted like any other code that is not 200.
  m.UpdateApdexMetrics(Web(10, 0.5, false, 0));
  // Errors count here too, because the status code is recorded before the error branch is chosen.
  m.UpdateApdexMetrics(Web(10, 0.5, true, 500));
  m.UpdateApdexMetrics(Web(10, 0.5, true, 500));
  EXPECT_EQ(m.Http_code, (CodeCounts{{0, 1}, {500, 2}}));
}

TEST(ApdexMetricsTest, ExtremesAndBytesComeFromNonErrorTransactionsOnly) {
  ApdexMetrics m;
  ApdexData first = Web(300);
  first.Bytes_in = 0;
  first.Bytes_out = 40;
  first.Cpu_time = 7;
  first.Log_metrics = {{"warning", 2}, {"IOError", 1}};
  m.UpdateApdexMetrics(first);
  ApdexData second = Web(100);
  second.Bytes_in = 25;
  second.Bytes_out = 10;
  second.Cpu_time = 3;
  second.Log_metrics = {{"warning", 1}};
  m.UpdateApdexMetrics(second);
  // Its duration, bytes in and CPU time are all larger than the others, so any leak into the
  // shared figures would show in the sums or maximums below.
  ApdexData error = Web(5000, 0.5, true, 503);
  error.Bytes_in = 900;
  error.Cpu_time = 100;
  error.Log_metrics = {{"fatal", 1}};
  m.UpdateApdexMetrics(error);

  EXPECT_EQ(m.Total_responsetime, 400);
  EXPECT_EQ(m.Minimum_responsetime, 100);
  EXPECT_EQ(m.Maximum_responsetime, 300);
  // bytes in 0 lowers the minimum without being counted.
  EXPECT_EQ(m.Total_bytesin_count, 1);
  EXPECT_EQ(m.Total_bytesin, 25);
  EXPECT_EQ(m.Minimum_bytesin, 0);
  EXPECT_EQ(m.Maximum_bytesin, 25);
  EXPECT_EQ(m.Total_bytesout_count, 2);
  EXPECT_EQ(m.Total_bytesout, 50);
  // The error has Bytes_out at its default of 0, which would pull this minimum down to 0 if errors
  // were included.
  EXPECT_EQ(m.Minimum_bytesout, 10);
  EXPECT_EQ(m.Maximum_bytesout, 40);
  // 7 + 3, without the 100 of the error.
  EXPECT_EQ(m.Total_cputime, 10);
  EXPECT_EQ(m.Error_responsetime, 5000);
  // Log counts are the exception: the error's "fatal" is included, and "warning" is 2 + 1.
  EXPECT_EQ(m.Log_metrics, (LogCounts{{"warning", 3}, {"IOError", 1}, {"fatal", 1}}));
}

}  // namespace
}  // namespace apdex
