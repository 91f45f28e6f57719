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
#pragma once

#include <memory>

#include "cmd/service/apmprocessor/componentmetrics.h"
#include "cmd/service/apmprocessor/hooks.h"
#include "pkg/utillogger/logger.h"

namespace apmprocessor {

// `components` may be null: no component counts are stored then.
void ProcessInstanceTrace(const TransactionRecords& records, InstanceMetrics& metrics, utillogger::Log& log,
                          ComponentMetrics* components);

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
