// CustomMetricRate: the sum and number of a rate metric's values within one
// interval and the earliest and latest time stamp they came with, per name and
// tag set; the rate is computed when the record is sent.
//
// Rate = Sum / (Flush_interval / 100), Flush_interval = double(Endtime) -
// double(Starttime), or 1 when that is 0: with millisecond time stamps, the
// sum per tenth of a second. A single time stamp therefore gives Sum * 100.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "internal/cm/inputdata/transactiondata/custommetricsdata.h"
#include "pkg/utiljson/json.h"

namespace rate {

// The rate's divisor of the flush interval.
inline constexpr double kRateIntervalDivisor = 100;

struct CustomMetricRate {
  std::string Metric_name;
  std::string Metric_type;
  std::string Unit;       // the base unit, set when the record is sent
  std::string Unit_type;  // not written
  int64_t Starttime = 0;  // not written
  int64_t Endtime = 0;    // not written
  double Rate = 0;
  double Sum = 0;  // not written
  int64_t Count = 0;
  double Flush_interval = 0;  // not written

  static constexpr auto JsonFields() {
    using T = CustomMetricRate;
    return utiljson::Fields(utiljson::Field("name", &T::Metric_name), utiljson::Field("type", &T::Metric_type),
                            utiljson::Field("unit", &T::Unit, utiljson::kOmitEmpty),
                            utiljson::Field("value", &T::Rate), utiljson::Field("count", &T::Count));
  }
};

inline const CustomMetricRate Default_custom_metric_rate = [] {
  CustomMetricRate record;
  record.Metric_type = "rate";
  record.Starttime = std::numeric_limits<int64_t>::max();
  record.Endtime = std::numeric_limits<int64_t>::min();
  return record;
}();

CustomMetricRate NewCustomMetricRate(const transactiondata::Metric& metric);

// Sum and Count as for a count; the metric's time stamp widens the window,
// also when it has no values.
void ProcessMetric(CustomMetricRate& record, const transactiondata::Metric& metric);

// Sets Flush_interval and Rate.
void Finalise(CustomMetricRate& record);

}  // namespace rate
