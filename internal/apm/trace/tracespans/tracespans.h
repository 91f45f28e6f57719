// Span records: with capture of all traces on, every span of a transaction
// becomes one flat record, and the records of a trace wait, under its trace
// id, for the next send.
//
//   tracespans::TracespanData data{product_info, service_version, &application, &transaction, &method};
//   tracespans::TracespanMetrics trace;
//   tracespans::ProcessTracespanMetrics(trace, data);
//   if (!trace.Spans.empty()) metrics.Tracespan_metrics_map.insert_or_assign(trace_id, std::move(trace));
//   ...
//   tracespans::WriteSpanMetrics(writer, trace.Spans[0]);   // one JSON object
//   tracespans::SpanRecordWriter records;                   // many, faster
//   for (const auto& span : trace.Spans) records.Write(writer, span);
//
// A record is a typed struct, not a map: what every span of a transaction
// shares (instance, service, trace, name, URL, time) is built once and
// shared, and so is what the root spans add (transaction figures, headers,
// parameters). Keys that are present only under a condition have their
// presence in the record. WriteSpanMetrics writes the keys in ascending
// byte order, as every map is written.
//
// Conversion takes the span texts, exception lists and the transaction's
// header, parameter and custom-parameter maps (moved, not copied): it is the
// last reader of the records. It is not synchronised; the caller's lock
// guards the records and the instance's store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apm/inputdata/transactiondata/applicationinfo.h"
#include "internal/apm/inputdata/transactiondata/methodinfo.h"
#include "internal/apm/inputdata/transactiondata/transactioninfo.h"
#include "pkg/utiljson/boxed.h"
#include "pkg/utiljson/json.h"

namespace tracespans {

// "span_kind" of a span that has a parent.
inline constexpr std::string_view kInternalSpanKind = "INTERNAL";
// The request header whose text is a root span's "span_kind".
inline constexpr std::string_view kUserAgentHeader = "User-Agent";

// The keys every span of one transaction carries.
struct SpanTransaction {
  std::string Instrumentation_name;     // the edition word
  std::string Instrumentation_version;  // the service version
  std::string Instance_id;
  std::string Service_name;
  std::string Service_type;
  std::string Trace_id;
  std::string Origin_name;  // the final transaction name
  std::string Url;          // the exact URL
  int64_t Collectiontime = 0;  // the transaction's start time
};

// The keys only root spans carry; the three maps are written as lists of
// {"Key":name,"Value":value} pairs when they hold an entry.
struct SpanRoot {
  std::string Span_kind;  // the "User-Agent" header text; "" when absent or not a text
  int64_t Cpu = 0;
  int64_t Bytes_in = 0;
  int64_t Bytes_out = 0;
  std::string Http_method;
  int64_t Thread_id = 0;
  std::string Thread_name;
  std::string User;  // the session id
  int64_t Http_status_code = 0;
  int64_t Txn_duration = 0;
  transactiondata::AnyMap Http;            // request headers
  transactiondata::AnyMap Request_params;  // web input parameters, else background ones
  transactiondata::CustomParams Custom_params;
};

// One span record.
struct SpanMetrics {
  std::shared_ptr<const SpanTransaction> Transaction;
  std::shared_ptr<const SpanRoot> Root;  // null: the span has a parent
  std::string Span_id;
  std::string Parent_id;
  std::string Type;  // component name
  // Database operation, blank, table when both are non-empty; otherwise the
  // function name.
  std::string Name;
  bool Has_function_name = false;  // Name was built from operation and table
  std::string Function_name;
  int64_t Start_time = 0;
  int64_t End_time = 0;
  int64_t Duration = 0;
  int64_t Exclusive_time = 0;
  bool Fault = false;
  bool Error = false;
  // "host_ip" (host type 2) or "host_name" when not empty; "host_port" when
  // the host is not empty and the port not 0.
  utiljson::Boxed<std::string> Host;
  int64_t Host_type = 0;
  int64_t Host_port = 0;
  utiljson::Boxed<std::string> Database_name;  // "database_name" when not empty
  utiljson::Boxed<std::string> Db_statement;   // "db_statement" when not empty
  utiljson::Boxed<std::string> Stack_trace;    // "stack_trace" (a list of this one text) when not empty
  // "exception_class" and "cause", each record's class and message, when
  // the span has exception records.
  utiljson::Boxed<utiljson::List<transactiondata::EInfo>> Exceptions;

  bool IsRoot() const { return Root != nullptr; }
};

// The span records of one trace, in span order.
struct TracespanMetrics {
  std::vector<SpanMetrics> Spans;
};

// The input of one conversion. The records are taken from (see above).
struct TracespanData {
  std::string_view Product_info;
  std::string_view Service_version;
  const transactiondata::ApplicationInfo* Application_info = nullptr;
  transactiondata::TransactionInfo* Transaction_info = nullptr;
  transactiondata::MethodInfo* Method_info = nullptr;
};

// Appends one record per span of the method record to metrics.Spans.
void ProcessTracespanMetrics(TracespanMetrics& metrics, TracespanData& data);

// The span's stack trace as text: one line per frame, in frame order, with
// no separator between them: "(class)(function)(file:line)\n", or
// "(function)(file:line)\n" when the class is empty; the line number
// truncated toward zero. A frame that is not a list of three texts and a
// number (elements after the fourth are ignored), or whose line number is
// outside the signed 64-bit range, is left out. "" for no frame.
std::string makeStacktraceFromData(const utiljson::List<utiljson::Any>& frames);

// One record as a JSON object, keys in ascending byte order.
void WriteSpanMetrics(utiljson::Writer& w, const SpanMetrics& span);

// Writes records one after another, as WriteSpanMetrics does; the members
// the records of one transaction share are written once for its first
// record and copied for the records after it. The records written must stay
// alive while the writer is used.
class SpanRecordWriter {
 public:
  void Write(utiljson::Writer& w, const SpanMetrics& span);

 private:
  void Prepare(const SpanTransaction& common);

  const SpanTransaction* cached_ = nullptr;  // whose members the texts below hold
  std::string collectiontime_;
  std::string instance_;  // instance id, instrumentation name and version
  std::string origin_;
  std::string service_;   // service name and type
  std::string trace_;
  std::string url_;
};

}  // namespace tracespans
