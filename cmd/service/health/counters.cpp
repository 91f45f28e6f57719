/*
 * Requests are counted by URL kind in a fixed array of atomics, and the texts that go with them
 * (last reason, last send) are kept under requests_mu_. Transaction drops are counted in the
 * per-instance slots; DropTotals() sums them over all slots, and EndInterval() subtracts the
 * previous sums to get the drops of one interval. Totals are taken before or outside the interval
 * lock, so instances_mu_ and interval_mu_ are not held together.
 */
#include "cmd/service/health/counters.h"

namespace health {

std::string_view DropReasonName(DropReason reason) {
  switch (reason) {
    case DropReason::kUnknownInstance: return "unknown_instance";
    case DropReason::kEmptyId: return "empty_id";
    case DropReason::kInactive: return "inactive";
    case DropReason::kSkipped: return "skipped";
    case DropReason::kFailed: return "failed";
  }
  // Reached only by a value that is no enumerator; with no default case, a compiler can warn about
  // an enumerator left out.
  return "unknown";
}

std::size_t RequestKindIndex(std::string_view url) {
  // The query goes first, so "/arh/other?x=/arh/data" cannot match by the end of its query.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (std::size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    std::size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  for (std::size_t i = 0; i < kRequestKinds.size(); ++i) {
    // Matching the end accepts a base path before the kind. No entry is the end of another, so
    // their order does not affect the result.
    if (path.ends_with(kRequestKinds[i])) return i;
  }
  return kRequestKinds.size();
}

std::string_view RequestKindName(std::size_t index) {
  return index < kRequestKinds.size() ? kRequestKinds[index] : kOtherRequests;
}

InstanceCounters& Counters::Instance(std::string_view instance_id) {
  std::lock_guard<std::mutex> lock(instances_mu_);
  if (auto it = instances_.find(instance_id); it != instances_.end()) return *it->second;
  // Known ids were found above, so the cap stops only new ones. The shared slot is added on top,
  // which gives up to 1001 entries.
  if (instances_.size() >= kMaxInstanceSlots) {
    if (other_ == nullptr) {
      other_ = instances_.emplace(std::string(kOtherInstances), std::make_unique<InstanceCounters>())
                   .first->second.get();
    }
    return *other_;
  }
  return *instances_.emplace(std::string(instance_id), std::make_unique<InstanceCounters>()).first->second;
}

// The pointers stay good after the lock is released because slots are not erased; the counters
// behind them may go on rising.
std::vector<std::pair<std::string, const InstanceCounters*>> Counters::Instances() const {
  std::lock_guard<std::mutex> lock(instances_mu_);
  std::vector<std::pair<std::string, const InstanceCounters*>> out;
  out.reserve(instances_.size());
  for (const auto& [id, slot] : instances_) out.emplace_back(id, slot.get());
  return out;
}

void Counters::RequestDone(std::string_view url, std::size_t body_bytes, std::string_view failure, int64_t now_ms) {
  const std::size_t kind = RequestKindIndex(url);
  RequestCounters& counters = requests_[kind];
  Add(counters.sent);
  Add(counters.bytes, body_bytes);
  if (failure.empty()) {
    counters.last_success_ms.store(now_ms, std::memory_order_relaxed);
  } else {
    Add(counters.failed);
    counters.last_failure_ms.store(now_ms, std::memory_order_relaxed);
  }
  // The atomics above are already updated, so a reader may see the new count before the new texts.
  // A success leaves the kind's last failure reason in place.
  std::lock_guard<std::mutex> lock(requests_mu_);
  if (!failure.empty()) last_failure_reason_[kind] = std::string(failure);
  last_.kind = std::string(RequestKindName(kind));
  last_.time_ms = now_ms;
  last_.ok = failure.empty();
  last_.reason = std::string(failure);
}

std::string Counters::LastFailureReason(std::size_t kind_index) const {
  // Returns a copy, since RequestDone() may replace the string once the lock is released. The
  // index must be below kRequestKindSlots; it is not checked.
  std::lock_guard<std::mutex> lock(requests_mu_);
  return last_failure_reason_[kind_index];
}

LastSend Counters::Last() const {
  std::lock_guard<std::mutex> lock(requests_mu_);
  return last_;
}

std::array<uint64_t, kDropReasons> Counters::DropTotals() const {
  std::array<uint64_t, kDropReasons> totals{};
  for (const auto& [id, slot] : Instances()) {
    for (std::size_t r = 0; r < kDropReasons; ++r) totals[r] += Read(slot->dropped[r]);
  }
  return totals;
}

// Calls must follow one another, as the subtraction relies on totals no smaller than those at the
// start. With 2 drops by the first call and 1 more by the second, the second interval holds 1.
void Counters::EndInterval(int64_t now_ms) {
  const std::array<uint64_t, kDropReasons> totals = DropTotals();
  std::lock_guard<std::mutex> lock(interval_mu_);
  last_interval_.start_ms = interval_start_ms_ != 0 ? interval_start_ms_ : process.start_ms.load();
  last_interval_.end_ms = now_ms;
  for (std::size_t r = 0; r < kDropReasons; ++r) last_interval_.dropped[r] = totals[r] - totals_at_start_[r];
  totals_at_start_ = totals;
  interval_start_ms_ = now_ms;
}

IntervalDrops Counters::LastInterval() const {
  {
    std::lock_guard<std::mutex> lock(interval_mu_);
    // An end of 0 marks that no interval was closed; the live totals are returned then, with
    // end_ms left at 0.
    if (last_interval_.end_ms != 0) return last_interval_;
  }
  // No cycle ended yet: the drops since the start.
  IntervalDrops since_start;
  since_start.start_ms = process.start_ms.load();
  since_start.dropped = DropTotals();
  return since_start;
}

}  // namespace health
