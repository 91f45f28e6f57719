#include "internal/cm/metrics/histogram/histogram.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "internal/cm/metrics/count/count.h"

namespace histogram {

CustomMetricHistogram NewCustomMetricHistogram(const transactiondata::Metric& metric) {
  CustomMetricHistogram record = Default_custom_metric_histogram;
  record.Metric_name = metric.Metric_name;
  record.Unit_type = metric.Unit_type;
  return record;
}

void ProcessMetric(CustomMetricHistogram& record, const transactiondata::Metric& metric) {
  record.Sum += count::SumOf(metric.Raw);
  record.Count += static_cast<int64_t>(metric.Raw.size());
  record.Raw.insert(record.Raw.end(), metric.Raw.begin(), metric.Raw.end());
}

std::size_t PercentilePosition(double q, std::size_t n) {
  const double position = std::round(q * static_cast<double>(n));  // halves away from zero
  if (position < 1) return 1;
  if (position > static_cast<double>(n)) return n;
  return static_cast<std::size_t>(position);
}

bool Finalise(CustomMetricHistogram& record) {
  std::vector<double>& values = record.Raw;
  const std::size_t n = values.size();
  if (n == 0) return false;
  // NaN sorts first: gather them in front, then order the numbers by `<`.
  const auto numbers = std::partition(values.begin(), values.end(), [](double v) { return v != v; });
  const auto at = [&](std::size_t position) { return values.begin() + static_cast<std::ptrdiff_t>(position - 1); };
  // The middle percentiles in ascending order, each selected in the part
  // above the previous one: the values a full sort would put there, in
  // linear time.
  const std::size_t positions[] = {PercentilePosition(0.5, n), PercentilePosition(0.95, n),
                                    PercentilePosition(0.99, n)};
  double* const results[] = {&record.Percentile_50, &record.Percentile_95, &record.Percentile_99};
  auto unsorted = numbers;
  for (int i = 0; i < 3; ++i) {
    const auto nth = at(positions[i]);
    if (nth >= unsorted) {
      std::nth_element(unsorted, nth, values.end(), std::less<double>());
      unsorted = nth + 1;
    }
    *results[i] = *nth;
  }
  // The smallest lies at or below the median's place, the largest at or
  // above the 99th percentile's.
  const auto median = at(positions[0]);
  record.Percentile_0 = numbers == values.begin() ? *std::min_element(numbers, median + 1) : values.front();
  const auto top = std::max(at(positions[2]), numbers);
  record.Percentile_100 = top != values.end() ? *std::max_element(top, values.end()) : values.back();
  return true;
}

}  // namespace histogram
