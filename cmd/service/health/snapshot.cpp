/*
 * Copies the live counters into a plain Snapshot that can be written out without touching them
 * again. The values are loaded one after another, so counts that change meanwhile may come from
 * slightly different moments.
 */
#include "cmd/service/health/snapshot.h"

namespace health {

namespace {

// The values are matched by position, so their order must follow the fields of PortReading.
PortReading ReadPort(std::string name, const PortCounters& port) {
  return {std::move(name), Read(port.accepted), Read(port.refused), Read(port.lines), Read(port.read_failures),
          Read(port.too_long)};
}

}  // namespace

Snapshot TakeSnapshot(const Counters& counters, int64_t now_ms) {
  Snapshot s;
  s.now_ms = now_ms;
  s.start_ms = counters.process.start_ms.load(std::memory_order_relaxed);
  s.configuration_reloads = Read(counters.process.configuration_reloads);
  s.task_restarts = Read(counters.process.task_restarts);
  s.panic_reports = Read(counters.process.panic_reports);
  s.ports = {ReadPort("data", counters.data_port), ReadPort("status", counters.status_port)};
  for (const auto& [id, slot] : counters.Instances()) {
    InstanceReading reading;
    reading.id = id;
    reading.received = Read(slot->received);
    for (std::size_t r = 0; r < kDropReasons; ++r) reading.dropped[r] = Read(slot->dropped[r]);
    reading.async_parts_held = Read(slot->async_parts_held);
    reading.async_expired = Read(slot->async_expired);
    s.instances.push_back(std::move(reading));
  }
  // Each slot gives a reading, even for a kind with no requests, so its zeros are shown. The
  // braces fill RequestReading by position and must follow its field order.
  for (std::size_t k = 0; k < kRequestKindSlots; ++k) {
    const RequestCounters& request = counters.Request(k);
    s.requests.push_back({std::string(RequestKindName(k)), Read(request.sent), Read(request.failed),
                          Read(request.bytes), request.last_success_ms.load(std::memory_order_relaxed),
                          request.last_failure_ms.load(std::memory_order_relaxed), counters.LastFailureReason(k)});
  }
  s.custom_metrics_taken = Read(counters.custom_metrics.taken);
  s.custom_metrics_refused = Read(counters.custom_metrics.refused);
  s.last_send = counters.Last();
  s.interval = counters.LastInterval();
  return s;
}

}  // namespace health
