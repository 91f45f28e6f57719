#include "pkg/utildatatype/memory_budget.h"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace utildatatype {
namespace {

TEST(MemoryBudgetTest, ReservesUpToTheLimitAndRefusesBeyond) {
  MemoryBudget budget(100);
  utilerror::Result<Charge> a = budget.Reserve(60);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Bytes(), 60u);
  EXPECT_EQ(budget.Used(), 60u);
  EXPECT_EQ(budget.Available(), 40u);

  utilerror::Result<Charge> too_much = budget.Reserve(41);
  ASSERT_FALSE(too_much.ok());
  EXPECT_EQ(too_much.error().Message(), "memory budget full");
  EXPECT_EQ(budget.Used(), 60u) << "a refusal changes nothing";

  utilerror::Result<Charge> rest = budget.Reserve(40);  // exactly what is left
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(budget.Available(), 0u);
  EXPECT_TRUE(budget.Reserve(0).ok());
  EXPECT_FALSE(budget.Reserve(1).ok());
}

TEST(MemoryBudgetTest, BytesReturnWhenTheChargeEnds) {
  MemoryBudget budget(100);
  {
    utilerror::Result<Charge> a = budget.Reserve(70);
    ASSERT_TRUE(a.ok());
    Charge moved = std::move(*a);  // travels with its item
    EXPECT_EQ(a->Bytes(), 0u);
    EXPECT_EQ(moved.Bytes(), 70u);
    EXPECT_EQ(budget.Used(), 70u);

    Charge other = std::move(*budget.Reserve(20));
    other = std::move(moved);  // the 20 bytes other held return now
    EXPECT_EQ(budget.Used(), 70u);
    other.Reset();
    EXPECT_EQ(budget.Used(), 0u);
    other.Reset();  // twice changes nothing
    EXPECT_EQ(budget.Used(), 0u);
    ASSERT_TRUE(budget.Reserve(10).ok());  // a temporary charge ends at once
    EXPECT_EQ(budget.Used(), 0u);
    moved = std::move(*budget.Reserve(30));
  }
  EXPECT_EQ(budget.Used(), 0u);
  EXPECT_TRUE(budget.Reserve(100).ok());
}

TEST(MemoryBudgetTest, ConcurrentReservationsNeverPassTheLimit) {
  constexpr std::size_t kLimit = 1000;
  MemoryBudget budget(kLimit);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        utilerror::Result<Charge> c = budget.Reserve(static_cast<std::size_t>(1 + i % 300));
        if (budget.Used() > kLimit) over = true;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(budget.Used(), 0u);
}

}  // namespace
}  // namespace utildatatype
