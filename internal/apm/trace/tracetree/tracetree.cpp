/*
 * Decides whether a finished transaction is worth a full call tree, builds that tree from the span
 * records, and writes it as nested JSON lists. ProcessTracetreeMetrics makes the choice,
 * populateTrace flattens the spans into a depth-first node vector, and only then does ValueOf move
 * the record's maps into the kept value. WriteTraceTree needs nothing but that vector, because the
 * child count of each node is enough to restore the nesting. The maximum duration in the metrics
 * carries over from one transaction to the next and decides which one counts as slow.
 */
#include "internal/apm/trace/tracetree/tracetree.h"

#include <utility>

#include "internal/apm/metrics/apdex/apdex.h"
#include "pkg/utilformat/format.h"

namespace tracetree {

namespace {

using transactiondata::SpanInfo;

// The extra information of a span, or null when it would be empty.
std::shared_ptr<const TraceNodeExtra> ExtraOf(const SpanInfo& span) {
  const bool query = !span.Query->empty();
  const bool stacktrace = !span.Stacktrace->empty();
  const bool query_stacktrace = query && stacktrace;
  // A stack trace is worth keeping only beside a query or exception information, so a span with
  // nothing but a stack trace gets no extra object.
  const bool exception_stacktrace = !span.Einfo->empty() && stacktrace;
  const bool dtdata = !span.Distributedtracing->empty();
  const bool ext_info = !span.Componentinfohost->empty();
  if (!query && !exception_stacktrace && !dtdata && !ext_info) return nullptr;
  auto extra = std::make_shared<TraceNodeExtra>();
  if (query) extra->Query = *span.Query;
  extra->Query_stacktrace = query_stacktrace;
  extra->Exception_stacktrace = exception_stacktrace;
  // One copy of the list serves both flags; WriteExtra writes it under each key whose flag is set,
  // so it can appear twice in the output.
  if (query_stacktrace || exception_stacktrace) extra->Stacktrace = *span.Stacktrace;
  if (dtdata) extra->Dtdata = *span.Distributedtracing;
  if (ext_info) {
    extra->Host_type = span.Hosttype;
    extra->Host = *span.Componentinfohost;
    extra->Port = span.Componentinfoport;
  }
  return extra;
}

// Child_count comes from the span's index list before any of those indexes is checked. It matches
// the nodes that follow only once populateTrace has finished without an error.
void AppendNode(const SpanInfo& span, TraceTree& out) {
  TraceNode& node = out.Nodes.emplace_back();
  node.Start_time = span.Starttime;
  node.Function = span.Function;
  node.Component = span.Component;
  node.Duration = span.Duration;
  node.Exclusive_time = span.Exclusivetime;
  node.Extra = ExtraOf(span);
  node.Child_count = static_cast<int64_t>(span.Childrenindex->size());
}

// Keys in ascending byte order, as every map is written.
void WriteExtra(utiljson::Writer& w, const TraceNodeExtra& extra) {
  w.BeginObject();
  if (!extra.Dtdata.empty()) w.Key("dtdata").Value(extra.Dtdata);
  if (extra.Exception_stacktrace) w.Key("exception_st").Value(extra.Stacktrace);
  // An empty host stands for the whole missing object, so a host with port 0 is still written with
  // its port.
  if (!extra.Host.empty()) {
    w.Key("ext_info").BeginObject();
    w.Key(extra.Host_type == 2 ? "ip" : "host").String(extra.Host);
    w.Key("port").Int(extra.Port);
    w.EndObject();
  }
  if (!extra.Query.empty()) w.Key("query").String(extra.Query);
  if (extra.Query_stacktrace) w.Key("stacktrace").Value(extra.Stacktrace);
  w.EndObject();
}

bool IsMember(const TraceIdSet* set, const std::string& trace_id) {
  return set != nullptr && set->Exists(trace_id);
}

bool Listed(const std::vector<TracetreeMetricValue>& list, const std::string& trace_id) {
  for (const TracetreeMetricValue& value : list) {
    if (value.Trace_id == trace_id) return true;
  }
  return false;
}

// Scalars and strings are copied, but the four maps are moved out of the transaction. It must
// therefore run only when the trace is sure to be kept, after the tree has been built.
TracetreeMetricValue ValueOf(transactiondata::TransactionInfo& transaction, const transactiondata::MethodInfo& method) {
  TracetreeMetricValue value;
  value.Response_code = transaction.Response_code;
  value.Distributedtrace_count = transaction.Distributedtrace_count;
  value.Method_count = method.Method_count;
  value.Bytes_in = transaction.Bytes_in;
  value.Bytes_out = transaction.Bytes_out;
  value.Transaction_duration = transaction.Transaction_duration;
  value.Thread_id = transaction.Thread_id;
  value.Start_time = transaction.Start_time;
  value.Cpu_time = transaction.Cpu_time;
  value.Memory_usage = transaction.Memory_usage / 1024;  // truncated toward zero
  value.Request_method = transaction.Request_method;
  value.Query_string = transaction.Query_string;
  // Must stay a copy: ProcessTracetreeMetrics holds a reference to this string and still compares
  // it with the slow slot afterwards.
  value.Trace_id = transaction.Trace_id;
  value.Exact_url = transaction.Exact_url;
  value.Request_url = transaction.Request_url;
  value.Http_input_params = std::move(transaction.Http_input_params);
  value.Bckgrnd_input_params = std::move(transaction.Bckgrnd_input_params);
  value.Request_headers = std::move(transaction.Request_headers);
  value.Custom_params = std::move(transaction.Custom_params);
  return value;
}

}  // namespace

void WriteTraceTree(utiljson::Writer& w, const TraceTree& tree) {
  if (tree.Nodes.empty()) {
    w.Null();
    return;
  }
  // With child counts 2, 1, 0, 0 the stack goes to 2, then 2 1. The third node is a leaf and ends
  // the second, leaving 1, and the fourth ends the root.
  std::vector<int64_t> open;  // children still to be written, per open node
  for (const TraceNode& node : tree.Nodes) {
    w.BeginList().Int(node.Start_time).String(node.Function).String(node.Component);
    w.Int(node.Duration).Int(node.Exclusive_time);
    if (node.Extra != nullptr) {
      WriteExtra(w, *node.Extra);
    } else {
      w.Null();
    }
    if (node.Child_count > 0) {
      w.BeginList();
      open.push_back(node.Child_count);
      // The node's own list and its child list both stay open here; the loop below ends them after
      // the last descendant.
      continue;
    }
    w.Null().EndList();
    // The node is complete: close every ancestor whose last child it was.
    while (!open.empty() && --open.back() == 0) {
      open.pop_back();
      // The first call ends the ancestor's child list, the second its own seven-element list.
      w.EndList().EndList();
    }
  }
  // A tree cut short (not built by populateTrace) is still closed.
  for (; !open.empty(); open.pop_back()) w.EndList().EndList();
}

utilerror::Error populateTrace(const utiljson::List<SpanInfo>& spans, TraceTree& out, int64_t index) {
  const auto count = static_cast<int64_t>(spans.size());
  if (count == 0) return utilerror::Error(std::string(kNoSpansError));
  // Checked while still signed, since a negative index cast to size_t would become a huge
  // position.
  if (index < 0 || index >= count) {
    return utilerror::Error(utilformat::Sprintf("root span index %d out of range", index));
  }
  struct Frame {
    int64_t span;
    std::size_t next_child;
    int depth;
  };
  // Spans are marked by index as they are appended, which catches a cycle as well as a span
  // claimed by two parents.
  std::vector<bool> visited(spans.size(), false);
  std::vector<Frame> stack;
  visited[static_cast<std::size_t>(index)] = true;
  AppendNode(spans[static_cast<std::size_t>(index)], out);
  stack.push_back({index, 0, 1});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const auto& children = *spans[static_cast<std::size_t>(frame.span)].Childrenindex;
    if (frame.next_child == children.size()) {
      stack.pop_back();
      continue;
    }
    // The position advances before the push below, because push_back may reallocate the stack and
    // leave `frame` dangling.
    const int64_t child = children[frame.next_child++];
    if (child < 0 || child >= count) {
      return utilerror::Error(utilformat::Sprintf("child span index %d of span %d out of range", child, frame.span));
    }
    if (visited[static_cast<std::size_t>(child)]) {
      return utilerror::Error(utilformat::Sprintf("span %d reached twice", child));
    }
    const int depth = frame.depth + 1;
    // The root is level 1, so level 400 passes and 401 fails. The test comes before AppendNode, so
    // `out` never holds a node beyond the limit.
    if (depth > kMaxTraceDepth) {
      return utilerror::Error(utilformat::Sprintf("call tree deeper than %d levels", kMaxTraceDepth));
    }
    visited[static_cast<std::size_t>(child)] = true;
    AppendNode(spans[static_cast<std::size_t>(child)], out);
    stack.push_back({child, 0, depth});  // `frame` is not used after this
  }
  return {};
}

