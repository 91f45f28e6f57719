// Load generator for the agent ports: `concurrency` workers, each looping
// connect - send one line - wait for the service to close (reading the reply
// on the status port) - close, until `count` exchanges were started in total
// or `duration` has passed (whichever comes first when both are given).
// Latencies of successful exchanges are collected; the summary is one JSON
// line for benchmarks:
//
//   {"kind":"status","concurrency":4,"requests":1000,"ok":1000,"errors":0,
//    "empty_replies":0,"elapsed_ms":812.5,"rate_per_s":1230.8,
//    "latency_us":{"p50":410,"p90":990,"p99":2100,"max":5300},"first_error":""}
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/agent-sim/port_client.h"

namespace agentsim {

struct LoadOptions {
  Target target;
  int concurrency = 1;
  int64_t count = 0;                       // 0: no limit by count
  std::chrono::milliseconds duration{0};   // 0: no limit by time
  std::vector<std::string> payloads;       // cycled through; at least one
  std::chrono::milliseconds timeout{5000}; // per exchange
  bool expect_reply = false;               // count exchanges without reply
  bool wait_for_close = true;              // false: close right after writing
};

struct LoadReport {
  int64_t requests = 0;
  int64_t ok = 0;
  int64_t errors = 0;
  int64_t empty_replies = 0;  // successful exchanges without reply bytes (expect_reply only)
  std::chrono::nanoseconds elapsed{0};
  std::vector<int64_t> latency_us;  // successful exchanges, sorted
  std::string first_error;
};

// Runs the load; a run needs a count or a duration (otherwise nothing is sent).
LoadReport RunLoad(const LoadOptions& options);

// Nearest-rank percentile (p in 0..100) of sorted values; 0 when empty.
int64_t Percentile(const std::vector<int64_t>& sorted, double p);

std::string FormatLoadSummary(const std::string& kind, const LoadOptions& options, const LoadReport& report);

}  // namespace agentsim
