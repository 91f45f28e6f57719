// The bodies of the "/arh/trace_spans" request: the span records of one
// instance's snapshot (trace ids in the map's order, each trace's records in
// span order) cut into consecutive JSON arrays of at most `chunk_records`
// records each; the last holds the rest.
//
//   utilerror::Result<TraceSpansBodies> bodies = FormArhTraceSpansJson(snapshot);
//   if (!bodies.ok()) ...   // kNoAllTraceDataError: no span record
//   while (std::optional<utilerror::Result<std::string>> body = bodies->Next()) {
//     if (body->ok()) Post(**body);   // one body held at a time
//   }
//
// Each body is written when it is asked for, so a send holds one body, not
// all of them. The bodies read the snapshot, which must outlive them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/apm/outputdata/instancemetrics/instancemetrics.h"
#include "pkg/utilerror/error.h"

namespace request {

inline constexpr std::string_view kNoAllTraceDataError = "no all-trace data available for this instance";
// Span records per body at most.
inline constexpr std::size_t kTraceSpansChunkRecords = 35000;

class TraceSpansBodies {
 public:
  using TraceMap = instancemetrics::NameMap<tracespans::TracespanMetrics>;

  // `chunk_records` 0 counts as 1.
  TraceSpansBodies(const TraceMap& traces, std::size_t chunk_records);

  std::size_t Records() const { return records_; }
  std::size_t Count() const { return (records_ + chunk_ - 1) / chunk_; }
  // The next body, or nothing once every body was given. A body that could
  // not be written is an error; the bodies after it are still given.
  std::optional<utilerror::Result<std::string>> Next();

 private:
  const TraceMap& traces_;
  std::size_t chunk_;
  std::size_t records_ = 0;
  TraceMap::const_iterator trace_;
  std::size_t span_ = 0;  // the next record within *trace_
};

utilerror::Result<TraceSpansBodies> FormArhTraceSpansJson(const instancemetrics::InstanceMetrics& snapshot,
                                                          std::size_t chunk_records = kTraceSpansChunkRecords);

}  // namespace request
