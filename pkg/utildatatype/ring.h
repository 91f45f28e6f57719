// Ring<T>: a first-in-first-out sequence in one block of places that is
// reused as elements come and go.
//
// The block grows (doubling, from 16 places) only when every place is taken,
// up to `limit` places, and never shrinks; so a ring that has reached its
// usual depth allocates nothing more, whatever the size of T. (A std::deque
// allocates a block per element once elements are larger than its 512-byte
// blocks.) A place is emptied, the element destroyed, when the element
// leaves, so what an element holds is not kept beyond its time in the ring.
//
// Not thread-safe: the owner locks.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace utildatatype {

template <class T>
class Ring {
 public:
  // Holds at most `limit` elements.
  explicit Ring(std::size_t limit) : limit_(limit) {}

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ >= limit_; }
  // Places allocated now (for tests and memory accounts).
  std::size_t places() const { return places_.size(); }

  // Appends; the ring must not be full.
  void push_back(T&& element) {
    assert(!full());
    if (count_ == places_.size()) Grow();
    places_[(head_ + count_) % places_.size()].emplace(std::move(element));
    ++count_;
  }

  // The oldest element; the ring must not be empty.
  T& front() { return *places_[head_]; }

  // Takes the oldest element out; the ring must not be empty.
  T pop_front() {
    assert(!empty());
    std::optional<T>& place = places_[head_];
    T element(std::move(*place));
    place.reset();
    head_ = (head_ + 1) % places_.size();
    --count_;
    return element;
  }

 private:
  static constexpr std::size_t kFirstPlaces = 16;

  void Grow() {
    std::vector<std::optional<T>> grown(std::min(std::max(places_.size() * 2, kFirstPlaces), limit_));
    for (std::size_t i = 0; i < count_; ++i) {
      std::optional<T>& place = places_[(head_ + i) % places_.size()];
      grown[i].emplace(std::move(*place));
      place.reset();
    }
    places_ = std::move(grown);
    head_ = 0;
  }

  const std::size_t limit_;
  std::vector<std::optional<T>> places_;
  std::size_t head_ = 0;   // place of the oldest element
  std::size_t count_ = 0;  // elements held
};

}  // namespace utildatatype
