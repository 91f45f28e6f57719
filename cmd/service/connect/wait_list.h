// Waiting_retry_connect_requests: the instance identifiers whose connect task
// is running. Adding is insert-if-absent in one step, so at most one connect
// task attempts per identifier even when two status queries arrive together.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace serviceconnect {

class ConnectWaitList {
 public:
  // Adds the identifier; false (nothing changed) when it is already there.
  bool TryAdd(std::string_view identifier);
  void Remove(std::string_view identifier);
  // CheckRetryConnectRequestWaitList.
  bool Contains(std::string_view identifier) const;
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> identifiers_;
};

}  // namespace serviceconnect
