#include "pkg/utilscheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace utilscheduler {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits on the workers; never reached when all is well.
constexpr std::chrono::milliseconds kPatience{10000};

// What the jobs of a test did, in order. Declared before the scheduler, so
// the workers have ended before it goes.
class Journal {
 public:
  void Add(std::string what) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      entries_.push_back(std::move(what));
    }
    cv_.notify_all();
  }
  // The entries once there are at least `n` (or after kPatience).
  std::vector<std::string> AtLeast(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return entries_.size() >= n; });
    return entries_;
  }
  std::vector<std::string> Now() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

using Entries = std::vector<std::string>;

TEST(SchedulerTest, JobsRunWhenDueInDeadlineThenSchedulingOrder) {
  auto clock = std::make_shared<ManualClock>();
  Journal journal;
  Scheduler scheduler({.workers = 1, .clock = clock});
  for (auto [name, delay] : {std::pair{"hold 120s", 120s}, {"first 60s", 60s}, {"second 60s", 60s}, {"now", 0s}}) {
    scheduler.Schedule(delay, [&journal, name = std::string(name)] { journal.Add(name); });
  }
  EXPECT_EQ(journal.AtLeast(1), Entries({"now"}));
  // With one worker, a probe due now runs after every job due before it.
  clock->Advance(59s);
  scheduler.Schedule(0s, [&] { journal.Add("probe at 59s"); });
  EXPECT_EQ(journal.AtLeast(2), Entries({"now", "probe at 59s"}));
  clock->Advance(1s);
  EXPECT_EQ(journal.AtLeast(4), Entries({"now", "probe at 59s", "first 60s", "second 60s"}));
  EXPECT_EQ(scheduler.Waiting(), 1u);
  EXPECT_FALSE(scheduler.WaitIdle(5ms));
  clock->Advance(60s);
  EXPECT_TRUE(scheduler.WaitIdle(kPatience));
  EXPECT_EQ(journal.Now().back(), "hold 120s");
}

TEST(SchedulerTest, CancelDropsOnTheCallerOnlyBeforeTheStart) {
  Journal journal;
  Scheduler scheduler({.workers = 1});
  std::thread::id dropped_on;
  const TaskId later = scheduler.Schedule(
      1h, [&] { journal.Add("ran later"); },
      [&] {
        dropped_on = std::this_thread::get_id();
        journal.Add("dropped later");
      });
  EXPECT_TRUE(scheduler.Cancel(later));
  EXPECT_EQ(dropped_on, std::this_thread::get_id());
  EXPECT_FALSE(scheduler.Cancel(later));  // dropped once only

  const TaskId now = scheduler.Schedule(0s, [&] { journal.Add("ran now"); }, [&] { journal.Add("dropped now"); });
  ASSERT_TRUE(scheduler.WaitIdle(kPatience));
  EXPECT_FALSE(scheduler.Cancel(now));  // already ran: nothing to drop
  EXPECT_FALSE(scheduler.Cancel(987654));
  EXPECT_EQ(journal.Now(), Entries({"dropped later", "ran now"}));
}

TEST(SchedulerTest, StopDropsWhatWaitsAndLetsRunningJobsEnd) {
  Journal journal;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  TaskId scheduled_while_stopping = 1;
  Scheduler scheduler({.workers = 1});
  scheduler.Schedule(0s, [&] {
    journal.Add("running");
    std::unique_lock<std::mutex> lock(gate_mu);
    gate_cv.wait_for(lock, kPatience, [&] { return open; });
    scheduled_while_stopping = scheduler.Schedule(0s, [&] { journal.Add("ran after stop"); });
    journal.Add("running ended");
  });
  ASSERT_EQ(journal.AtLeast(1), Entries({"running"}));
  for (const char* name : {"due now", "due in an hour"}) {
    const std::string n = name;
    scheduler.Schedule(n == "due now" ? 0s : 1h, [&journal, n] { journal.Add("ran " + n); },
                       [&journal, n] { journal.Add("dropped " + n); });
  }

  std::thread stopper([&] { scheduler.Stop(); });
  // The waiting jobs are dropped at once, while the running one still runs.
  EXPECT_EQ(journal.AtLeast(3), Entries({"running", "dropped due now", "dropped due in an hour"}));
  {
    std::lock_guard<std::mutex> lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  stopper.join();
  EXPECT_EQ(scheduled_while_stopping, kNoTask);
  EXPECT_EQ(scheduler.Schedule(0s, [&] { journal.Add("ran after stop"); }, [&] { journal.Add("dropped"); }),
            kNoTask);
  EXPECT_EQ(journal.Now(), Entries({"running", "dropped due now", "dropped due in an hour", "running ended"}));
}

TEST(SchedulerTest, ManyJobsShareTheFixedWorkers) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> runs{0};
  Scheduler scheduler({.workers = 2});  // declared last: its workers end before what they use
  auto job = [&](bool follow_up) {
    {
      std::lock_guard<std::mutex> lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    ++runs;
    if (runs % 100 == 0) throw std::runtime_error("a failing job");  // swallowed; the worker carries on
    return follow_up;
  };
  for (int i = 0; i < 1000; ++i) {
    scheduler.Schedule(std::chrono::microseconds(i % 7 * 300), [&] {
      // Each job schedules one more from inside the worker.
      scheduler.Schedule(1ms, [&] { job(false); });
      job(true);
    });
  }
  ASSERT_TRUE(scheduler.WaitIdle(kPatience));
  EXPECT_EQ(runs, 2000);
  EXPECT_LE(threads.size(), 2u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(SchedulerTest, AnEarlierJobIsNotHeldBehindALaterOne) {
  Journal journal;
  Scheduler scheduler({.workers = 1});
  scheduler.Schedule(1h, [&] { journal.Add("later"); });
  ASSERT_TRUE(journal.Now().empty());
  scheduler.Schedule(1ms, [&] { journal.Add("earlier"); });
  // A worker asleep until the hour's deadline would miss it: kPatience passes.
  EXPECT_EQ(journal.AtLeast(1), Entries({"earlier"}));
}

}  // namespace
}  // namespace utilscheduler
