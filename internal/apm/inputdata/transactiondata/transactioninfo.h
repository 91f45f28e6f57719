// The transaction record: one finished request or background task as the
// agent reports it, plus the fields the service derives while processing it.
// Times are milliseconds since 1970-01-01 UTC, sizes are bytes.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/utiljson/json.h"
#include "pkg/utiljson/shortstring.h"

namespace transactiondata {

// Parameter name to the values recorded in one transaction.
using CustomParams = utiljson::Map<std::string, utiljson::List<utiljson::Any>>;
// Name to an arbitrary JSON value (headers, request parameters).
using AnyMap = utiljson::Map<std::string, utiljson::Any>;

struct TransactionInfo {
  // 0 or less: a complete transaction. Greater than 0: one part of an
  // asynchronous transaction; 1 marks the part carrying its identity.
  int64_t Async = 0;
  // 1: web transaction; any other value: background transaction.
  int64_t Transaction_type = 0;
  int64_t Distributedtrace_count = 0;
  int64_t Response_code = 0;
  int64_t Bytes_in = 0;
  int64_t Bytes_out = 0;
  int64_t End_time = 0;
  int64_t Thread_id = 0;
  int64_t Start_time = 0;
  int64_t Cpu_time = 0;
  int64_t Memory_usage = 0;
  std::string Http_host;
  // The transaction name; rewritten into the final name by the pipeline.
  std::string Request_url;
  std::string Request_method;
  std::string Query_string;
  utiljson::IdString Trace_id;
  utiljson::ShortString Session_id;
  utiljson::ShortString Thread_name;
  CustomParams Custom_params;
  AnyMap Request_headers;
  AnyMap Http_input_params;
  AnyMap Bckgrnd_input_params;

  // Derived while processing; never on the wire.
  std::string Synthetic_key;
  std::string Rum_appkey;
  int64_t Transaction_duration = 0;
  bool Error_transaction = false;
  std::string Exact_url;

  static constexpr auto JsonFields() {
    using T = TransactionInfo;
    return utiljson::Fields(utiljson::Field("async", &T::Async),
                            utiljson::Field("transaction_type", &T::Transaction_type),
                            utiljson::Field("dt_count", &T::Distributedtrace_count),
                            utiljson::Field("httpcode", &T::Response_code),
                            utiljson::Field("bytes_in", &T::Bytes_in),
                            utiljson::Field("bytes_out", &T::Bytes_out),
                            utiljson::Field("e_time", &T::End_time),
                            utiljson::Field("thread_id", &T::Thread_id),
                            utiljson::Field("s_time", &T::Start_time),
                            utiljson::Field("cputime", &T::Cpu_time),
                            utiljson::Field("memalloc", &T::Memory_usage),
                            utiljson::Field("http_host", &T::Http_host),
                            utiljson::Field("t_name", &T::Request_url),
                            utiljson::Field("http_method_name", &T::Request_method),
                            utiljson::Field("http_query_str", &T::Query_string),
                            utiljson::Field("trace_id", &T::Trace_id),
                            utiljson::Field("session_id", &T::Session_id),
                            utiljson::Field("thread_name", &T::Thread_name),
                            utiljson::Field("custom_params", &T::Custom_params),
                            utiljson::Field("http_headers", &T::Request_headers),
                            utiljson::Field("http_input_params", &T::Http_input_params),
                            utiljson::Field("bckgrnd_input_params", &T::Bckgrnd_input_params));
  }
};

}  // namespace transactiondata
