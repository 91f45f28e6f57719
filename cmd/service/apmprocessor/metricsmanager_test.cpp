/*
 * Tests the first metrics stage twice over: directly through ProcessInstanceMetrics, and inside
 * the whole pipeline with the service's hooks. The fixture supplies settings, a log and an
 * instance record that a test's calls share, so repeated calls show how the tracking intervals
 * act. The web interval is 2 and the background interval 1, which makes it visible which of the
 * two was applied.
 */
#include "cmd/service/apmprocessor/metricsmanager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/service/apmprocessor/intake.h"
#include "cmd/service/apmprocessor/test_support.h"
#include "cmd/service/apmprocessor/transactionprocessor.h"
#include "pkg/utiltest/capture_log.h"

namespace apmprocessor {
namespace {

using testing::Configuration;
using testing::Transaction;
using transactiondata::APMData;

class MetricsStageTest : public ::testing::Test {
 protected:
  MetricsStageTest() {
    settings_.Apdex_threshold = 0.2;
    settings_.Transaction_tracking_request_interval = 2;
    settings_.Bgtransaction_tracking_request_interval = 1;
    settings_.Bgtransaction_tracking_enabled = true;
  }
  // A transaction of `type` as the pipeline hands it over: final name, duration, error flag.
  APMData Record(int64_t type, int64_t duration = 300, int64_t code = 200) {
    APMData record = Transaction("/cart", type, code);
    record.Transaction_info.Transaction_duration = duration;
    record.Transaction_info.Bytes_in = 11;
    record.Transaction_info.Cpu_time = 4;
    record.Method_info.Log_metrics["warning"] = 2;
    return record;
  }
  bool Process(APMData& record) {
    // The struct holds references into `record` and settings_, so a change to settings_ between
    // two calls takes effect on the next one.
    const TransactionRecords records{settings_, record.Application_info, record.Transaction_info,
                                     record.Method_info};
    return ProcessInstanceMetrics(records, metrics_, log_.log());
  }

  response::ConfigInfo settings_;
  utiltest::CaptureLog log_;
  InstanceMetrics metrics_;
};

TEST_F(MetricsStageTest, AWebTransactionFillsTheApdexRecordOfItsName) {
  APMData record = Record(1, 300, 404);
  ASSERT_TRUE(Process(record));
  ASSERT_EQ(metrics_.Apdex_metrics_map.count("/cart"), 1u);
  EXPECT_TRUE(metrics_.Bckgrnd_metrics_map.empty());
  const apdex::ApdexMetrics& m = metrics_.Apdex_metrics_map["/cart"];
  // Under the Apdex standard, tolerating runs from the threshold to four times it, here from 200
  // to 800 ms.
  EXPECT_EQ(m.Tolerating, 1);  // 300 ms against 200 ms
  EXPECT_EQ(m.Total_responsetime, 300);
  EXPECT_EQ(m.Total_bytesin, 11);
  EXPECT_EQ(m.Total_cputime, 4);
  EXPECT_EQ(m.Http_code, (apdex::CodeCounts{{404, 1}}));
  EXPECT_EQ(m.Log_metrics, (apdex::LogCounts{{"warning", 2}}));
  log_.Flush();
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0].level, "DEBUG");
  EXPECT_EQ(log_.Lines()[0].message, "Processing Metricsdata");
}

TEST_F(MetricsStageTest, OtherTypesFillTheBackgroundRecordUnderTheirOwnInterval) {
  for (int64_t type : {int64_t{0}, int64_t{2}}) {
    SCOPED_TRACE(type);
    // Both types use the name "/cart", so without a fresh record the second round would add to the
    // figures of the first.
    metrics_ = InstanceMetrics();
    APMData record = Record(type);
    record.Transaction_info.Error_transaction = true;
    EXPECT_TRUE(Process(record));
    EXPECT_TRUE(Process(record));  // interval 1, while web transactions use 2
    EXPECT_TRUE(metrics_.Apdex_metrics_map.empty());
    const bckgrnd::BckgrndMetrics& m = metrics_.Bckgrnd_metrics_map["/cart"];
    EXPECT_EQ(m.Error_transaction_count, 2);
    // Two error transactions of 300 ms each make 600, and two warnings from each make the 4 below.
    EXPECT_EQ(m.Error_responsetime, 600);
    EXPECT_EQ(m.Log_metrics, (bckgrnd::LogCounts{{"warning", 4}}));
  }
}

