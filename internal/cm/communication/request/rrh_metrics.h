// The body of the custom-metrics request: one application key's tag groups
// with their records finalised.
//
//   {"values":[{"time_stamp":T,"tags":{...},"numeric_data":[...]}, ...]}
//
// One element per tag group, all with the same time stamp; "tags" is left out
// when the group's tag map is empty or absent; "numeric_data" lists the
// group's rates, histograms (those with values), counts and gauges, in that
// order of kinds, and is null when there is none. "values" is null for an
// application key without groups. Each record's "unit" is the base unit of
// its unit type, left out when that has none. A number that is not finite
// fails the whole body with the JSON writer's error.
//
// Finalising reorders the histograms' values and sets the records' computed
// fields: it is done on a snapshot that nobody reads afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/cm/outputdata/datalakemetrics/datalakemetrics.h"
#include "pkg/utilerror/error.h"

namespace request {

inline constexpr std::string_view kRrhMetricsPath = "/rrh/datalake/v1/metrics";

// "time" gives "ms", "size" gives "bytes" (letter case ignored), anything
// else the empty text.
std::string GetBaseUnit(std::string_view unit_type);

// The body for one application key, formed at time_stamp (ms since the epoch).
utilerror::Result<std::string> FormRrhMetricsJson(datalakemetrics::DatalakeMetrics& metrics, int64_t time_stamp);

}  // namespace request
