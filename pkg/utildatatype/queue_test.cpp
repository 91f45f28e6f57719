#include "pkg/utildatatype/queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace utildatatype {
namespace {

using std::chrono::milliseconds;

TEST(QueueTest, FullQueueRefusesAndStaysUnchanged) {
  Queue<int> q(2);
  EXPECT_FALSE(q.Enqueue(1));
  EXPECT_FALSE(q.Enqueue(2));
  utilerror::Error err = q.Enqueue(3);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "queue size full");
  EXPECT_EQ(q.Size(), 2u);

  EXPECT_EQ(q.Dequeue(), 1);
  EXPECT_FALSE(q.Enqueue(4));  // room again after one Dequeue
  EXPECT_EQ(q.Dequeue(), 2);
  EXPECT_EQ(q.Dequeue(), 4);
  EXPECT_EQ(q.Dequeue(), std::nullopt);
  EXPECT_EQ(q.HighWater(), 2u) << "the most held at once stays after the queue emptied";
  EXPECT_EQ(q.Refused(), 1u);
}

TEST(QueueTest, ZeroCapacityRefusesEverything) {
  Queue<int> q(0);
  EXPECT_TRUE(q.Enqueue(1));
  EXPECT_EQ(q.Dequeue(), std::nullopt);
}

TEST(QueueTest, ValuesLeaveInArrivalOrder) {
  Queue<std::string> q(100);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(q.Enqueue(std::to_string(i)));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(q.Dequeue(), std::to_string(i));
}

TEST(QueueTest, EmptyQueueAnswersAtOnceOrAfterMaxWait) {
  Queue<int> q(1);
  EXPECT_EQ(q.Dequeue(), std::nullopt);
  EXPECT_EQ(q.DequeueWait(milliseconds(0)), std::nullopt);
  EXPECT_EQ(q.DequeueWait(milliseconds(20)), std::nullopt);
  ASSERT_FALSE(q.Enqueue(7));
  EXPECT_EQ(q.DequeueWait(milliseconds(20)), 7);  // a queued value needs no wait
}

TEST(QueueTest, BlockingTakeWakesWhenValueArrives) {
  Queue<int> q(1);
  std::optional<int> got;
  // A missed wake-up would hold this consumer for an hour: the test hangs
  // instead of passing.
  std::thread consumer([&] { got = q.DequeueWait(std::chrono::hours(1)); });
  ASSERT_FALSE(q.Enqueue(42));
  consumer.join();
  EXPECT_EQ(got, 42);
}

TEST(QueueTest, ChargedElementsHoldTheirBytesUntilTheyLeave) {
  MemoryBudget budget(100);
  Queue<std::string> q(2, budget);
  EXPECT_EQ(q.Budget(), &budget);
  ASSERT_FALSE(q.Enqueue("a", 60));
  EXPECT_EQ(budget.Used(), 60u);

  utilerror::Error over = q.Enqueue("b", 41);
  ASSERT_TRUE(over);
  EXPECT_EQ(over.Message(), "memory budget full");
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(budget.Used(), 60u);

  ASSERT_FALSE(q.Enqueue("c", 40));
  utilerror::Error full = q.Enqueue("d", 0);
  ASSERT_TRUE(full);
  EXPECT_EQ(full.Message(), "queue size full");
  EXPECT_EQ(budget.Used(), 100u) << "a refused element holds nothing";
  EXPECT_EQ(q.Refused(), 2u) << "refusals by the budget and by the capacity both count";

  EXPECT_EQ(q.Dequeue(), "a");  // its bytes return as it leaves
  EXPECT_EQ(budget.Used(), 40u);
  std::optional<Charged<std::string>> kept = q.DequeueWaitCharged(milliseconds(0));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->value, "c");
  EXPECT_EQ(kept->charge.Bytes(), 40u);
  EXPECT_EQ(budget.Used(), 40u) << "the charge travels on with the element";
  kept.reset();
  EXPECT_EQ(budget.Used(), 0u);
  EXPECT_EQ(q.DequeueCharged(), std::nullopt);
}

