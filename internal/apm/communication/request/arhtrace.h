// The body of the "/arh/trace" request: a positional JSON array
// [previous send time, time of forming, entries] with one entry
// [summary, call tree] per kept trace of one instance's snapshot. Names come
// in ascending byte order; per name its error and exception traces in
// arrival order, then its slow trace. The summary is an object (keys in
// ascending byte order) with the transaction's figures and, by trace id, the
// name's exception list ("loginfo"), error stack trace ("err_st") and
// component counts ("int_components", "ext_components").
//
//   utilerror::Result<std::string> body = FormArhTraceJson(now_ms, snapshot);
//   if (!body.ok()) ...   // kNoTraceDataError: nothing to send this interval
//
// Forming reads only the snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/apm/outputdata/instancemetrics/instancemetrics.h"
#include "pkg/utilerror/error.h"

namespace request {

inline constexpr std::string_view kNoTraceDataError = "no trace data available for this instance";

utilerror::Result<std::string> FormArhTraceJson(int64_t now_ms, const instancemetrics::InstanceMetrics& snapshot);

}  // namespace request
