// Snapshot: the counters read at one moment, with what the service adds at
// reading time (queues, registered instances, resident memory), as plain
// values to be written out (exposition.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/service/health/counters.h"

namespace health {

struct PortReading {
  std::string name;  // "data", "status"
  uint64_t accepted = 0;
  uint64_t refused = 0;
  uint64_t lines = 0;
  uint64_t read_failures = 0;
  uint64_t too_long = 0;
};

struct QueueReading {
  std::string name;  // "storage", "apm", "custom_metrics"
  uint64_t depth = 0;
  uint64_t capacity = 0;
  uint64_t high_water = 0;
  uint64_t refused = 0;
};

struct InstanceReading {
  std::string id;
  uint64_t received = 0;
  std::array<uint64_t, kDropReasons> dropped{};
  uint64_t async_parts_held = 0;
  uint64_t async_expired = 0;
};

// An instance the service holds a configuration for, with its status code.
struct RegisteredInstance {
  std::string id;
  int64_t status = 0;
};

struct RequestReading {
  std::string kind;  // the path, or "other"
  uint64_t sent = 0;
  uint64_t failed = 0;
  uint64_t bytes = 0;
  int64_t last_success_ms = 0;  // 0: never
  int64_t last_failure_ms = 0;
  std::string last_failure_reason;
};

struct Snapshot {
  int64_t now_ms = 0;
  int64_t start_ms = 0;
  uint64_t configuration_reloads = 0;
  uint64_t task_restarts = 0;
  uint64_t panic_reports = 0;
  uint64_t resident_bytes = 0;
  std::vector<PortReading> ports;
  std::vector<QueueReading> queues;
  std::vector<RegisteredInstance> registered;  // in id order
  std::vector<InstanceReading> instances;      // in id order
  std::vector<RequestReading> requests;        // in kRequestKinds order, "other" last
  uint64_t custom_metrics_taken = 0;
  uint64_t custom_metrics_refused = 0;
  LastSend last_send;
  IntervalDrops interval;
};

// Reads `counters`; queues, registered instances and resident memory are
// left for the caller.
Snapshot TakeSnapshot(const Counters& counters, int64_t now_ms);

}  // namespace health
