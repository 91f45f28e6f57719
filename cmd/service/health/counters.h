// Counters: what the service knows about the data it carries, kept by the
// components as they work and read by the health endpoint.
//
// Every counter is a relaxed atomic: the data path adds to it without a lock
// and readers see each value whole, not a consistent set of values. The
// per-instance counters sit in slots that Instance() finds or makes under a
// mutex; a slot lives as long as the Counters, so a caller may keep the
// reference. At most kMaxInstanceSlots instances get a slot of their own;
// later ones share the slot kOtherInstances (agents may send any id).
//
// One Counters belongs to the service context; components take a pointer to
// one of its parts and count nothing when it is null (tests).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace health {

using Counter = std::atomic<uint64_t>;

inline void Add(Counter& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
inline uint64_t Read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

// One agent port.
struct PortCounters {
  Counter accepted{0};       // connections taken under the connection cap
  Counter refused{0};        // connections refused at the cap
  Counter lines{0};          // complete lines read
  Counter read_failures{0};  // connections that ended without their line (EOF, timeout, socket error, too long)
  Counter too_long{0};       // of those, lines over the length cap
};

// Why a transaction did not reach the metrics.
enum class DropReason : std::size_t {
  kUnknownInstance,  // no configuration for its instance id
  kEmptyId,          // no instance id
  kInactive,         // the instance's status is not active
  kSkipped,          // a skip rule or a setting of the instance dropped it
  kFailed,           // its processing failed unexpectedly
};
inline constexpr std::size_t kDropReasons = 5;
// "unknown_instance", "empty_id", "inactive", "skipped", "failed".
std::string_view DropReasonName(DropReason reason);

inline constexpr std::size_t kMaxInstanceSlots = 1000;
// The slot of the instances beyond kMaxInstanceSlots.
inline constexpr std::string_view kOtherInstances = "(other)";

// One application instance (by instance id; the empty id has a slot too).
struct InstanceCounters {
  Counter received{0};  // transactions taken off the APM queue
  std::array<Counter, kDropReasons> dropped{};
  Counter async_parts_held{0};  // parts of asynchronous transactions taken into an assembly
  Counter async_expired{0};     // assemblies dropped because their first part never came

  void Drop(DropReason reason) { Add(dropped[static_cast<std::size_t>(reason)]); }
};

// The collector requests, by the path they post to.
inline constexpr std::array<std::string_view, 7> kRequestKinds = {
    "/arh/connect",    "/arh/data",          "/arh/trace",
    "/arh/trace_spans", "/arh/agent_config_update", "/arh/health_check",
    "/rrh/datalake/v1/metrics"};
// Requests to any other path.
inline constexpr std::string_view kOtherRequests = "other";
inline constexpr std::size_t kRequestKindSlots = kRequestKinds.size() + 1;

// The slot of a request URL: the index of its path in kRequestKinds, or the
// last slot for any other.
std::size_t RequestKindIndex(std::string_view url);
std::string_view RequestKindName(std::size_t index);

struct RequestCounters {
  Counter sent{0};    // requests made
  Counter failed{0};  // of those, the ones that did not succeed
  Counter bytes{0};   // body bytes sent
  std::atomic<int64_t> last_success_ms{0};  // 0: never
  std::atomic<int64_t> last_failure_ms{0};
};

struct CustomMetricCounters {
  Counter taken{0};    // metrics folded into the store
  Counter refused{0};  // metrics refused (no name, type or unit type)
};

struct ProcessCounters {
  std::atomic<int64_t> start_ms{0};
  Counter configuration_reloads{0};  // successful re-reads of the configuration file
  Counter task_restarts{0};          // long-running tasks started again after a failure
  Counter panic_reports{0};          // failure reports written to the panic log
};

// The last collector request that ended, whatever its kind.
struct LastSend {
  std::string kind;
  int64_t time_ms = 0;  // 0: none yet
  bool ok = false;
  std::string reason;  // why it failed
};

// Transactions dropped per reason, over all instances, in the last interval
// between two send cycles (from the start until the first cycle).
struct IntervalDrops {
  int64_t start_ms = 0;
  int64_t end_ms = 0;  // 0: no interval ended yet
  std::array<uint64_t, kDropReasons> dropped{};
};

class Counters {
 public:
  PortCounters data_port;
  PortCounters status_port;
  CustomMetricCounters custom_metrics;
  ProcessCounters process;

  // The slot of `instance_id`, made at its first use.
  InstanceCounters& Instance(std::string_view instance_id);
  // The instance ids with a slot, and their slots, in id order.
  std::vector<std::pair<std::string, const InstanceCounters*>> Instances() const;

  // One collector request that ended: its URL, body size, outcome (an empty
  // `failure` is a success) and when.
  void RequestDone(std::string_view url, std::size_t body_bytes, std::string_view failure, int64_t now_ms);
  const RequestCounters& Request(std::size_t kind_index) const { return requests_[kind_index]; }
  // Why the last failing request of a kind failed; empty when none failed.
  std::string LastFailureReason(std::size_t kind_index) const;
  LastSend Last() const;

  // Ends the current interval at `now_ms` (the send cycle) and starts the next.
  void EndInterval(int64_t now_ms);
  IntervalDrops LastInterval() const;

 private:
  std::array<uint64_t, kDropReasons> DropTotals() const;

  mutable std::mutex instances_mu_;
  std::map<std::string, std::unique_ptr<InstanceCounters>, std::less<>> instances_;
  InstanceCounters* other_ = nullptr;

  std::array<RequestCounters, kRequestKindSlots> requests_;
  mutable std::mutex requests_mu_;  // the texts below
  std::array<std::string, kRequestKindSlots> last_failure_reason_;
  LastSend last_;

  mutable std::mutex interval_mu_;
  int64_t interval_start_ms_ = 0;  // 0: the process start
  std::array<uint64_t, kDropReasons> totals_at_start_{};
  IntervalDrops last_interval_;
};

}  // namespace health
