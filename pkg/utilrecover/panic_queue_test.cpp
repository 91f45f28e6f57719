#include "pkg/utilrecover/panic_queue.h"

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace utilrecover {
namespace {

using std::chrono::milliseconds;

TEST(PanicQueueTest, ReceiveWithoutSenderTimesOut) {
  PanicQueue q;
  EXPECT_EQ(q.Receive(milliseconds(10)), std::nullopt);
}

TEST(PanicQueueTest, SenderWaitsUntilReportIsTaken) {
  PanicQueue q;
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.Send("boom"));
    returned = true;
  });
  // Nobody has taken the report yet, so the sender cannot have returned.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(q.Receive(std::chrono::hours(1)), "boom");
  sender.join();
  EXPECT_TRUE(returned.load());
}

TEST(PanicQueueTest, EverySenderIsServedOnce) {
  PanicQueue q;
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&q, i] { EXPECT_TRUE(q.Send(utilerror::Error("r" + std::to_string(i)))); });
  }
  std::multiset<std::string> got;
  for (int i = 0; i < 8; ++i) {
    auto r = q.Receive(std::chrono::hours(1));
    ASSERT_TRUE(r.has_value());
    got.insert(*r);
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(got.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got.count("r" + std::to_string(i)), 1u);
}

TEST(PanicQueueTest, CloseReleasesWaitingSendersAndRefusesLaterOnes) {
  PanicQueue q;
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&] {
      if (!q.Send("late")) ++refused;
    });
  }
  q.Close();
  for (auto& t : senders) t.join();  // would hang if Close left them waiting
  EXPECT_EQ(refused.load(), 3);
  EXPECT_FALSE(q.Send("after close"));
  EXPECT_EQ(q.Receive(std::chrono::hours(1)), std::nullopt);
  EXPECT_TRUE(q.Closed());
}

}  // namespace
}  // namespace utilrecover
