// The stages of transaction processing that other components provide. Each
// is a small interface with a no-op implementation, and PipelineHooks holds
// the ones in use (no-ops unless given). A stage may abandon the record by
// throwing transactiondata::FailedRecord; what earlier stages did stays.
//
//   PipelineHooks hooks;                        // every stage a no-op
//   hooks.transaction_metrics = std::make_shared<ApdexStage>(...);
//
// Stages run on the processor's task with the processing lock held: they
// must not wait on the network. EarlySpanSend runs after the lock is released.
#pragma once

#include <memory>
#include <string>

#include "internal/apm/communication/response/records.h"
#include "internal/apm/inputdata/transactiondata/apmdata.h"
#include "internal/apm/outputdata/instancemetrics/instancemetrics.h"

namespace apmprocessor {

using instancemetrics::InstanceMetrics;

// One transaction as the metric and trace stages see it: the settings in
// force and the normalised records, which the last stage may move from.
struct TransactionRecords {
  const response::ConfigInfo& settings;
  transactiondata::ApplicationInfo& application;
  transactiondata::TransactionInfo& transaction;
  transactiondata::MethodInfo& method;
};

// Application parameters of a transaction into the instance's sums and averages.
class AppParameterAggregation {
 public:
  virtual ~AppParameterAggregation() = default;
  virtual void ProcessSumMetrics(const transactiondata::SumData& sums, appparameters::SumMetrics& into) = 0;
  virtual void ProcessAverageMetrics(const transactiondata::AverageData& averages,
                                     appparameters::AverageMetrics& into) = 0;
};

// The web or background figures of a transaction. False when the transaction
// is not to be counted further (the tracking interval skipped it).
class TransactionMetricsStage {
 public:
  virtual ~TransactionMetricsStage() = default;
  virtual bool Process(const TransactionRecords& records, InstanceMetrics& metrics) = 0;
};

// A stage that only adds to the instance's record (components, errors, traces).
class RecordStage {
 public:
  virtual ~RecordStage() = default;
  virtual void Process(const TransactionRecords& records, InstanceMetrics& metrics) = 0;
};

// Sends an instance's waiting trace-span sets ahead of the send cycle; takes
// the processing lock itself.
class EarlySpanSend {
 public:
  virtual ~EarlySpanSend() = default;
  virtual void SendAPMAllTraceOnlyForInstanceId(const std::string& instance_id) = 0;
};

class NoOpAppParameterAggregation : public AppParameterAggregation {
 public:
  void ProcessSumMetrics(const transactiondata::SumData&, appparameters::SumMetrics&) override {}
  void ProcessAverageMetrics(const transactiondata::AverageData&, appparameters::AverageMetrics&) override {}
};
class NoOpTransactionMetricsStage : public TransactionMetricsStage {
 public:
  bool Process(const TransactionRecords&, InstanceMetrics&) override { return true; }
};
class NoOpRecordStage : public RecordStage {
 public:
  void Process(const TransactionRecords&, InstanceMetrics&) override {}
};
class NoOpEarlySpanSend : public EarlySpanSend {
 public:
  void SendAPMAllTraceOnlyForInstanceId(const std::string&) override {}
};

struct PipelineHooks {
  // Sums and averages of the application parameters.
  std::shared_ptr<AppParameterAggregation> app_parameters = std::make_shared<NoOpAppParameterAggregation>();
  // The metrics, in this order: web or background figures, then components
  // and databases, then errors, exceptions.
  std::shared_ptr<TransactionMetricsStage> transaction_metrics = std::make_shared<NoOpTransactionMetricsStage>();
  std::shared_ptr<RecordStage> component_metrics = std::make_shared<NoOpRecordStage>();
  std::shared_ptr<RecordStage> error_metrics = std::make_shared<NoOpRecordStage>();
  // The traces: call trees, then span records.
  std::shared_ptr<RecordStage> trace_trees = std::make_shared<NoOpRecordStage>();
  std::shared_ptr<RecordStage> trace_spans = std::make_shared<NoOpRecordStage>();
  // The early send of waiting trace-span sets.
  std::shared_ptr<EarlySpanSend> early_send = std::make_shared<NoOpEarlySpanSend>();
};

}  // namespace apmprocessor
