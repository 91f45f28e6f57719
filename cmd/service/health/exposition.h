// The two forms the health endpoint writes a Snapshot in.
//
// StatusJson: one JSON object (the system's JSON writer; object members by
// name in ascending order):
//   {"custom_metrics":{"refused","taken"},
//    "instances":{<id>:{"async_expired","async_parts_held","dropped":{<reason>:n},"received"}},
//    "interval":{"dropped":{<reason>:n},"end_ms","start_ms"},
//    "last_send":{"kind","ok","reason","time_ms"} or null before the first request,
//    "ports":{"data"|"status":{"accepted","lines","read_failures","refused","too_long"}},
//    "queues":{<name>:{"capacity","depth","high_water","refused"}},
//    "registered_instances":[{"id","status"}],
//    "requests":{<path>:{"bytes","failed","last_failure_ms","last_failure_reason","last_success_ms","sent"}},
//    "service":{"configuration_reloads","now_ms","panic_reports","resident_bytes","start_ms","task_restarts"}}
// Times are milliseconds since 1970 (0: never).
//
// PrometheusText: the text exposition format, one family per counter, names
// prefixed with `prefix` + "_" (the program's name), labels port, queue,
// instance, reason and kind; times in seconds.
#pragma once

#include <string>
#include <string_view>

#include "cmd/service/health/snapshot.h"

namespace health {

std::string StatusJson(const Snapshot& snapshot);
std::string PrometheusText(const Snapshot& snapshot, std::string_view prefix);

// A label value as the text format quotes it (\\, \" and \n escaped).
std::string EscapeLabelValue(std::string_view value);

}  // namespace health
