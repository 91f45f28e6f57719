#include "internal/cm/metrics/histogram/histogram.h"

#include <algorithm>
#include <cmath>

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
  // The values at five ascending positions of the sorted order. Selecting
  // each in the part above the previous one gives the values a full sort
  // would put there, in linear time.
  const std::size_t positions[] = {1, PercentilePosition(0.5, n), PercentilePosition(0.95, n),
                                   PercentilePosition(0.99, n), n};
  double* const results[] = {&record.Percentile_0, &record.Percentile_50, &record.Percentile_95,
                             &record.Percentile_99, &record.Percentile_100};
  auto unsorted = values.begin();
  for (int i = 0; i < 5; ++i) {
    const auto nth = values.begin() + static_cast<std::ptrdiff_t>(positions[i] - 1);
    if (nth >= unsorted) {
      std::nth_element(unsorted, nth, values.end(), Before);
      unsorted = nth + 1;
    }
    *results[i] = *nth;
  }
  return true;
}

}  // namespace histogram
