// CustomMetricHistogram: every value a histogram metric received within one
// interval (in arrival order), with their sum and number, per name and tag
// set; percentiles are computed when the record is sent.
//
// Percentiles of n values in ascending order, positions counted from 1: p0 the
// first, p100 the n-th, p50 / p95 / p99 the value at position R(q * n), the
// product in double and R rounding halves away from zero (R(2.5) = 3). The
// order is a strict weak order also with NaN, which comes before every number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/cm/inputdata/transactiondata/custommetricsdata.h"
#include "pkg/utiljson/json.h"

namespace histogram {

struct CustomMetricHistogram {
  std::string Metric_name;
  std::string Metric_type;
  std::string Unit;       // the base unit, set when the record is sent
  std::string Unit_type;  // not written
  double Sum = 0;
  int64_t Count = 0;
  double Percentile_0 = 0;
  double Percentile_50 = 0;
  double Percentile_95 = 0;
  double Percentile_99 = 0;
  double Percentile_100 = 0;
  std::vector<double> Raw;  // not written

  static constexpr auto JsonFields() {
    using T = CustomMetricHistogram;
    return utiljson::Fields(utiljson::Field("name", &T::Metric_name), utiljson::Field("type", &T::Metric_type),
                            utiljson::Field("unit", &T::Unit, utiljson::kOmitEmpty), utiljson::Field("sum", &T::Sum),
                            utiljson::Field("count", &T::Count), utiljson::Field("p0", &T::Percentile_0),
                            utiljson::Field("p50", &T::Percentile_50), utiljson::Field("p95", &T::Percentile_95),
                            utiljson::Field("p99", &T::Percentile_99), utiljson::Field("p100", &T::Percentile_100));
  }
};

inline const CustomMetricHistogram Default_custom_metric_histogram = [] {
  CustomMetricHistogram record;
  record.Metric_type = "histogram";
  return record;
}();

CustomMetricHistogram NewCustomMetricHistogram(const transactiondata::Metric& metric);

// Sum and Count as for a count; the values are appended to Raw.
void ProcessMetric(CustomMetricHistogram& record, const transactiondata::Metric& metric);

// Sets the five percentiles from Raw, reordering Raw. False, changing nothing,
// when Raw is empty (such a histogram is not sent).
bool Finalise(CustomMetricHistogram& record);

// The 1-based position of percentile q (0 < q <= 1) among n > 0 values.
std::size_t PercentilePosition(double q, std::size_t n);

// a before b: NaN first, then the numbers ascending.
inline bool Before(double a, double b) {
  if (a != a) return b == b;
  return b == b && a < b;
}

}  // namespace histogram
