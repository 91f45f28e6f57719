/*
 * Checks which transactions reach the aggregated figures and which only raise the total count.
 * Tasks from one helper are fed to a record in sequence, since both the interval and the extremes
 * depend on what the record has already seen. An interval of 0 must throw and leave the record as
 * it was.
 */
#include "internal/apm/metrics/bckgrnd/bckgrnd.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "internal/apm/inputdata/transactiondata/normalise.h"

namespace bckgrnd {
namespace {

// Every task carries CPU time 2 and one "fatal" entry, so those sums show how many tasks were
// added.
BckgrndData Task(int64_t duration, bool error = false, int64_t interval = 1) {
  BckgrndData d;
  d.Error_transaction = error;
  d.Bgtransaction_tracking_request_interval = interval;
  d.Transaction_duration = duration;
  d.Cpu_time = 2;
  d.Log_metrics["fatal"] = 1;
  return d;
}

TEST(BckgrndMetricsTest, ANewRecordHoldsNoValueYet) {
  const BckgrndMetrics m;
  EXPECT_EQ(m.Transaction_count, 0);
  EXPECT_EQ(m.Minimum_responsetime, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(m.Maximum_responsetime, std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(m.Log_metrics.empty());
}

TEST(BckgrndMetricsTest, ErrorsCountApartAndLeaveTheExtremesAlone) {
  BckgrndMetrics m;
  EXPECT_TRUE(m.UpdateBckgrndMetrics(Task(300)));
  // At 9000 this error would replace the maximum of 300 if errors reached the extremes.
  EXPECT_TRUE(m.UpdateBckgrndMetrics(Task(9000, /*error=*/true)));
  EXPECT_TRUE(m.UpdateBckgrndMetrics(Task(100)));
  EXPECT_EQ(m.Total_transaction_count, 3);
  EXPECT_EQ(m.Transaction_count, 2);
  EXPECT_EQ(m.Error_transaction_count, 1);
  EXPECT_EQ(m.Total_responsetime, 400);
  EXPECT_EQ(m.Minimum_responsetime, 100);
  EXPECT_EQ(m.Maximum_responsetime, 300);
  EXPECT_EQ(m.Error_responsetime, 9000);
  EXPECT_EQ(m.Total_cputime, 4);  // CPU time of non-error transactions only
  EXPECT_EQ(m.Log_metrics, (LogCounts{{"fatal", 3}}));
}

TEST(BckgrndMetricsTest, TheTrackingIntervalPicksEveryNthTransactionOfTheName) {
  // The remainder is 0 for the same numbers whatever the interval's sign, so 3 and -3 both pick
  // transactions 0, 3 and 6.
  for (int64_t interval : {int64_t{3}, int64_t{-3}}) {
    SCOPED_TRACE(interval);
    BckgrndMetrics m;
    std::vector<bool> tracked;
    for (int i = 0; i < 7; ++i) tracked.push_back(m.UpdateBckgrndMetrics(Task(10, false, interval)));
    EXPECT_EQ(tracked, (std::vector<bool>{true, false, false, true, false, false, true}));
    EXPECT_EQ(m.Total_transaction_count, 7);
    EXPECT_EQ(m.Transaction_count, 3);
    // Skipped tasks add no log counts: seven tasks ran, but three were tracked.
    EXPECT_EQ(m.Log_metrics["fatal"], 3);
  }
}

TEST(BckgrndMetricsTest, AnIntervalOfZeroFailsTheRecordWithoutChangingIt) {
  BckgrndMetrics m;
  EXPECT_THROW(m.UpdateBckgrndMetrics(Task(10, false, 0)), transactiondata::FailedRecord);
  EXPECT_EQ(m.Total_transaction_count, 0);
  EXPECT_TRUE(m.Log_metrics.empty());
}

}  // namespace
}  // namespace bckgrnd
