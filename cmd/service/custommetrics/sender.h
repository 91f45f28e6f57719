// The custom-metrics send, once per polling interval: the store of the
// interval is swapped for an empty one under CM_process_mutex (held for the
// swap only) and the snapshot is sent, one request per application key:
//
//   POST <collector>/rrh/datalake/v1/metrics?app.key=<key>&license.key=<account key>
//
// Per application key the time is read once and the body formed; a body that
// cannot be formed (a number that is not finite) is logged at WARNING "Custom
// metrics error at forming json [%v]" and that key's metrics are dropped; a
// reply is logged at DEV "Server Returned: %v". Requests run one after the
// other on the caller's thread; nothing is retried. The application key goes
// into the URL as it is: one the HTTP client refuses fails its own request.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "internal/cm/outputdata/datalakemetrics/datalakemetrics.h"
#include "internal/exporter/configuration/configuration.h"
#include "pkg/utilhttp/http.h"
#include "pkg/utillogger/logger.h"

namespace custommetrics {

struct SendDependencies {
  utillogger::Log& log;
  utilhttp::Sender& sender;
  std::function<int64_t()> now_ms;  // ms since the epoch
};

// Swaps the live store for an empty one under the lock and returns what it
// held (the snapshot); the swap costs the same at any store size.
datalakemetrics::DatalakeMetricsMap PopulatePollIntervalCustomMetricsMap(std::mutex& process_mutex,
                                                                         datalakemetrics::DatalakeMetricsMap& live);

// The hand-over and the send: nothing when the store is empty.
void SendCustomMetricsData(std::mutex& process_mutex, datalakemetrics::DatalakeMetricsMap& live,
                           const configuration::ExporterConfiguration& config, const SendDependencies& deps);

// Sends every application key of the snapshot (finalising its records).
void CreateRrhMetricsRequest(datalakemetrics::DatalakeMetricsMap& snapshot,
                             const configuration::ExporterConfiguration& config, const SendDependencies& deps);

}  // namespace custommetrics
