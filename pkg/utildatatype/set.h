// Set<T>: an unordered set of one element kind, guarded by its own mutex.
//
// One set holds one kind of element (whole numbers, texts, pointers to
// compiled patterns); members of different kinds never meet, so the number
// 404 and the text "404" cannot be confused. Pointer members compare by
// identity. Every operation, the walk and the count included, runs under
// the set's mutex; any number of tasks may use a set at the same time.
//
// ForEach calls its function under the mutex: the function must not call
// back into the same set. Snapshot() gives a copy to walk without the lock.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace utildatatype {

template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
class Set {
 public:
  Set() = default;
  Set(std::initializer_list<T> members) : elements_(members) {}

  // Copies take the source's lock; the copy has a mutex of its own.
  Set(const Set& other) : elements_(other.Copy()) {}
  Set& operator=(const Set& other) {
    if (this != &other) {
      Elements copy = other.Copy();
      std::lock_guard<std::mutex> lock(mu_);
      elements_ = std::move(copy);
    }
    return *this;
  }
  Set(Set&& other) noexcept {
    std::lock_guard<std::mutex> lock(other.mu_);
    elements_ = std::move(other.elements_);
    other.elements_.clear();
  }
  Set& operator=(Set&& other) noexcept {
    if (this != &other) {
      std::scoped_lock lock(mu_, other.mu_);
      elements_ = std::move(other.elements_);
      other.elements_.clear();
    }
    return *this;
  }

  // Adds the element; adding a member again changes nothing.
  void Insert(T element) {
    std::lock_guard<std::mutex> lock(mu_);
    elements_.insert(std::move(element));
  }

  // Removes the element; removing a non-member changes nothing.
  void Delete(const T& element) {
    std::lock_guard<std::mutex> lock(mu_);
    elements_.erase(element);
  }

  // Drops every member.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    Elements empty;
    elements_.swap(empty);
  }

  bool Exists(const T& element) const {
    std::lock_guard<std::mutex> lock(mu_);
    return elements_.find(element) != elements_.end();
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return elements_.size();
  }

  bool Empty() const { return Size() == 0; }

  // Calls fn(const T&) for every member, in no fixed order, under the mutex.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const T& element : elements_) fn(element);
  }

  // The members at this moment, in no fixed order.
  std::vector<T> Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<T>(elements_.begin(), elements_.end());
  }

 private:
  using Elements = std::unordered_set<T, Hash, Eq>;

  Elements Copy() const {
    std::lock_guard<std::mutex> lock(mu_);
    return elements_;
  }

  mutable std::mutex mu_;
  Elements elements_;
};

}  // namespace utildatatype
