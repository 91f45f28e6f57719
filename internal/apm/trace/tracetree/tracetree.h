// Call trees kept per transaction name over one polling interval: the
// slowest transaction above the trace threshold, and every transaction that
// brought a new error status code or a new exception class for the name.
//
//   tracetree::TracetreeData data = ...;               // settings, trace-id sets, records
//   tracetree::TraceOutcome outcome = tracetree::ProcessTracetreeMetrics(metrics, data);
//   if (outcome.error) log(... outcome.error ...);     // a tree that could not be built
//
// A kept trace takes the transaction record's parameter and header maps
// (moved, not copied): the trace step is the last reader of the record.
//
// Not synchronised: runs under the processing lock with the rest of the
// instance's record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apm/inputdata/transactiondata/methodinfo.h"
#include "internal/apm/inputdata/transactiondata/transactioninfo.h"
#include "pkg/utildatatype/set.h"
#include "pkg/utilerror/error.h"
#include "pkg/utiljson/json.h"

namespace tracetree {

// The deepest call tree kept, in levels of spans. Each level takes two
// levels of JSON nesting, so a body stays well within the 1000 levels that
// common JSON readers accept.
inline constexpr int kMaxTraceDepth = 400;

// The error of populateTrace for a transaction without spans.
inline constexpr std::string_view kNoSpansError = "transaction has no spans";

// What a node carries beyond its five figures; written as the node's
// extra-information object. Shared, never changed once built.
struct TraceNodeExtra {
  std::string Query;                                 // "query" when not empty
  bool Query_stacktrace = false;                     // "stacktrace": the span's stack trace
  bool Exception_stacktrace = false;                 // "exception_st": the same list
  utiljson::List<utiljson::Any> Stacktrace;          // for the two keys above
  utiljson::Map<std::string, utiljson::Any> Dtdata;  // "dtdata" when not empty
  // "ext_info" when the component host is not empty: "ip" for host type 2,
  // else "host", and always "port".
  int64_t Host_type = 0;
  std::string Host;
  int64_t Port = 0;
};

// One span of a call tree.
struct TraceNode {
  int64_t Start_time = 0;
  std::string Function;
  std::string Component;
  int64_t Duration = 0;
  int64_t Exclusive_time = 0;
  std::shared_ptr<const TraceNodeExtra> Extra;  // null: written as null
  int64_t Child_count = 0;                      // its children follow it (depth first)
};

// A call tree: its nodes depth first, each followed by its children's
// subtrees in order. Written as the root node, a list of seven elements:
// start time, function, component, duration, exclusive time, extra
// information (null when empty), child nodes (null without children).
struct TraceTree {
  std::vector<TraceNode> Nodes;
};

// Writes `tree` (null when it has no node). Iterative, whatever the depth.
void WriteTraceTree(utiljson::Writer& w, const TraceTree& tree);

// One kept trace.
struct TracetreeMetricValue {
  int64_t Response_code = 0;
  int64_t Distributedtrace_count = 0;
  int64_t Method_count = 0;
  int64_t Bytes_in = 0;
  int64_t Bytes_out = 0;
  int64_t Transaction_duration = 0;
  int64_t Thread_id = 0;
  int64_t Start_time = 0;
  int64_t Cpu_time = 0;
  int64_t Memory_usage = 0;  // KiB, truncated
  std::string Request_method;
  std::string Query_string;
  std::string Trace_id;
  std::string Exact_url;
  std::string Request_url;
  transactiondata::AnyMap Http_input_params;
  transactiondata::AnyMap Bckgrnd_input_params;
  transactiondata::AnyMap Request_headers;
  transactiondata::CustomParams Custom_params;
  TraceTree Transaction_trace;
};

// The traces of one transaction name.
struct TracetreeMetrics {
  int64_t Transaction_max_duration = 0;  // ms, among transactions that reached the threshold
  TracetreeMetricValue Transaction_trace_highresponse;  // empty Trace_id while none is kept
  std::vector<TracetreeMetricValue> Transaction_trace_list;  // new errors and exceptions, in arrival order
};

using TraceIdSet = utildatatype::Set<std::string>;

// Input of one selection. The sets may be null (the name has no record).
struct TracetreeData {
  bool Transaction_trace_enabled = false;
  bool Bgtransaction_trace_enabled = false;
  double Transaction_trace_threshold = 0;    // seconds
  double Bgtransaction_trace_threshold = 0;  // seconds
  const TraceIdSet* Exception_traceid_list = nullptr;
  const TraceIdSet* Error_traceid_list = nullptr;
  transactiondata::TransactionInfo* Transaction_info = nullptr;  // its maps move into a kept trace
  const transactiondata::MethodInfo* Method_info = nullptr;
};

struct TraceOutcome {
  bool kept = false;
  // When a slower transaction took the slow slot: the trace id that left it,
  // when no other trace of the name keeps that id.
  std::optional<std::string> displaced_trace_id;
  // Set when the transaction was selected but its tree could not be built:
  // kNoSpansError, or a tree that is not a tree (a bad index, a span reached
  // twice) or is deeper than kMaxTraceDepth. Nothing is kept then; the
  // maximum duration stays raised.
  utilerror::Error error;
};

// The selection rule: the web (type 1) or background flag and threshold; a
// new exception or error (the trace id is in one of the sets) is appended to
// the list once per trace id; otherwise a duration at or above the threshold
// (in whole milliseconds as the apdex threshold is converted)
// and above the name's maximum takes the slow slot. The maximum is raised by
// any transaction at or above the threshold, whichever way it is kept.
TraceOutcome ProcessTracetreeMetrics(TracetreeMetrics& metrics, TracetreeData& data);

// Appends the call tree of `spans` from the span at `index` to `out`,
// depth first with an explicit stack: every index is checked, each span is
// visited at most once and no deeper than kMaxTraceDepth levels. On an error
// `out` holds what was built so far, to be thrown away.
utilerror::Error populateTrace(const utiljson::List<transactiondata::SpanInfo>& spans, TraceTree& out,
                               int64_t index);

}  // namespace tracetree
