// The body of the "/arh/data" request: a positional JSON array
// [previous send time, time of forming, entries], where entries lists the
// web, background, component, database and application-parameter sections
// of one instance's snapshot (null when none has an entry).
//
//   utilerror::Result<std::string> body = FormArhDataJson(now_ms, snapshot);
//
// Forming reads only the snapshot; it fails when a value cannot be written
// as JSON (a total that overflowed to infinity, say).
#pragma once

#include <cstdint>
#include <string>

#include "internal/apm/outputdata/instancemetrics/instancemetrics.h"
#include "pkg/utilerror/error.h"

namespace request {

utilerror::Result<std::string> FormArhDataJson(int64_t now_ms, const instancemetrics::InstanceMetrics& snapshot);

}  // namespace request
