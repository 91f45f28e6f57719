// CustomMetricGauge: the last value a gauge metric received within one
// interval, per name and tag set. A metric without values leaves it as it was.
#pragma once

#include <string>

#include "internal/cm/inputdata/transactiondata/custommetricsdata.h"
#include "pkg/utiljson/json.h"

namespace gauge {

struct CustomMetricGauge {
  std::string Metric_name;
  std::string Metric_type;
  std::string Unit;       // the base unit, set when the record is sent
  std::string Unit_type;  // not written
  double Gauge = 0;

  static constexpr auto JsonFields() {
    using T = CustomMetricGauge;
    return utiljson::Fields(utiljson::Field("name", &T::Metric_name), utiljson::Field("type", &T::Metric_type),
                            utiljson::Field("unit", &T::Unit, utiljson::kOmitEmpty),
                            utiljson::Field("value", &T::Gauge));
  }
};

inline const CustomMetricGauge Default_custom_metric_gauge = [] {
  CustomMetricGauge record;
  record.Metric_type = "gauge";
  return record;
}();

CustomMetricGauge NewCustomMetricGauge(const transactiondata::Metric& metric);

// Gauge = the last value, when there is one.
void ProcessMetric(CustomMetricGauge& record, const transactiondata::Metric& metric);

}  // namespace gauge
