#include "internal/cm/metrics/rate/rate.h"

#include <algorithm>

#include "internal/cm/metrics/count/count.h"

namespace rate {

CustomMetricRate NewCustomMetricRate(const transactiondata::Metric& metric) {
  CustomMetricRate record = Default_custom_metric_rate;
  record.Metric_name = metric.Metric_name;
  record.Unit_type = metric.Unit_type;
  return record;
}

void ProcessMetric(CustomMetricRate& record, const transactiondata::Metric& metric) {
  record.Sum += count::SumOf(metric.Raw);
  record.Count += static_cast<int64_t>(metric.Raw.size());
  record.Starttime = std::min(record.Starttime, metric.Timestamp);
  record.Endtime = std::max(record.Endtime, metric.Timestamp);
}

void Finalise(CustomMetricRate& record) {
  record.Flush_interval = static_cast<double>(record.Endtime) - static_cast<double>(record.Starttime);
  if (record.Flush_interval == 0) record.Flush_interval = 1;
  record.Rate = record.Sum / (record.Flush_interval / kRateIntervalDivisor);
}

}  // namespace rate
