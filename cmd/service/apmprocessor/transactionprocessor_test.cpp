/*
 * Runs whole transactions through a TransactionProcessor whose metrics, span and parameter stages
 * only record what reaches them. The tests then look at the record, the metrics, the recorded
 * names and the log to see which steps ran and in what order. Many of them depend on that order:
 * they check what a dropped or failed transaction leaves behind, or which form of the name a rule
 * is matched against. The fixture's log, metrics and recordings add up within a test, so expected
 * counts cover all the records processed so far.
 */
#include "cmd/service/apmprocessor/transactionprocessor.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cmd/service/apmprocessor/test_support.h"
#include "pkg/utiltest/capture_log.h"

namespace apmprocessor {
namespace {

using testing::Configuration;
using testing::Recorded;
using testing::Transaction;
using transactiondata::APMData;

// Holds one processor with the metrics and recordings it works on. Process answers whether a
// record got through without FailedRecord, so a dropped transaction also counts as true; a test
// tells a drop from the log or the metrics.
class PipelineTest : public ::testing::Test {
 protected:
  // Processes `record` under `configuration`; false when it failed.
  bool Process(APMData& record, const response::InstanceConfiguration& configuration) {
    // Only FailedRecord is turned into false. Another exception escapes and fails the test.
    try {
      processor_.ProcessTransaction(metrics_, record, configuration);
      return true;
    } catch (const transactiondata::FailedRecord&) {
      return false;
    }
  }
  // The short form runs with background tracking on and no other rule set.
  bool Process(APMData& record) { return Process(record, Configuration(enabled_background_)); }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    // The comma operator flushes the log first and then yields the lines, so pending lines are not
    // missed.
    for (const auto& line : (log_.Flush(), log_.Lines())) out.push_back("[" + line.level + "] " + line.message);
    return out;
  }
  bool Named(const std::string& name) { return metrics_.Transaction_name_list->Exists(name); }

  // Tracking is off by default, and type 0 transactions would be dropped without this.
  static response::ConfigInfo BackgroundOn() {
    response::ConfigInfo settings;
    settings.Bgtransaction_tracking_enabled = true;
    return settings;
  }

  // The order of these members matters: the processor is built from the log and the recorder, so
  // both must be declared before it, and they are destroyed after it.
  utiltest::CaptureLog log_;
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  TransactionProcessor processor_{log_.log(), transactiondata::InitialiseRegularExpressions(log_.log()),
                                  testing::RecordingHooks(recorded_)};
  InstanceMetrics metrics_;
  const response::ConfigInfo enabled_background_ = BackgroundOn();
};

TEST_F(PipelineTest, LogsEveryStepWithTheNameOfThatStep) {
  response::ConfigInfo settings = BackgroundOn();
  settings.Transaction_prefix_grouping = "/shop=/store";
  APMData record = Transaction("/shop/cart/7", 1, 500);
  ASSERT_TRUE(Process(record, Configuration(settings)));
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "[INFO] Processing transaction [/shop/cart/7]",
                            "[DEBUG] Processing Appparameters",
                            "[DEBUG] Processed Appparameters",
                            "[INFO] Grouping Transaction due to match with transaction.prefix.grouping configuration [/shop]",
                            "[INFO] Grouped transaction to [/store/cart/7]",
                            "[DEBUG] Transaction [/store/cart/*] marked as error transaction",
                            "[DEBUG] Processing Transactioninfo",
                            "[DEBUG] Processed Transactioninfo",
                            "[DEBUG] Processing Methodinfo",
                            "[DEBUG] Processed Methodinfo",
                            "[INFO] Transaction [transaction/http/store/cart/*] processed",
                        }));
  EXPECT_TRUE(Named("transaction/http/store/cart/*"));
  EXPECT_EQ(recorded_->counted, (std::vector<std::string>{"transaction/http/store/cart/*"}));
  // The span stage sees the same final name as the metrics stage.
  EXPECT_EQ(recorded_->traced, recorded_->counted);
  EXPECT_EQ(record.Transaction_info.Exact_url, "srv:8080/shop/cart/7");  // from the name as received
  // The end time minus the start time that Transaction() sets.
  EXPECT_EQ(record.Transaction_info.Transaction_duration, 120);
}

