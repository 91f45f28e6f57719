#include "pkg/utildatatype/ring.h"

#include <deque>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace utildatatype {
namespace {

// Mixed appends and takes, checked against a deque: the order survives every
// growth, including growth while the elements wrap around the block's end.
TEST(RingTest, KeepsOrderThroughWrapAndGrowth) {
  for (std::size_t limit : {1u, 5u, 16u, 17u, 100u}) {
    Ring<std::string> ring(limit);
    std::deque<std::string> model;
    std::mt19937 random(static_cast<unsigned>(limit));
    for (int step = 0; step < 5000; ++step) {
      const bool append = !ring.full() && (ring.empty() || random() % 3 != 0);
      if (append) {
        std::string value = "value " + std::to_string(step) + std::string(20, 'x');  // not inline
        model.push_back(value);
        ring.push_back(std::move(value));
      } else {
        ASSERT_EQ(ring.front(), model.front()) << "limit " << limit << " step " << step;
        ASSERT_EQ(ring.pop_front(), model.front());
        model.pop_front();
      }
      ASSERT_EQ(ring.size(), model.size());
      ASSERT_LE(ring.places(), limit);
    }
  }
}

TEST(RingTest, PlacesGrowOnlyWhenFullAndStay) {
  Ring<int> ring(40);
  EXPECT_EQ(ring.places(), 0u);
  ring.push_back(1);
  EXPECT_EQ(ring.places(), 16u);
  for (int round = 0; round < 100; ++round) {  // a steady depth of one reuses the block
    ring.push_back(2);
    ring.pop_front();
  }
  EXPECT_EQ(ring.places(), 16u);
  for (int i = 0; i < 39; ++i) ring.push_back(3);
  EXPECT_TRUE(ring.full());
  EXPECT_EQ(ring.places(), 40u) << "growth stops at the limit";
  while (!ring.empty()) ring.pop_front();
  EXPECT_EQ(ring.places(), 40u);
}

TEST(RingTest, ElementIsDestroyedWhenItLeaves) {
  auto held = std::make_shared<int>(7);
  Ring<std::shared_ptr<int>> ring(4);
  ring.push_back(std::shared_ptr<int>(held));
  EXPECT_EQ(held.use_count(), 2);
  std::shared_ptr<int> taken = ring.pop_front();
  EXPECT_EQ(held.use_count(), 2) << "the ring's place no longer holds a copy";
  taken.reset();
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace utildatatype
