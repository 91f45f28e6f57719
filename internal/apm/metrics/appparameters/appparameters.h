// Application parameters of an instance over one polling interval, per
// parameter name: aggregated as sums (SumMetrics) or as averages
// (AverageMetrics, with minimum, maximum and count).
//
// Default-constructed values are the initial values of a new name: a sum of
// 0; an average with total 0, minimum at the largest double, maximum 0 (not
// the smallest double) and count 0.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

namespace appparameters {

inline constexpr double kNoMinimum = std::numeric_limits<double>::max();

struct SumMetricsValue {
  double Total = 0;
};

struct AverageMetricsValue {
  double Total = 0;
  double Minimum = kNoMinimum;
  double Maximum = 0;
  int64_t Count = 0;
};

using SumMetrics = std::unordered_map<std::string, SumMetricsValue>;
using AverageMetrics = std::unordered_map<std::string, AverageMetricsValue>;

}  // namespace appparameters
