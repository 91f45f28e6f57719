#include "cmd/service/connect/wait_list.h"

namespace serviceconnect {

bool ConnectWaitList::TryAdd(std::string_view identifier) {
  std::lock_guard<std::mutex> lock(mu_);
  return identifiers_.emplace(identifier).second;
}

void ConnectWaitList::Remove(std::string_view identifier) {
  std::lock_guard<std::mutex> lock(mu_);
  identifiers_.erase(std::string(identifier));
}

bool ConnectWaitList::Contains(std::string_view identifier) const {
  std::lock_guard<std::mutex> lock(mu_);
  return identifiers_.count(std::string(identifier)) > 0;
}

std::size_t ConnectWaitList::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return identifiers_.size();
}

}  // namespace serviceconnect
