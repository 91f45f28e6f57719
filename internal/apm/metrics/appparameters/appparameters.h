// Application parameters of an instance over one polling interval, per
// parameter name: aggregated as sums (SumMetrics) or as averages
// (AverageMetrics). The value records are declared empty here so the
// instance record can hold the maps; their members and the code that fills
// them come with that accumulator.
#pragma once

#include <string>
#include <unordered_map>

namespace appparameters {

struct SumMetricsValue {};
struct AverageMetricsValue {};

using SumMetrics = std::unordered_map<std::string, SumMetricsValue>;
using AverageMetrics = std::unordered_map<std::string, AverageMetricsValue>;

}  // namespace appparameters
