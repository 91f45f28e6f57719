// The trace step of a tracked transaction. Unless the settings capture all
// traces (the span-record stage takes the transaction then), it runs the
// call-tree selection on the record of the transaction's name (made empty
// when new, and stored whether or not a trace was kept), with the trace-id
// sets of the name's exception and error records. A kept trace gets the
// transaction's component counts under its trace id; counts of a trace
// pushed out of the slow slot go with it.
//
// Logs "Processing Tracedata" and "Processed Tracedata" at DEBUG; a selected
// transaction whose spans do not form a tree keeps no trace, with WARNING
// "Trace of transaction [%s] not kept [%v]" (DEBUG when it has no spans).
//
// A kept trace takes the transaction record's parameter and header maps:
// with call trees in use no later stage reads them.
//
// The span-record stage (TraceSpans) is the other branch: with capture of
// all traces in force it turns every span of the transaction into a span
// record, and stores the records under the trace id when there is at least
// one, replacing a list stored earlier under that id. It takes the span
// texts and the transaction's maps: it is the last stage. Without capture of
// all traces it does nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/service/apmprocessor/componentmetrics.h"
#include "cmd/service/apmprocessor/hooks.h"
#include "pkg/utillogger/logger.h"

namespace apmprocessor {

// `components` may be null: no component counts are stored then.
void ProcessInstanceTrace(const TransactionRecords& records, InstanceMetrics& metrics, utillogger::Log& log,
                          ComponentMetrics* components);

// The span records of a transaction captured with all traces.
void ProcessInstanceTraceSpans(const TransactionRecords& records, InstanceMetrics& metrics,
                               std::string_view product_info, std::string_view service_version);

// What span records say of the service: its edition word (read at each
// transaction, as the configuration may change it) and version.
struct SpanRecordIdentity {
  std::function<std::string()> product_info;  // empty: ""
  std::string service_version;
};

class TraceSpans : public RecordStage {
 public:
  explicit TraceSpans(SpanRecordIdentity identity) : identity_(std::move(identity)) {}
  void Process(const TransactionRecords& records, InstanceMetrics& metrics) override;

 private:
  const SpanRecordIdentity identity_;
};

class TraceTrees : public RecordStage {
 public:
  TraceTrees(utillogger::Log& log, std::shared_ptr<ComponentMetrics> components)
      : log_(log), components_(std::move(components)) {}
  void Process(const TransactionRecords& records, InstanceMetrics& metrics) override {
    ProcessInstanceTrace(records, metrics, log_, components_.get());
  }

 private:
  utillogger::Log& log_;
  const std::shared_ptr<ComponentMetrics> components_;
};

}  // namespace apmprocessor
