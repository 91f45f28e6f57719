// Test helper: waiting for something another thread does, with a bound.
//
//   ASSERT_TRUE(utiltest::Eventually([&] { return port.Port() != 0; }));
//
// The bound is never reached when the code under test behaves; it only keeps
// a broken test from hanging.
#pragma once

#include <chrono>
#include <thread>

namespace utiltest {

inline constexpr std::chrono::milliseconds kPatience{20000};

// Polls `done` every millisecond until it holds (true) or `max_wait` has
// passed (false).
template <class F>
bool Eventually(F done, std::chrono::milliseconds max_wait = kPatience) {
  const auto give_up = std::chrono::steady_clock::now() + max_wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace utiltest
