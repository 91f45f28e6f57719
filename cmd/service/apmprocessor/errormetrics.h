// The third metrics stage of a tracked transaction: its exceptions and its
// error sample into the exception and error records of its name (made with
// their initial values when new), unless the settings capture all traces,
// in which case neither record is touched. Logs "Processed Metricsdata" at
// DEBUG at its end: the metrics of the transaction are complete.
//
// The trace step of the same transaction reads the trace-id sets that these
// records keep.
#pragma once

#include "cmd/service/apmprocessor/hooks.h"
#include "internal/apm/metrics/errors/errors.h"
#include "internal/apm/metrics/exceptions/exceptions.h"
#include "pkg/utillogger/logger.h"

namespace apmprocessor {

// One exception record per "ei" entry of the span, in order, each with the
// span's stack trace.
exceptions::SpanExceptionData InitSpanExceptionData(const transactiondata::SpanInfo& span);
// The transaction's trace id and one entry per span, in span order.
exceptions::ExceptionData InitExceptionData(const transactiondata::TransactionInfo& transaction,
                                            const transactiondata::MethodInfo& method);
// The error flag, status code and trace id, and the first span's stack trace
// (taken only for an error transaction: nothing reads it otherwise).
errors::ErrorData InitErrorData(const transactiondata::TransactionInfo& transaction,
                                const transactiondata::MethodInfo& method);

class ErrorMetrics : public RecordStage {
 public:
  explicit ErrorMetrics(utillogger::Log& log) : log_(log) {}
  void Process(const TransactionRecords& records, InstanceMetrics& metrics) override;

 private:
  utillogger::Log& log_;
};

}  // namespace apmprocessor
