#include "cmd/service/connect/wait_list.h"

namespace serviceconnect {

Admission ConnectWaitList::Admit(std::string_view identifier) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string key(identifier);
  if (identifiers_.count(key) > 0) return Admission::kAlreadyWaiting;
  if (identifiers_.size() >= capacity_) return Admission::kListFull;
  identifiers_.insert(key);
  return Admission::kAdded;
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
