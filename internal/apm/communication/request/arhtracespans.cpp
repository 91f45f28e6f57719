#include "internal/apm/communication/request/arhtracespans.h"

#include <algorithm>
#include <utility>

#include "pkg/utiljson/writer.h"

namespace request {

namespace {

using tracespans::SpanMetrics;

// A generous guess at the bytes a record takes: its keys, figures and
// texts, about 64 bytes per map entry of a root span. Room reserved and not
// written is never touched, so it takes address space, not memory.
std::size_t Room(const SpanMetrics& span) {
  const tracespans::SpanTransaction& common = *span.Transaction;
  std::size_t room = 640 + common.Instrumentation_name.size() + common.Instrumentation_version.size() +
                     common.Instance_id.size() + common.Service_name.size() + common.Service_type.size() +
                     common.Trace_id.size() + common.Origin_name.size() + common.Url.size();
  room += span.Span_id.size() + span.Parent_id.size() + span.Type.size() + span.Name.size() +
          span.Function_name.size() + span.Host->size() + span.Database_name->size() +
          span.Db_statement->size() + span.Stack_trace->size();
  for (const transactiondata::EInfo& e : *span.Exceptions) room += 8 + e.Exception_class.size() + e.Message.size();
  if (const tracespans::SpanRoot* root = span.Root.get()) {
    room += 256 + root->Span_kind.size() + root->Http_method.size() + root->Thread_name.size() + root->User.size() +
            96 * (root->Http.size() + root->Request_params.size() + root->Custom_params.size());
  }
  return room + room / 4;  // escapes
}

}  // namespace

TraceSpansBodies::TraceSpansBodies(const TraceMap& traces, std::size_t chunk_records)
    : traces_(traces), chunk_(std::max<std::size_t>(1, chunk_records)), trace_(traces.begin()) {
  for (const auto& [id, trace] : traces_) records_ += trace.Spans.size();
}

std::optional<utilerror::Result<std::string>> TraceSpansBodies::Next() {
  while (trace_ != traces_.end() && span_ == trace_->second.Spans.size()) {
    ++trace_;
    span_ = 0;
  }
  if (trace_ == traces_.end()) return std::nullopt;

  // The records of this body, as (trace, first, end) runs; measured first so
  // that the body is allocated once.
  struct Run {
    const std::vector<SpanMetrics>* spans;
    std::size_t first;
    std::size_t end;
  };
  std::vector<Run> runs;
  std::size_t room = 2;
  std::size_t left = chunk_;
  for (; trace_ != traces_.end() && left > 0; ++trace_, span_ = 0) {
    const std::vector<SpanMetrics>& spans = trace_->second.Spans;
    const std::size_t end = std::min(spans.size(), span_ + left);
    if (end == span_) continue;
    runs.push_back({&spans, span_, end});
    for (std::size_t i = span_; i < end; ++i) room += Room(spans[i]);
    left -= end - span_;
    if (end < spans.size()) {  // the next body goes on in this trace
      span_ = end;
      break;
    }
  }

  std::string body;
  body.reserve(room);
  utiljson::Writer w(body);
  w.BeginList();
  tracespans::SpanRecordWriter records;
  for (const Run& run : runs) {
    for (std::size_t i = run.first; i < run.end; ++i) records.Write(w, (*run.spans)[i]);
  }
  w.EndList();
  if (w.error()) return utilerror::Result<std::string>(w.error());
  return utilerror::Result<std::string>(std::move(body));
}

utilerror::Result<TraceSpansBodies> FormArhTraceSpansJson(const instancemetrics::InstanceMetrics& snapshot,
                                                          std::size_t chunk_records) {
  TraceSpansBodies bodies(snapshot.Tracespan_metrics_map, chunk_records);
  if (bodies.Records() == 0) return utilerror::Error(std::string(kNoAllTraceDataError));
  return bodies;
}

}  // namespace request
