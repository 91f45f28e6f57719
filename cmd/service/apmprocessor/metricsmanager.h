// The first metrics stage of a transaction: its web (type 1) or background
// figures under its final name, which also decide whether the transaction is
// tracked at all (the settings' tracking intervals). An untracked
// transaction gets no component, database, error, exception or trace
// processing.
//
//   PipelineHooks hooks;
//   hooks.transaction_metrics = std::make_shared<TransactionMetrics>(log);
//
// ProcessInstanceMetrics logs "Processing Metricsdata" at DEBUG on entry.
// A tracking interval of 0 throws transactiondata::FailedRecord and leaves
// the name's web or background record as it was (absent for a new name).
#pragma once

#include "cmd/service/apmprocessor/hooks.h"
#include "internal/apm/metrics/apdex/apdex.h"
#include "internal/apm/metrics/bckgrnd/bckgrnd.h"
#include "pkg/utillogger/logger.h"

namespace apmprocessor {

// One transaction's input to the web figures, under `settings`' apdex
// threshold and tracking interval.
apdex::ApdexData InitApdexData(const response::ConfigInfo& settings, const transactiondata::TransactionInfo& transaction,
                               const transactiondata::MethodInfo& method);
// One transaction's input to the background figures.
bckgrnd::BckgrndData InitBckgrndData(const response::ConfigInfo& settings,
                                     const transactiondata::TransactionInfo& transaction,
                                     const transactiondata::MethodInfo& method);

// Adds the transaction to the web or background record of its name (made
// with its initial values when new). False when the tracking interval
// skipped it.
bool ProcessInstanceMetrics(const TransactionRecords& records, InstanceMetrics& metrics, utillogger::Log& log);

class TransactionMetrics : public TransactionMetricsStage {
 public:
  explicit TransactionMetrics(utillogger::Log& log) : log_(log) {}
  bool Process(const TransactionRecords& records, InstanceMetrics& metrics) override {
    return ProcessInstanceMetrics(records, metrics, log_);
  }

 private:
  utillogger::Log& log_;
};

}  // namespace apmprocessor