TEST(QueueTest, QueueWithoutBudgetIgnoresByteCounts) {
  Queue<int> q(1);
  EXPECT_EQ(q.Budget(), nullptr);
  ASSERT_FALSE(q.Enqueue(1, std::size_t{1} << 40));
  std::optional<Charged<int>> item = q.DequeueCharged();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->value, 1);
  EXPECT_EQ(item->charge.Bytes(), 0u);
}

TEST(QueueTest, HeldBackProducerIsWokenOnceWhenABatchOfRoomFrees) {
  Queue<int> q(16);  // a batch is 16 / kRoomBatchDivisor = 2 places
  int wakes = 0;
  auto wake = [&] {
    ++wakes;
    EXPECT_EQ(q.Size(), 13u);  // runs without the queue's lock
  };
  EXPECT_TRUE(q.WhenRoom(16, wake)) << "an empty queue has room at once";
  for (int i = 0; i < 16; ++i) ASSERT_FALSE(q.Enqueue(i));
  EXPECT_FALSE(q.WhenRoom(1, wake));
  EXPECT_EQ(q.Dequeue(), 0);
  EXPECT_EQ(q.Dequeue(), 1);
  EXPECT_EQ(wakes, 0) << "room for one, not yet for one and a batch";
  EXPECT_EQ(q.Dequeue(), 2);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(q.Dequeue(), 3);
  EXPECT_EQ(wakes, 1) << "a wake-up is called once";
  EXPECT_TRUE(q.WhenRoom(4, wake));
  EXPECT_FALSE(q.WhenRoom(100, wake)) << "more than the capacity: the whole queue";
}

TEST(QueueTest, LaterWakeUpReplacesAnEarlierOne) {
  Queue<int> q(2);
  ASSERT_FALSE(q.Enqueue(1));
  ASSERT_FALSE(q.Enqueue(2));
  int first = 0, second = 0;
  EXPECT_FALSE(q.WhenRoom(1, [&] { ++first; }));
  EXPECT_FALSE(q.WhenRoom(1, [&] { ++second; }));
  EXPECT_EQ(q.Dequeue(), 1);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // An answer of "room" drops the wake-up still pending.
  ASSERT_FALSE(q.Enqueue(3));
  EXPECT_FALSE(q.WhenRoom(1, [&] { ++first; }));
  EXPECT_EQ(q.Dequeue(), 2);
  EXPECT_EQ(first, 1);
  ASSERT_FALSE(q.Enqueue(4));
  EXPECT_FALSE(q.WhenRoom(1, [&] { ++first; }));
  EXPECT_TRUE(q.WhenRoom(0, [&] { ++second; }));
  EXPECT_EQ(q.Dequeue(), 3);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

// A producer that waits for room (as the data port and the segregator do)
// instead of retrying hands over everything through a small queue.
TEST(QueueTest, ProducerWaitingForRoomLosesNothing) {
  constexpr int kValues = 20000;
  Queue<int> q(8);
  std::mutex mu;
  std::condition_variable freed;
  bool woken = false;
  std::thread producer([&] {
    for (int i = 1; i <= kValues; ++i) {
      std::unique_lock<std::mutex> lock(mu);
      while (!q.WhenRoom(1, [&] {
        std::lock_guard<std::mutex> woken_lock(mu);
        woken = true;
        freed.notify_one();
      })) {
        // A missed wake-up would hold the producer for an hour: the test hangs.
        freed.wait_for(lock, std::chrono::hours(1), [&] { return woken; });
        woken = false;
      }
      lock.unlock();
      ASSERT_FALSE(q.Enqueue(i));
    }
  });
  long sum = 0;
  for (int taken = 0; taken < kValues;) {
    if (std::optional<int> v = q.DequeueWait(milliseconds(10))) {
      sum += *v;
      ++taken;
    }
  }
  producer.join();
  EXPECT_EQ(sum, long{kValues} * (kValues + 1) / 2);
}

TEST(QueueTest, ConcurrentProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kPerProducer = 5000;
  Queue<int> q(64);
  std::atomic<long> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      while (taken.load() < kProducers * kPerProducer) {
        if (auto v = q.DequeueWait(milliseconds(10))) {
          sum += *v;
          ++taken;
        }
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) {
        while (q.Enqueue(i)) std::this_thread::yield();  // full: try again
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum.load(), long{kProducers} * kPerProducer * (kPerProducer + 1) / 2);
  EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
}  // namespace utildatatype
