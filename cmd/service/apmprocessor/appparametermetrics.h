// The application parameters of a transaction into the instance's sums and
// averages: the pipeline's application-parameter stage.
//
//   hooks.app_parameters = std::make_shared<AppParameterMetrics>();
#pragma once

#include "cmd/service/apmprocessor/hooks.h"
#include "internal/apm/metrics/appparameters/appparameters.h"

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

}  // namespace apmprocessor
