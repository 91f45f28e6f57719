/*
 * Folds one transaction's parameter lists into the records kept per name. Each list is first
 * reduced to local figures, then merged with the stored record, which operator[] creates on first
 * use.
 */
#include "internal/apm/metrics/appparameters/appparameters.h"

#include <algorithm>

namespace appparameters {

void ProcessSumMetrics(SumMetrics& metrics, const transactiondata::SumData& sums) {
  for (const auto& [name, values] : sums) {
    double total = 0;
    for (double v : values) total += v;
    SumMetricsValue& stored = metrics[name];
    stored.Total = total + stored.Total;
  }
}

void ProcessAverageMetrics(AverageMetrics& metrics, const transactiondata::AverageData& averages) {
  for (const auto& [name, values] : averages) {
    double total = 0;
    // The values 3, 1, 2 give 6, 1 and 3 here; an empty list leaves the starting values, which
    // change nothing in the merge below.
    double minimum = kNoMinimum;
    double maximum = 0;
    for (double v : values) {
      total += v;
      if (v < minimum) minimum = v;
      if (v > maximum) maximum = v;
    }
    AverageMetricsValue& stored = metrics[name];
    stored.Total = total + stored.Total;
    stored.Minimum = std::min(minimum, stored.Minimum);
    stored.Maximum = std::max(maximum, stored.Maximum);
    stored.Count = static_cast<int64_t>(values.size()) + stored.Count;
  }
}

}  // namespace appparameters
