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

#include "internal/apm/inputdata/transactiondata/appparameters.h"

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

// Per parameter: the transaction's values added in list order from 0, then
// the stored total added to that. A name with no values gets (or keeps) its
// entry. Totals may overflow to infinity; the request that writes them
// refuses such a value.
void ProcessSumMetrics(SumMetrics& metrics, const transactiondata::SumData& sums);

// Per parameter: the values' running total (from 0), minimum (from the
// largest double) and maximum (from 0) combined with the stored value, and
// the count of values added. A name with no values gets (or keeps) its entry.
void ProcessAverageMetrics(AverageMetrics& metrics, const transactiondata::AverageData& averages);

}  // namespace appparameters
