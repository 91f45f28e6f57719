// ExceptionMetrics: the exception samples of one transaction name over one
// polling interval: the exception list of every transaction that raised a
// class not yet seen for the name. ExceptionData / SpanExceptionData: what
// one transaction adds.
//
// A default-constructed record is the initial value of a new name: two new
// empty sets and an empty map.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/utildatatype/set.h"
#include "pkg/utiljson/json.h"

namespace exceptions {

// One exception of a span; every exception of a span carries the span's
// stack trace, left out of the JSON when empty.
struct ExceptionInfo {
  std::string Exception_class;
  std::string Level;
  int64_t Time = 0;  // milliseconds since the Unix epoch
  std::string Message;
  utiljson::List<utiljson::Any> Stacktrace;

  static constexpr auto JsonFields() {
    using T = ExceptionInfo;
    return utiljson::Fields(utiljson::Field("err_clz", &T::Exception_class), utiljson::Field("level", &T::Level),
                            utiljson::Field("time", &T::Time), utiljson::Field("str", &T::Message),
                            utiljson::Field("st", &T::Stacktrace, utiljson::kOmitEmpty));
  }
};

// All exceptions of one kept transaction.
struct ExceptionMetricValue {
  utiljson::List<ExceptionInfo> Exceptions_list;
};

struct ExceptionData;

struct ExceptionMetrics {
  // Trace ids of the transactions whose exceptions were kept.
  std::shared_ptr<utildatatype::Set<std::string>> Trace_id_list = std::make_shared<utildatatype::Set<std::string>>();
  // Exception classes already seen for this name.
  std::shared_ptr<utildatatype::Set<std::string>> Exception_class_list =
      std::make_shared<utildatatype::Set<std::string>>();
  // Trace id to the kept exception list.
  std::unordered_map<std::string, ExceptionMetricValue> Transaction_exceptions_map;

  // A transaction that raised a class not seen before for the name keeps
  // all its exceptions (old classes too) under its trace id; every class it
  // raised counts as seen.
  void UpdateExceptionMetrics(const ExceptionData& d);
};

// The exceptions of one span.
struct SpanExceptionData {
  utiljson::List<ExceptionInfo> Exception_list;
};

// One transaction's contribution: one entry per span in span order.
struct ExceptionData {
  std::string Trace_id;
  std::vector<SpanExceptionData> Span_exception_data;
};

}  // namespace exceptions
