/*
 * Starts count records from the template and adds metrics to them; creation takes no values, so
 * the first metric needs ProcessMetric too.
 */
#include "internal/cm/metrics/count/count.h"

namespace count {

CustomMetricCount NewCustomMetricCount(const transactiondata::Metric& metric) {
  CustomMetricCount record = Default_custom_metric_count;
  record.Metric_name = metric.Metric_name;
  record.Unit_type = metric.Unit_type;
  return record;
}

double SumOf(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return sum;
}

void ProcessMetric(CustomMetricCount& record, const transactiondata::Metric& metric) {
  // Summed apart first: Sum + (a + b) can round differently from (Sum + a) + b.
  record.Sum += SumOf(metric.Raw);
  record.Count += static_cast<int64_t>(metric.Raw.size());
}

}  // namespace count