TEST_F(PipelineTest, FinalNames) {
  struct Case {
    std::string name;
    int64_t type;
    std::string grouping;  // transaction.grouping
    std::string prefixes;  // transaction.prefix.grouping
    std::string final_name;
  };
  // A path segment with a digit is masked up to its extension: "v2" and "42" become "*",
  // "report_2021.pdf" becomes "*.pdf", while "app.min.js" has no digit and stays. In "v1.2" both
  // sides of the dot hold digits, which gives "*.*". The grouping rule replaces the whole of
  // "/api/users/42", so no number is left to mask. Types 0 and 2 get the "bckgrnd" prefix, type 1
  // gets "http".
  const Case cases[] = {
      // Number masking.
      {"/api/v2/users/42", 1, "", "", "transaction/http/api/*/users/*"},
      {"/static/app.min.js", 1, "", "", "transaction/http/static/app.min.js"},
      {"/files/report_2021.pdf", 1, "", "", "transaction/http/files/*.pdf"},
      {"/a/b-1c!$/d", 1, "", "", "transaction/http/a/*/d"},
      {"v1.2", 1, "", "", "transaction/http/*.*"},
      // Grouping before masking, then the prefix.
      {"/api/users/42", 1, "^/api/.*=grouped", "", "transaction/http/grouped"},
      {"/shop/cart/7", 1, "", "/shop=/store", "transaction/http/store/cart/*"},
      {"/old/page", 1, "", "/old=", "transaction/http/page"},
      {"/orders/17", 1, "", "", "transaction/http/orders/*"},
      // Kind prefixes, with or without a leading slash.
      {"checkout", 1, "", "", "transaction/http/checkout"},
      {"cleanup", 0, "", "", "transaction/bckgrnd/cleanup"},
      {"/cleanup", 2, "", "", "transaction/bckgrnd/cleanup"},
  };
  // The log is not cleared between cases, and "cleanup" and "/cleanup" end in the same final name.
  // The second of them therefore has to find two "processed" lines, not one.
  std::map<std::string, int> processed;  // final name -> transactions so far
  for (const Case& c : cases) {
    response::ConfigInfo settings = BackgroundOn();
    settings.Transaction_grouping = c.grouping;
    settings.Transaction_prefix_grouping = c.prefixes;
    APMData record = Transaction(c.name, c.type);
    ASSERT_TRUE(Process(record, Configuration(settings))) << c.name;
    EXPECT_EQ(record.Transaction_info.Request_url, c.final_name) << c.name;
    EXPECT_TRUE(Named(c.final_name)) << c.name;
    EXPECT_EQ(log_.Count("INFO", "Transaction [" + c.final_name + "] processed"), ++processed[c.final_name]) << c.name;
  }
}

TEST_F(PipelineTest, ExactUrls) {
  struct Case {
    int64_t type;
    std::string host;
    std::string name;
    std::string url;
  };
  // The host is given in all the cases but shows up for type 1 only. A leading slash in the name
  // is not doubled, and a missing one is added.
  const Case cases[] = {
      {1, "srv:8080", "orders/17", "srv:8080/orders/17"},
      {1, "srv:8080", "/orders/17", "srv:8080/orders/17"},
      {0, "srv:8080", "nightly-job", "/nightly-job"},
      {2, "srv:8080", "/nightly-job", "/nightly-job"},
  };
  for (const Case& c : cases) {
    transactiondata::TransactionInfo t;
    t.Transaction_type = c.type;
    t.Http_host = c.host;
    t.Request_url = c.name;
    EXPECT_EQ(GetExactURL(t), c.url) << c.name;
  }
  // A default record has no name, and an exact URL cannot be made from the host alone.
  transactiondata::TransactionInfo unnamed;
  EXPECT_THROW(GetExactURL(unnamed), transactiondata::FailedRecord);
}

TEST_F(PipelineTest, ErrorFlag) {
  struct Case {
    int64_t code;
    int first_span_ie;  // -1: no spans
    bool error;
  };
  // The pairs around the limit show that 400 is not an error and 401 is. A status of 200 becomes
  // an error through the first span, and a 500 needs no span at all.
  const Case cases[] = {
      {400, 0, false}, {401, 0, true}, {200, 1, true}, {500, -1, true}, {200, -1, false}, {400, -1, false},
  };
  for (const Case& c : cases) {
    APMData record = Transaction("/checkout", 1, c.code);
    // The negative value removes the root span that Transaction() adds; otherwise its error mark
    // is set.
    if (c.first_span_ie < 0) {
      record.Method_info.Span_info.clear();
    } else {
      record.Method_info.Span_info[0].Iserror = c.first_span_ie;
    }
    ASSERT_TRUE(Process(record)) << c.code;  // a spanless transaction is processed, not abandoned
    EXPECT_EQ(record.Transaction_info.Error_transaction, c.error) << c.code << " " << c.first_span_ie;
  }
}

