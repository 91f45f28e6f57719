// Custom metrics as an agent sends them: metric groups per application key,
// the "datalake" member of a data-port payload.
//
// HeldBytes estimates what a decoded record holds on the heap the way the JSON
// decoder's memory estimate counts it (list storage as a list grown 4, 8, 16,
// ... elements, map nodes, strings outside their own object), so that the
// record can be charged to a memory budget on its own when it leaves the
// payload it was decoded with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/utiljson/json.h"

namespace transactiondata {

struct Metric {
  std::string Metric_name;
  std::string Metric_type;  // "count", "gauge", "histogram" or "rate", any letter case
  std::string Unit;
  std::string Unit_type;    // "time", "size" or "count", any letter case
  int64_t Timestamp = 0;
  utiljson::List<double> Raw;
  utiljson::Map<std::string, std::string> Tags;  // absent and {} differ

  static constexpr auto JsonFields() {
    using T = Metric;
    return utiljson::Fields(utiljson::Field("metricname", &T::Metric_name),
                            utiljson::Field("metrictype", &T::Metric_type),
                            utiljson::Field("unit", &T::Unit),
                            utiljson::Field("unittype", &T::Unit_type),
                            utiljson::Field("timestamp", &T::Timestamp),
                            utiljson::Field("raw", &T::Raw),
                            utiljson::Field("tags", &T::Tags));
  }
};

struct Values {
  std::string Appkey;
  utiljson::List<Metric> Metrics;

  static constexpr auto JsonFields() {
    using T = Values;
    return utiljson::Fields(utiljson::Field("appkey", &T::Appkey), utiljson::Field("metrics", &T::Metrics));
  }
};

struct CustomMetricsData {
  bool Data = false;  // true when the member carries metrics
  utiljson::List<transactiondata::Values> Values;

  static constexpr auto JsonFields() {
    using T = CustomMetricsData;
    return utiljson::Fields(utiljson::Field("data", &T::Data), utiljson::Field("values", &T::Values));
  }
};

// Heap bytes the record holds beyond its own object.
std::size_t HeldBytes(const CustomMetricsData& data);

}  // namespace transactiondata
