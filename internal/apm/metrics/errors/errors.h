// ErrorMetrics: the error samples of one transaction name over one polling
// interval: one stack trace per distinct error status code. ErrorData: what
// one transaction adds.
//
// A default-constructed record is the initial value of a new name: two new
// empty sets and an empty map.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "pkg/utildatatype/set.h"
#include "pkg/utiljson/json.h"

namespace errors {

// The stack trace of the transaction's first span, as received.
struct ErrorMetricValue {
  utiljson::List<utiljson::Any> Stacktrace;
};

struct ErrorData;

struct ErrorMetrics {
  // Trace ids of the transactions whose stack trace was kept.
  std::shared_ptr<utildatatype::Set<std::string>> Trace_id_list = std::make_shared<utildatatype::Set<std::string>>();
  // Status codes already seen in error transactions of this name.
  std::shared_ptr<utildatatype::Set<int64_t>> Error_list = std::make_shared<utildatatype::Set<int64_t>>();
  // Trace id to the kept sample.
  std::unordered_map<std::string, ErrorMetricValue> Transaction_errors_map;

  // An error transaction with a status code not seen before marks the code
  // as seen and, when it has a stack trace, keeps it under its trace id.
  void UpdateErrorMetrics(const ErrorData& d);
};

// One transaction's contribution.
struct ErrorData {
  bool Error_transaction = false;
  int64_t Response_code = 0;
  std::string Trace_id;
  utiljson::List<utiljson::Any> Stacktrace;  // the first span's, else empty
};

}  // namespace errors