// A drop by status comes late in the pipeline. Parameters and the RUM key are already taken by
// then, while the name and the metrics stage are not reached.
TEST_F(PipelineTest, IgnoredStatusIsDroppedAfterParametersAndRumKey) {
  response::ConfigInfo settings = BackgroundOn();
  settings.Http_errors_ignore = "404";
  APMData record = Transaction("/missing", 1, 404);
  record.App_parameters.Sum["orders"] = {1.0};
  record.Transaction_info.Request_headers[std::string(kRumAppkeyHeader)] = "rum-key-1";
  ASSERT_TRUE(Process(record, Configuration(settings)));
  EXPECT_EQ(log_.Count("INFO", "Dropping transaction because [404] status code is set to be ignored"), 1);
  EXPECT_EQ(recorded_->sum_calls, 1);
  EXPECT_EQ(recorded_->average_calls, 0);  // an empty map is not handed on
  // The recording stage creates an empty entry for the name, which is enough to show that the
  // parameter was handed on.
  EXPECT_EQ(metrics_.Appparametersum_metrics.count("orders"), 1u);
  EXPECT_TRUE(metrics_.Rum_appkey_list->Exists("rum-key-1"));
  // The name is listed only after the drops by settings.
  EXPECT_TRUE(metrics_.Transaction_name_list->Empty());
  EXPECT_TRUE(recorded_->counted.empty());
}

TEST_F(PipelineTest, BackgroundTrackingOffDropsTypeZeroOnly) {
  APMData type0 = Transaction("ImportOrders", 0);
  // The drop is not a failure, so Process still answers true.
  ASSERT_TRUE(Process(type0, Configuration()));  // the collector's default: tracking off
  EXPECT_EQ(log_.Count("INFO", "Dropping transaction because background transaction tracking is disabled"), 1);
  EXPECT_TRUE(metrics_.Transaction_name_list->Empty());

  // Type 2 runs under the same default settings and gets through, although its final name has the
  // background prefix as well.
  APMData type2 = Transaction("ImportOrders", 2);
  ASSERT_TRUE(Process(type2, Configuration()));
  EXPECT_TRUE(Named("transaction/bckgrnd/ImportOrders"));
  // Still the one line from the type 0 record: type 2 added none.
  EXPECT_EQ(log_.Count("INFO", "Dropping transaction because background"), 1);
}

TEST_F(PipelineTest, SkipRulesSeeTheNameAsReceived) {
  response::ConfigInfo settings = BackgroundOn();
  settings.Transaction_skip_patterns = "^/health/7$";
  settings.Transaction_prefix_grouping = "/health=/ok";
  APMData record = Transaction("/health/7");
  record.App_parameters.Average["load"] = {0.5};
  ASSERT_TRUE(Process(record, Configuration(settings)));
  EXPECT_EQ(log_.Count("INFO", "Dropping Transaction due to match with transaction.skip.patterns configuration [^/health/7$]"), 1);
  EXPECT_EQ(log_.Count("INFO", "Dropped [/health/7] transaction"), 1);
  // The drop ends processing before the grouping rule is tried, although that rule would match
  // too.
  EXPECT_EQ(log_.Count("INFO", "Grouping"), 0);
  EXPECT_EQ(recorded_->average_calls, 1);  // taken before the drop
  EXPECT_TRUE(metrics_.Transaction_name_list->Empty());
}

TEST_F(PipelineTest, KeyTransactionSettingsAreLookedUpByTheMaskedName) {
  response::InstanceConfiguration configuration = Configuration(BackgroundOn());
  response::ConfigInfo key = BackgroundOn();
  key.Http_errors_ignore = "404";
  configuration.Key_transaction_config_info["orders/*"] = testing::Settings(key);

  APMData key_transaction = Transaction("/orders/17", 1, 404);
  ASSERT_TRUE(Process(key_transaction, configuration));
  EXPECT_EQ(log_.Count("INFO", "Dropping transaction because [404] status code is set to be ignored"), 1);

  // The same status under a name without key settings: the instance's own settings do not ignore
  // 404, so this transaction is kept.
  APMData other = Transaction("/carts/17", 1, 404);
  ASSERT_TRUE(Process(other, configuration));
  EXPECT_TRUE(Named("transaction/http/carts/*"));
  // The key transaction was dropped before its name could be listed.
  EXPECT_FALSE(Named("transaction/http/orders/*"));
}

