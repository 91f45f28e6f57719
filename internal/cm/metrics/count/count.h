// CustomMetricCount: the sum and number of a count metric's values within one
// interval, per name and tag set.
//
//   CustomMetricCount record = NewCustomMetricCount(metric);  // from the template
//   ProcessMetric(record, metric);                            // Sum += 1+2+3, Count += 3
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/cm/inputdata/transactiondata/custommetricsdata.h"
#include "pkg/utiljson/json.h"

namespace count {

struct CustomMetricCount {
  std::string Metric_name;
  std::string Metric_type;
  std::string Unit;       // the base unit, set when the record is sent
  std::string Unit_type;  // not written
  double Sum = 0;
  int64_t Count = 0;

  static constexpr auto JsonFields() {
    using T = CustomMetricCount;
    return utiljson::Fields(utiljson::Field("name", &T::Metric_name), utiljson::Field("type", &T::Metric_type),
                            utiljson::Field("unit", &T::Unit, utiljson::kOmitEmpty), utiljson::Field("sum", &T::Sum),
                            utiljson::Field("count", &T::Count));
  }
};

// The template a new record starts from: everything empty but the kind.
inline const CustomMetricCount Default_custom_metric_count = [] {
  CustomMetricCount record;
  record.Metric_type = "count";
  return record;
}();

// The template with the metric's name and unit type.
CustomMetricCount NewCustomMetricCount(const transactiondata::Metric& metric);

// The values summed from 0, that sum added to Sum; Count grows by their number.
void ProcessMetric(CustomMetricCount& record, const transactiondata::Metric& metric);

// The sum of the values, added from 0 in order.
double SumOf(const std::vector<double>& values);

}  // namespace count
