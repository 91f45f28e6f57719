// The envelope of one data-port payload and its APM transaction record.
//
//   utilerror::Result<DataPayload> payload = DecodeDataPayload(json_text);
//   if (payload.ok() && payload->APM_data.Data) { ... }
//
// Decoding matches keys without regard to letter case, ignores unknown keys,
// leaves absent members at their zero values, and refuses the whole payload
// when any value has the wrong JSON kind.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/apm/inputdata/transactiondata/applicationinfo.h"
#include "internal/apm/inputdata/transactiondata/appparameters.h"
#include "internal/cm/inputdata/transactiondata/custommetricsdata.h"
#include "internal/apm/inputdata/transactiondata/methodinfo.h"
#include "internal/apm/inputdata/transactiondata/transactioninfo.h"
#include "pkg/utilerror/error.h"
#include "pkg/utiljson/json.h"

namespace transactiondata {

// Kind of APM record that is processed as a transaction.
inline constexpr int64_t kTransactionRecordType = 0;

struct APMData {
  bool Data = false;  // false: the member carries no record
  int64_t Type = 0;
  ApplicationInfo Application_info;
  TransactionInfo Transaction_info;
  MethodInfo Method_info;
  AppParameters App_parameters;
  utiljson::Any NVM;  // kept, not interpreted

  static constexpr auto JsonFields() {
    using T = APMData;
    return utiljson::Fields(utiljson::Field("data", &T::Data),
                            utiljson::Field("type", &T::Type),
                            utiljson::Field("application_info", &T::Application_info),
                            utiljson::Field("transaction_info", &T::Transaction_info),
                            utiljson::Field("method_info", &T::Method_info),
                            utiljson::Field("app_parameters", &T::App_parameters),
                            utiljson::Field("nvm", &T::NVM));
  }
};

struct DataPayload {
  CustomMetricsData Custom_metrics_data;
  APMData APM_data;

  static constexpr auto JsonFields() {
    using T = DataPayload;
    return utiljson::Fields(utiljson::Field("datalake", &T::Custom_metrics_data),
                            utiljson::Field("apm", &T::APM_data));
  }
};

// Decodes one payload object into a fresh record. With options.memory_limit
// decoding stops with utiljson::kMemoryLimitError as soon as the estimate of
// the memory the record holds would pass it; options.memory_used receives the
// estimate (the heap bytes beyond the DataPayload object itself).
utilerror::Result<DataPayload> DecodeDataPayload(std::string_view json, const utiljson::DecodeOptions& options = {});

}  // namespace transactiondata
