#include "pkg/utilroutinemanager/routine_manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/utiltest/eventually.h"

namespace utilroutinemanager {
namespace {

// Jobs of a test share one gate: DoJob blocks until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int open_slots = 0;  // how many blocked jobs may finish
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  std::atomic<int> quit{0};

  void Let(int n) {
    {
      std::lock_guard<std::mutex> lock(mu);
      open_slots += n;
    }
    cv.notify_all();
  }
};

class BlockingJob : public Job {
 public:
  explicit BlockingJob(Gate& g) : g_(g) {}
  void DoJob() override {
    ++g_.started;
    std::unique_lock<std::mutex> lock(g_.mu);
    g_.cv.wait(lock, [this] { return g_.open_slots > 0; });
    --g_.open_slots;
    ++g_.done;
  }
  void QuitJob() override { ++g_.quit; }

 private:
  Gate& g_;
};

class FailingJob : public Job {
 public:
  explicit FailingJob(Gate& g) : g_(g) {}
  void DoJob() override {
    ++g_.done;
    throw std::runtime_error("connection reset");
  }
  void QuitJob() override {
    ++g_.quit;
    throw std::runtime_error("close failed");
  }

 private:
  Gate& g_;
};

using utiltest::Eventually;

// Waits (bounded) until the manager's count drops to `want`.
void WaitForWorkers(const RoutineManager& m, int want) {
  ASSERT_TRUE(Eventually([&] { return m.Workers() == want; })) << "workers: " << m.Workers();
}

TEST(RoutineManagerTest, RefusesBeyondCapAndServesAgainAfterOneEnds) {
  constexpr int kMax = 128;
  Gate gate;
  RoutineManager m("rm_datacommunication", kMax);
  for (int i = 0; i < kMax; ++i) ASSERT_FALSE(m.Execute(std::make_unique<BlockingJob>(gate)));
  EXPECT_EQ(m.Workers(), kMax);

  utilerror::Error err = m.Execute(std::make_unique<BlockingJob>(gate));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "all workers under rm_datacommunication routine manager are busy");
  EXPECT_EQ(gate.quit.load(), 1);  // the refused job was released on this thread

  gate.Let(1);
  WaitForWorkers(m, kMax - 1);
  EXPECT_FALSE(m.Execute(std::make_unique<BlockingJob>(gate)));

  gate.Let(kMax);
  WaitForWorkers(m, 0);
  EXPECT_EQ(gate.done.load(), kMax + 1);
  EXPECT_EQ(gate.quit.load(), 1);
}

TEST(RoutineManagerTest, FailingJobsGiveTheirSlotsBack) {
  constexpr int kMax = 128;
  Gate gate;
  RoutineManager m("rm_statuscommunication", kMax);
  for (int i = 0; i < kMax; ++i) {
    ASSERT_FALSE(m.Execute(std::make_unique<FailingJob>(gate)));
  }
  WaitForWorkers(m, 0);
  EXPECT_EQ(gate.done.load(), kMax);
  // Later jobs find every slot free again.
  for (int i = 0; i < kMax; ++i) ASSERT_FALSE(m.Execute(std::make_unique<BlockingJob>(gate)));
  gate.Let(kMax);
  WaitForWorkers(m, 0);
}

TEST(RoutineManagerTest, FailingQuitJobOnRefusalIsSwallowed) {
  Gate gate;
  RoutineManager m("rm_x", 1);
  ASSERT_FALSE(m.Execute(std::make_unique<BlockingJob>(gate)));
  utilerror::Error err = m.Execute(std::make_unique<FailingJob>(gate));
  EXPECT_EQ(err.Message(), "all workers under rm_x routine manager are busy");
  EXPECT_EQ(gate.quit.load(), 1);
  gate.Let(1);
  WaitForWorkers(m, 0);
}

TEST(RoutineManagerTest, JobsOutliveTheManager) {
  Gate gate;
  {
    RoutineManager m("rm_short", 2);
    ASSERT_FALSE(m.Execute(std::make_unique<BlockingJob>(gate)));
    ASSERT_TRUE(Eventually([&] { return gate.started.load() == 1; }));
  }
  gate.Let(1);
  EXPECT_TRUE(Eventually([&] { return gate.done.load() == 1; }));
}

// Slots held by the caller count like running jobs: the cap and its refusal
// are shared with Execute, and a slot goes back exactly once.
TEST(RoutineManagerTest, SlotsCountWithJobsAndGoBackOnce) {
  Gate gate;
  RoutineManager m("rm_statuscommunication", 3);
  utilerror::Result<RoutineManager::Slot> first = m.TryAcquire();
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(static_cast<bool>(*first));
  ASSERT_FALSE(m.Execute(std::make_unique<BlockingJob>(gate)));
  utilerror::Result<RoutineManager::Slot> second = m.TryAcquire();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(m.Workers(), 3);

  utilerror::Result<RoutineManager::Slot> refused = m.TryAcquire();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "all workers under rm_statuscommunication routine manager are busy");
  EXPECT_EQ(m.Execute(std::make_unique<BlockingJob>(gate)).Message(),
            "all workers under rm_statuscommunication routine manager are busy");
  EXPECT_EQ(gate.quit.load(), 1);

  // Moving a slot moves its place, it does not take another or give it back.
  RoutineManager::Slot moved = std::move(*first);
  EXPECT_FALSE(static_cast<bool>(*first));
  EXPECT_EQ(m.Workers(), 3);
  moved.Release();
  moved.Release();
  EXPECT_EQ(m.Workers(), 2);
  // Assigning over a held slot gives the old one back.
  RoutineManager::Slot again = std::move(*m.TryAcquire());
  again = std::move(*second);
  EXPECT_EQ(m.Workers(), 2);
  { RoutineManager::Slot gone = std::move(again); }
  EXPECT_EQ(m.Workers(), 1);

  gate.Let(1);
  WaitForWorkers(m, 0);
}

TEST(RoutineManagerTest, SlotsOutliveTheManager) {
  RoutineManager::Slot kept;
  {
    RoutineManager m("rm_short", 1);
    kept = std::move(*m.TryAcquire());
  }
  EXPECT_TRUE(static_cast<bool>(kept));
  kept.Release();
  EXPECT_FALSE(static_cast<bool>(kept));
}

}  // namespace
}  // namespace utilroutinemanager
