#include "cmd/service/datachannel/releasering.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/utiltest/eventually.h"

namespace datachannel {
namespace {

using utiltest::Eventually;

// A result that counts how often results were moved and destroyed.
struct Counted {
  struct Counts {
    std::atomic<int> moves{0};
    std::atomic<int> alive{0};
  };
  Counted(Counts& c, std::optional<int> v) : counts(&c), value(v) { ++counts->alive; }
  Counted(Counted&& other) noexcept : counts(other.counts), value(other.value) {
    ++counts->moves;
    ++counts->alive;
  }
  ~Counted() { --counts->alive; }
  Counts* counts;
  std::optional<int> value;  // none: the work gave nothing
};

// What left the ring, in order, and on which thread.
struct Released {
  std::mutex mu;
  std::vector<std::optional<int>> values;
  std::vector<std::thread::id> threads;

  ReleaseRing<Counted>::Release Callback() {
    return [this](Counted& c) {
      std::lock_guard<std::mutex> lock(mu);
      values.push_back(c.value);
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::size_t Size() {
    std::lock_guard<std::mutex> lock(mu);
    return values.size();
  }
};

TEST(ReleaseRingTest, ResultsLeaveInNumberOrderWhateverOrderTheyArriveIn) {
  struct Case {
    const char* name;
    std::vector<int> put_order;
  };
  const std::vector<Case> cases = {
      {"in order", {0, 1, 2, 3, 4}},
      {"reversed", {4, 3, 2, 1, 0}},
      {"mixed", {2, 0, 4, 1, 3}},
  };
  for (const Case& c : cases) {
    Counted::Counts counts;
    Released released;
    ReleaseRing<Counted> ring(8, released.Callback());
    std::vector<std::size_t> released_after;  // how many had left after each put
    for (int n : c.put_order) {
      EXPECT_TRUE(ring.Put(n, Counted(counts, n))) << c.name;
      released_after.push_back(released.Size());
    }
    EXPECT_EQ(released.values, (std::vector<std::optional<int>>{0, 1, 2, 3, 4})) << c.name;
    // A result leaves as soon as every smaller number has left, not later.
    std::vector<bool> seen(c.put_order.size(), false);
    for (std::size_t i = 0; i < c.put_order.size(); ++i) {
      seen[c.put_order[i]] = true;
      std::size_t ready = 0;
      while (ready < seen.size() && seen[ready]) ++ready;
      EXPECT_EQ(released_after[i], ready) << c.name << " after put " << i;
    }
    EXPECT_EQ(ring.Waiting(), 0u) << c.name;
    EXPECT_EQ(ring.Next(), 5u) << c.name;
    EXPECT_EQ(counts.alive.load(), 0) << c.name;
  }
}

TEST(ReleaseRingTest, ResultInTurnIsReleasedFromTheCallersObject) {
  Counted::Counts counts;
  Released released;
  ReleaseRing<Counted> ring(4, released.Callback());
  Counted first(counts, 0);
  ASSERT_TRUE(ring.Put(0, std::move(first)));
  EXPECT_EQ(counts.moves.load(), 0) << "a result in turn is not moved";
  ASSERT_TRUE(ring.Put(2, Counted(counts, 2)));
  EXPECT_EQ(counts.moves.load(), 1) << "an early result is moved into the ring once";
  ASSERT_TRUE(ring.Put(1, Counted(counts, 1)));
  EXPECT_EQ(counts.moves.load(), 1);
  EXPECT_EQ(released.values, (std::vector<std::optional<int>>{0, 1, 2}));
}

// Work that gave nothing still takes its turn and lets the next ones go.
TEST(ReleaseRingTest, EmptyResultTakesItsTurn) {
  Counted::Counts counts;
  Released released;
  ReleaseRing<Counted> ring(4, released.Callback());
  ASSERT_TRUE(ring.Put(2, Counted(counts, 2)));
  ASSERT_TRUE(ring.Put(0, Counted(counts, 0)));
  EXPECT_EQ(released.Size(), 1u);
  ASSERT_TRUE(ring.Put(1, Counted(counts, std::nullopt)));
  EXPECT_EQ(released.values, (std::vector<std::optional<int>>{0, std::nullopt, 2}));
  EXPECT_FALSE(ring.Put(1, Counted(counts, 1))) << "a number that had its turn is dropped";
  EXPECT_EQ(released.Size(), 3u);
}

// A result that is a whole ring ahead waits until the ring has moved on.
TEST(ReleaseRingTest, ResultBeyondTheRingWaitsForRoom) {
  Counted::Counts counts;
  Released released;
  ReleaseRing<Counted> ring(2, released.Callback());
  ASSERT_TRUE(ring.Put(1, Counted(counts, 1)));
  std::atomic<bool> done{false};
  std::thread ahead([&] {
    EXPECT_TRUE(ring.Put(2, Counted(counts, 2)));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load()) << "number 2 shares its place with number 0, which has not left";
  ASSERT_TRUE(ring.Put(0, Counted(counts, 0)));
  ahead.join();
  EXPECT_EQ(released.values, (std::vector<std::optional<int>>{0, 1, 2}));
  EXPECT_EQ(counts.alive.load(), 0);
}

TEST(ReleaseRingTest, StopDropsWaitingResultsAndReleasesNothingMore) {
  Counted::Counts counts;
  Released released;
  ReleaseRing<Counted> ring(2, released.Callback());
  ASSERT_TRUE(ring.Put(0, Counted(counts, 0)));
  ASSERT_TRUE(ring.Put(2, Counted(counts, 2)));  // waits for number 1
  std::atomic<bool> returned{false};
  bool accepted = true;
  std::thread ahead([&] {
    accepted = ring.Put(3, Counted(counts, 3));  // no room until number 1 has left
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(ring.Waiting(), 1u);

  ring.Stop();
  ahead.join();
  EXPECT_FALSE(accepted) << "a Put waiting for room returns without its result being kept";
  EXPECT_EQ(ring.Waiting(), 0u);
  EXPECT_EQ(counts.alive.load(), 0) << "waiting results are dropped at once";
  EXPECT_FALSE(ring.Put(1, Counted(counts, 1)));
  EXPECT_EQ(released.values, (std::vector<std::optional<int>>{0}));
}

// Many workers take numbers and finish in any order; the results leave in
// order, one at a time, each once.
TEST(ReleaseRingTest, ManyWorkersReleaseInOrderOneAtATime) {
  constexpr int kItems = 20000;
  constexpr int kWorkers = 4;
  Counted::Counts counts;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  ReleaseRing<Counted> ring(16, [&](Counted& c) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    order.push_back(*c.value);  // one releaser at a time: no lock needed
    inside.fetch_sub(1);
  });
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int n = next.fetch_add(1); n < kItems; n = next.fetch_add(1)) {
        if ((n + w) % 7 == 0) std::this_thread::yield();  // finish out of order now and then
        EXPECT_TRUE(ring.Put(n, Counted(counts, n)));
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(counts.alive.load(), 0);
}

}  // namespace
}  // namespace datachannel
