/*
 * Starts gauge records from the template and lets later values replace earlier ones.
 */
#include "internal/cm/metrics/gauge/gauge.h"

namespace gauge {

CustomMetricGauge NewCustomMetricGauge(const transactiondata::Metric& metric) {
  CustomMetricGauge record = Default_custom_metric_gauge;
  record.Metric_name = metric.Metric_name;
  record.Unit_type = metric.Unit_type;
  return record;
}

void ProcessMetric(CustomMetricGauge& record, const transactiondata::Metric& metric) {
  // back() on an empty list is undefined, hence the check.
  if (!metric.Raw.empty()) record.Gauge = metric.Raw.back();
}

}  // namespace gauge
