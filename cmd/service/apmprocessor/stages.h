// The stages that the service's pipeline runs after normalisation: the
// application-parameter sums and averages, the component and database
// metrics, the error and exception metrics, and the call-tree trace step
// (which takes the component counts of the transactions whose trace it
// keeps). The web and background metrics stage and the span-record stage
// are set apart.
//
//   PipelineHooks hooks = ServiceStages(log);
#pragma once

#include "cmd/service/apmprocessor/hooks.h"
#include "internal/apm/metrics/appparameters/appparameters.h"
#include "pkg/utillogger/logger.h"

namespace apmprocessor {

class AppParameterMetrics : public AppParameterAggregation {
 public:
  void ProcessSumMetrics(const transactiondata::SumData& sums, appparameters::SumMetrics& into) override {
    appparameters::ProcessSumMetrics(into, sums);
  }
  void ProcessAverageMetrics(const transactiondata::AverageData& averages,
                             appparameters::AverageMetrics& into) override {
    appparameters::ProcessAverageMetrics(into, averages);
  }
};

PipelineHooks ServiceStages(utillogger::Log& log);

}  // namespace apmprocessor