TEST_F(MetricsStageTest, ASkippedTransactionStillCountsInTheStoredTotal) {
  APMData record = Record(1);
  EXPECT_TRUE(Process(record));
  // With an interval of 2 the first transaction is tracked and the second skipped, which gives a
  // stored total of 2 but a tracked count of 1.
  EXPECT_FALSE(Process(record));
  EXPECT_EQ(metrics_.Apdex_metrics_map["/cart"].Total_transaction_count, 2);
  EXPECT_EQ(metrics_.Apdex_metrics_map["/cart"].Transaction_count, 1);
}

TEST_F(MetricsStageTest, AnIntervalOfZeroLeavesTheRecordAsItWas) {
  for (int64_t type : {int64_t{1}, int64_t{0}}) {
    SCOPED_TRACE(type);
    metrics_ = InstanceMetrics();
    // Both intervals are set to zero so that each type meets a zero in its own setting.
    settings_.Transaction_tracking_request_interval = 0;
    settings_.Bgtransaction_tracking_request_interval = 0;
    APMData record = Record(type);
    EXPECT_THROW(Process(record), transactiondata::FailedRecord);
    EXPECT_TRUE(metrics_.Apdex_metrics_map.empty());  // a new name gets no record
    EXPECT_TRUE(metrics_.Bckgrnd_metrics_map.empty());

    settings_.Transaction_tracking_request_interval = 1;
    settings_.Bgtransaction_tracking_request_interval = 1;
    // An interval of 1 tracks the transaction and creates the record that the next failure must
    // leave alone.
    ASSERT_TRUE(Process(record));
    settings_.Transaction_tracking_request_interval = 0;
    settings_.Bgtransaction_tracking_request_interval = 0;
    EXPECT_THROW(Process(record), transactiondata::FailedRecord);
    const int64_t total = type == 1 ? metrics_.Apdex_metrics_map["/cart"].Total_transaction_count
                                    : metrics_.Bckgrnd_metrics_map["/cart"].Total_transaction_count;
    // Only the successful call is counted: the failing one throws without raising the total or
    // removing the existing record.
    EXPECT_EQ(total, 1);
  }
}

// The service's hooks in the whole pipeline: a skipped transaction is
// reported dropped, a failed one keeps its name in the name list.
TEST(ServicePipelineHooksTest, TheMetricsStageDecidesWhetherTheTransactionGoesOn) {
  utiltest::CaptureLog log;
  TransactionProcessor processor(log.log(), transactiondata::InitialiseRegularExpressions(log.log()),
                                 ServicePipelineHooks(log.log()));
  response::ConfigInfo settings;
  settings.Apdex_threshold = 0.5;
  settings.Transaction_tracking_request_interval = 2;
  InstanceMetrics metrics;
  for (int i = 0; i < 2; ++i) {
    // Built anew in each round, since the pipeline takes the record as changeable and its last
    // stage may move from it.
    APMData record = Transaction("/cart");
    processor.ProcessTransaction(metrics, record, Configuration(settings));
  }
  ASSERT_EQ(metrics.Apdex_metrics_map.size(), 1u);
  // The pipeline settles the final name, so the test reads it from the map instead of assuming
  // "/cart".
  const std::string name = metrics.Apdex_metrics_map.begin()->first;
  EXPECT_EQ(metrics.Apdex_metrics_map[name].Total_transaction_count, 2);
  // Both transactions are in the total, but only the tracked first one was rated.
  EXPECT_EQ(metrics.Apdex_metrics_map[name].Satisfied, 1);
  EXPECT_TRUE(log.WaitFor("INFO", "Transaction [" + name + "] dropped"));

  settings.Transaction_tracking_request_interval = 0;
  // A separate instance record keeps the "/cart" entries out of the checks on the failed
  // transaction.
  InstanceMetrics failed;
  APMData record = Transaction("/pay");
  EXPECT_THROW(processor.ProcessTransaction(failed, record, Configuration(settings)), transactiondata::FailedRecord);
  // The name was listed before the metrics stage threw, and that earlier step is not undone, while
  // the new apdex record is.
  EXPECT_EQ(failed.Transaction_name_list->Size(), 1u);
  EXPECT_TRUE(failed.Apdex_metrics_map.empty());
}

}  // namespace
}  // namespace apmprocessor
