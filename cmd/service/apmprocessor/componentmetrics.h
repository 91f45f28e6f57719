// The second metrics stage of a tracked transaction: its spans into the
// component and database records of its name (made with their initial
// values when new), whatever the settings' capture.all.traces.
//
//   auto components = std::make_shared<ComponentMetrics>();
//   hooks.component_metrics = components;
//   hooks.trace_trees = std::make_shared<TraceTrees>(log, components);
//
// The transaction's component counts (which components succeeded and failed
// how often) are not stored here: the trace step of the same transaction
// takes them with TakeComponentCount and stores them under the trace id only
// when it keeps the trace, so the record holds counts for kept traces only,
// not for every transaction of the interval.
#pragma once

#include <optional>
#include <string>

#include "cmd/service/apmprocessor/hooks.h"
#include "internal/apm/metrics/component/component.h"
#include "internal/apm/metrics/database/database.h"

namespace apmprocessor {

component::SpanComponentData InitSpanComponentData(const transactiondata::SpanInfo& span);
// The transaction's trace id and one entry per span, in span order.
component::ComponentData InitComponentData(const transactiondata::TransactionInfo& transaction,
                                           const transactiondata::MethodInfo& method);

database::SpanDatabaseData InitSpanDatabaseData(const transactiondata::SpanInfo& span);
// One entry per span, in span order.
database::DatabaseData InitDatabaseData(const transactiondata::MethodInfo& method);

class ComponentMetrics : public RecordStage {
 public:
  void Process(const TransactionRecords& records, InstanceMetrics& metrics) override;

  // The counts of the transaction processed last when it had this trace id;
  // given once.
  std::optional<component::ComponentCount> TakeComponentCount(const std::string& trace_id);

 private:
  std::string trace_id_;
  std::optional<component::ComponentCount> count_;
};

}  // namespace apmprocessor
