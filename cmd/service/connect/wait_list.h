// Waiting_retry_connect_requests: the instance identifiers whose connect task
// is running. Admitting is insert-if-absent in one step, so at most one
// connect task attempts per identifier even when two status queries arrive
// together. The list holds at most `capacity` identifiers; a new one beyond
// that is refused (its agent is answered as any unregistered instance and
// asks again later).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace serviceconnect {

// Most connect tasks pending at once.
inline constexpr std::size_t kMaxWaitingConnects = 10000;
// WARNING when a new identifier is refused because the list is full; "%d" the
// capacity, "%s" the identifier.
inline constexpr const char* kWaitListFullLine =
    "Connect wait list is full with %d instances, no connect request for [%s]";

enum class Admission {
  kAdded,           // the caller now owns the entry and starts the connect task
  kAlreadyWaiting,  // a connect task for the identifier is running
  kListFull,        // refused: capacity identifiers are waiting
};

class ConnectWaitList {
 public:
  explicit ConnectWaitList(std::size_t capacity = kMaxWaitingConnects) : capacity_(capacity) {}

  Admission Admit(std::string_view identifier);
  void Remove(std::string_view identifier);
  // CheckRetryConnectRequestWaitList.
  bool Contains(std::string_view identifier) const;
  std::size_t Size() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> identifiers_;
};

}  // namespace serviceconnect
