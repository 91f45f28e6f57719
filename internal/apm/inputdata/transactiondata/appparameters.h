// Application parameters recorded by one transaction: values per parameter
// name, aggregated as running totals (sum) or as total, minimum, maximum and
// count (average).
#pragma once

#include <string>

#include "pkg/utiljson/json.h"

namespace transactiondata {

using SumData = utiljson::Map<std::string, utiljson::List<double>>;
using AverageData = utiljson::Map<std::string, utiljson::List<double>>;

struct AppParameters {
  SumData Sum;
  AverageData Average;

  static constexpr auto JsonFields() {
    using T = AppParameters;
    return utiljson::Fields(utiljson::Field("sum", &T::Sum), utiljson::Field("average", &T::Average));
  }
};

}  // namespace transactiondata
