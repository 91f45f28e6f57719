// The application record of one transaction: which application instance
// the agent reports for.
#pragma once

#include <string>

#include "pkg/utiljson/json.h"
#include "pkg/utiljson/shortstring.h"

namespace transactiondata {

struct ApplicationInfo {
  // Collector's id of the instance; empty while the agent has none yet.
  utiljson::IdString Instance_id;
  std::string Application_name;
  // Agent type ("php", "php_windows", "python", ...).
  std::string Application_type;

  static constexpr auto JsonFields() {
    using T = ApplicationInfo;
    return utiljson::Fields(utiljson::Field("instance_id", &T::Instance_id),
                            utiljson::Field("application_name", &T::Application_name),
                            utiljson::Field("application_type", &T::Application_type));
  }
};

}  // namespace transactiondata
