// MemoryBudget: one account of the bytes a process holds on behalf of others
// (lines waiting to be decoded, decoded records waiting to be processed, ...),
// with a fixed limit. Charge: the bytes of one held item, returned to the
// account when the charge is destroyed or reset, so it travels with its item.
//
//   utildatatype::MemoryBudget budget(256 << 20);
//   utilerror::Result<utildatatype::Charge> charge = budget.Reserve(line.size());
//   if (!charge.ok()) log("refused [%v]", charge.error());   // "memory budget full"
//   utildatatype::Charged<std::string> item{std::move(line), std::move(*charge)};
//   ...                                      // bytes return when `item` is gone
//
// Reserve never waits: when the bytes do not fit what is left it refuses with
// the error "memory budget full" and the account is unchanged. All operations
// are safe from any number of threads. A Charge must not outlive its budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "pkg/utilerror/error.h"

namespace utildatatype {

inline constexpr const char kMemoryBudgetFull[] = "memory budget full";

class MemoryBudget;

// Bytes held against a MemoryBudget; move-only. An empty charge holds none.
class Charge {
 public:
  Charge() = default;
  Charge(Charge&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  Charge& operator=(Charge&& other) noexcept {
    if (this != &other) {
      Reset();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { Reset(); }

  std::size_t Bytes() const { return bytes_; }
  // Returns the bytes to the account now.
  inline void Reset();

 private:
  friend class MemoryBudget;
  Charge(MemoryBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}

  MemoryBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Holds `bytes` until the returned charge ends, or refuses with
  // "memory budget full" when they would take the account past its limit.
  utilerror::Result<Charge> Reserve(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - used) return utilerror::Error(kMemoryBudgetFull);
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return Charge(this, bytes);
  }

  std::size_t Limit() const { return limit_; }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
  // What is left; a moment later it may be less (or more).
  std::size_t Available() const { return limit_ - Used(); }

 private:
  friend class Charge;
  void Release(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

inline void Charge::Reset() {
  if (budget_ != nullptr) budget_->Release(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

// An item together with the bytes it holds against a budget.
template <class T>
struct Charged {
  T value;
  Charge charge;
};

}  // namespace utildatatype