// The steps build on each other, since the metrics are kept from one to the next. They show that a
// key is reported once, even across a send.
TEST_F(PipelineTest, RumKeysAreReportedOncePerRecord) {
  struct Step {
    utiljson::Any header;  // null: no header
    std::string record_key;
    bool take_collected_before;  // a send cycle takes what was collected first
    std::vector<std::string> new_keys;  // Rum_appkey_list afterwards
  };
  // The header of 42 is not a string and the record's own key is empty, so nothing is reported.
  // "rum-a" in the fifth step is new to the emptied Rum_appkey_list, but Integrated_appkey_list
  // still knows it from the first step.
  const Step steps[] = {
      {"rum-a", "", false, {"rum-a"}},
      {"rum-a", "", false, {"rum-a"}},      // seen: not added again
      {42, "", true, {}},                   // a number is no key
      {nullptr, "rum-b", false, {"rum-b"}},  // the record's own key
      {"rum-a", "", true, {}},              // reported before the send: not again
      {nullptr, "", false, {}},
  };
  int n = 0;
  for (const Step& s : steps) {
    // Empties Rum_appkey_list as a send does; the return value, what was collected, is not needed
    // here.
    if (s.take_collected_before) (void)metrics_.TakeCollected();
    APMData record = Transaction("/page");
    if (!s.header.IsNull()) record.Transaction_info.Request_headers[std::string(kRumAppkeyHeader)] = s.header;
    record.Transaction_info.Rum_appkey = s.record_key;
    ASSERT_TRUE(Process(record));
    std::vector<std::string> keys = metrics_.Rum_appkey_list->Snapshot();
    EXPECT_EQ(keys, s.new_keys) << "step " << n++;
  }
  // Just "rum-a" and "rum-b" were accepted over the six steps, and taking the collected data did
  // not remove them.
  EXPECT_EQ(metrics_.Integrated_appkey_list->Size(), 2u);
}

// Both records end in FailedRecord, but at different points, and what was done up to that point is
// not undone.
TEST_F(PipelineTest, FailedRecordsKeepWhatEarlierStepsDid) {
  // An empty name: no exact URL.
  APMData unnamed = Transaction("");
  unnamed.App_parameters.Sum["orders"] = {2.0};
  unnamed.Transaction_info.Rum_appkey = "rum-x";
  EXPECT_FALSE(Process(unnamed));
  // Parameters and the RUM key come before the exact URL, which is the first step to reject an
  // empty name.
  EXPECT_EQ(recorded_->sum_calls, 1);
  EXPECT_TRUE(metrics_.Rum_appkey_list->Exists("rum-x"));

  // A whole name cut off by an empty prefix group: no name to prefix.
  response::ConfigInfo settings = BackgroundOn();
  // The rule replaces "/old" with nothing. The name was not empty when the exact URL was made, so
  // the record fails only after grouping, which is why the log has a line with empty brackets.
  settings.Transaction_prefix_grouping = "/old=";
  APMData old = Transaction("/old");
  EXPECT_FALSE(Process(old, Configuration(settings)));
  EXPECT_EQ(log_.Count("INFO", "Grouped transaction to []"), 1);
  // The failure comes before the name is listed and before the metrics stage is called.
  EXPECT_TRUE(metrics_.Transaction_name_list->Empty());
  EXPECT_TRUE(recorded_->counted.empty());
}

TEST_F(PipelineTest, SkippedByTheMetricsStageKeepsItsName) {
  // Makes the metrics stage refuse the transaction.
  recorded_->count_result = false;
  APMData record = Transaction("/checkout");
  ASSERT_TRUE(Process(record));
  EXPECT_EQ(log_.Count("INFO", "Transaction [transaction/http/checkout] dropped"), 1);
  EXPECT_EQ(log_.Count("INFO", "Transaction [transaction/http/checkout] processed"), 0);
  // The name is listed before the metrics stage is asked, so the refusal does not take it back.
  EXPECT_TRUE(Named("transaction/http/checkout"));
  // The refusal ends processing, and the span stage is not called.
  EXPECT_TRUE(recorded_->traced.empty());
}

}  // namespace
}  // namespace apmprocessor