TraceOutcome ProcessTracetreeMetrics(TracetreeMetrics& metrics, TracetreeData& data) {
  TraceOutcome outcome;
  transactiondata::TransactionInfo& transaction = *data.Transaction_info;
  const std::string& trace_id = transaction.Trace_id;
  // Any type other than 1 takes the background flag and threshold.
  const bool web = transaction.Transaction_type == 1;
  const bool enabled = web ? data.Transaction_trace_enabled : data.Bgtransaction_trace_enabled;
  if (!enabled) return outcome;
  const bool new_exception = IsMember(data.Exception_traceid_list, trace_id);
  const bool new_error = IsMember(data.Error_traceid_list, trace_id);
  const int64_t threshold = apdex::ThresholdMillis(web ? data.Transaction_trace_threshold : data.Bgtransaction_trace_threshold);
  const int64_t duration = transaction.Transaction_duration;
  bool slow = false;
  // The maximum is shared by web and background transactions and rises before the tree is built.
  // It starts at 0, so a duration of 0 is not slow even with a threshold of 0.
  if (duration >= threshold && duration > metrics.Transaction_max_duration) {
    metrics.Transaction_max_duration = duration;
    slow = true;
  }
  const bool to_list = new_exception || new_error;
  if (!to_list && !slow) return outcome;
  // A trace id already listed is kept once, however often it comes back.
  if (to_list && Listed(metrics.Transaction_trace_list, trace_id)) return outcome;

  TraceTree tree;
  // The tree is local, so one left half built by an error is dropped without touching the slot or
  // the list.
  outcome.error = populateTrace(data.Method_info->Span_info, tree, data.Method_info->Rootspan_index);
  if (outcome.error) return outcome;
  TracetreeMetricValue value = ValueOf(transaction, *data.Method_info);
  value.Transaction_trace = std::move(tree);
  outcome.kept = true;
  if (to_list) {
    metrics.Transaction_trace_list.push_back(std::move(value));
    return outcome;
  }
  TracetreeMetricValue& slot = metrics.Transaction_trace_highresponse;
  // The old id must be read before the slot is overwritten. An empty slot, the same id coming
  // back, or an id that is also listed reports nothing.
  if (!slot.Trace_id.empty() && slot.Trace_id != trace_id && !Listed(metrics.Transaction_trace_list, slot.Trace_id)) {
    outcome.displaced_trace_id = slot.Trace_id;
  }
  slot = std::move(value);
  return outcome;
}

}  // namespace tracetree
