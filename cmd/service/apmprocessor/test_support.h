// What the processor's tests share: records, settings and recording stages.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/service/apmprocessor/hooks.h"
#include "internal/apm/communication/response/derived.h"
#include "internal/apm/communication/response/instance_configuration.h"
#include "internal/apm/inputdata/transactiondata/apmdata.h"

namespace apmprocessor::testing {

// Goes into the records as their instance id; tests can compare it with what early_sends collects.
inline constexpr const char* kInstanceId = "instance-0123456789";

// A transaction record of the instance: web (type 1) or background, with one
// root span.
inline transactiondata::APMData Transaction(std::string name, int64_t transaction_type = 1, int64_t code = 200) {
  transactiondata::APMData record;
  record.Data = true;
  record.Application_info.Instance_id = kInstanceId;
  record.Application_info.Application_name = "Shop";
  record.Application_info.Application_type = "PHP";
  transactiondata::TransactionInfo& t = record.Transaction_info;
  t.Transaction_type = transaction_type;
  t.Request_url = std::move(name);
  t.Http_host = "srv:8080";
  t.Response_code = code;
  // Start and end lie 120 ms apart, which tests expect back as Transaction_duration.
  t.Start_time = 1700000000000;
  t.End_time = 1700000000120;
  transactiondata::SpanInfo root;
  root.Spanid = "1";
  // The span is copied into the record, so a test changes it through Span_info[0] or clears the
  // list to get a transaction without spans.
  record.Method_info.Span_info.push_back(root);
  return record;
}

// Settings with their derived members built.
inline response::ConfigInfoSnapshot Settings(response::ConfigInfo settings) {
  // Rules are given as text, such as Http_errors_ignore = "404", but the pipeline reads the
  // derived lists and maps. They have to be built here, while the settings can still be changed:
  // the snapshot returned below is const.
  response::BuildDerivedMembers(settings);
  return std::make_shared<const response::ConfigInfo>(std::move(settings));
}

// A configuration entry with `code` and `settings`.
inline response::InstanceConfiguration Configuration(response::ConfigInfo settings = {}, int64_t code = 911) {
  response::InstanceConfiguration configuration;
  configuration.Response_code = code;
  // Key-transaction settings start out empty; a test that needs them adds entries to
  // Key_transaction_config_info itself.
  configuration.Config_info = Settings(std::move(settings));
  return configuration;
}

// What the recording stages saw.
struct Recorded {
  int sum_calls = 0;
  int average_calls = 0;
  bool count_result = true;           // what the metrics stage answers
  int span_sets_per_transaction = 0;  // trace-span sets the span stage adds
  std::vector<std::string> counted;   // names the metrics stage saw
  std::vector<std::string> traced;    // names the span stage saw
  std::vector<std::string> trace_ids; // trace ids the span stage saw
  std::vector<std::string> early_sends;
};

// Stands in for the aggregation of application parameters: it keeps the names and the number of
// calls, and ignores the values.
struct RecordingParameters : AppParameterAggregation {
  explicit RecordingParameters(std::shared_ptr<Recorded> recorded) : r(std::move(recorded)) {}
  void ProcessSumMetrics(const transactiondata::SumData& sums, appparameters::SumMetrics& into) override {
    // Indexing creates an empty entry for the name, so a test can see that the parameter arrived
    // in the metrics without depending on any aggregation arithmetic.
    for (const auto& [name, values] : sums) into[name];
    ++r->sum_calls;
  }
  void ProcessAverageMetrics(const transactiondata::AverageData& averages,
                             appparameters::AverageMetrics& into) override {
    for (const auto& [name, values] : averages) into[name];
    ++r->average_calls;
  }
  std::shared_ptr<Recorded> r;
};

struct RecordingMetrics : TransactionMetricsStage {
  explicit RecordingMetrics(std::shared_ptr<Recorded> recorded) : r(std::move(recorded)) {}
  bool Process(const TransactionRecords& records, InstanceMetrics&) override {
    // The name is recorded before the answer is given, so a transaction that this stage refuses
    // still shows up in counted.
    r->counted.push_back(records.transaction.Request_url);
    // False makes the pipeline drop the transaction and skip the stages that follow.
    return r->count_result;
  }
  std::shared_ptr<Recorded> r;
};

// Takes the place of the span-record stage. Unlike TraceSpans it does not look at
// Capture_all_traces, so it records whatever transaction reaches it.
struct RecordingSpans : RecordStage {
  explicit RecordingSpans(std::shared_ptr<Recorded> recorded) : r(std::move(recorded)) {}
  void Process(const TransactionRecords& records, InstanceMetrics& metrics) override {
    r->traced.push_back(records.transaction.Request_url);
    r->trace_ids.push_back(records.transaction.Trace_id);
    for (int i = 0; i < r->span_sets_per_transaction; ++i) {
      // The index keeps the keys of one transaction apart: with two sets and trace id "t", the
      // entries are "t#0" and "t#1". Transactions with the same trace id share these entries, so
      // the map does not grow for the second one.
      metrics.Tracespan_metrics_map[std::string(records.transaction.Trace_id) + "#" + std::to_string(i)];
    }
  }
  std::shared_ptr<Recorded> r;
};

// Notes the instance id of a requested early send and sends nothing.
struct RecordingEarlySend : EarlySpanSend {
  explicit RecordingEarlySend(std::shared_ptr<Recorded> recorded) : r(std::move(recorded)) {}
  void SendAPMAllTraceOnlyForInstanceId(const std::string& instance_id) override {
    r->early_sends.push_back(instance_id);
  }
  std::shared_ptr<Recorded> r;
};

// Hooks that record into `r` (component and error stages stay no-ops).
inline PipelineHooks RecordingHooks(const std::shared_ptr<Recorded>& r) {
  // Starts from the default hooks and replaces four of them. The four stages hold the same
  // Recorded, so what they saw can be compared, for example traced against counted.
  PipelineHooks hooks;
  hooks.app_parameters = std::make_shared<RecordingParameters>(r);
  hooks.transaction_metrics = std::make_shared<RecordingMetrics>(r);
  hooks.trace_spans = std::make_shared<RecordingSpans>(r);
  hooks.early_send = std::make_shared<RecordingEarlySend>(r);
  return hooks;
}

}  // namespace apmprocessor::testing
