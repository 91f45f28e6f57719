#include "pkg/utilshutdown/shutdown.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace utilshutdown {
namespace {

using std::chrono::milliseconds;

TEST(ShutdownTest, NotifyAllClearsEveryRegisteredFlag) {
  ShutdownHandler handler;
  auto a = handler.GetListener("sl_service");
  auto b = handler.GetListener("sl_panic");
  EXPECT_TRUE(a->Running());
  EXPECT_TRUE(b->Running());
  handler.NotifyAllListeners();
  EXPECT_FALSE(a->Running());
  EXPECT_FALSE(b->Running());
}

TEST(ShutdownTest, SecondGetListenerUnderSameNameReplacesFirst) {
  ShutdownHandler handler;
  auto first = handler.GetListener("sl_datasegregator");
  auto second = handler.GetListener("sl_datasegregator");
  EXPECT_EQ(handler.Size(), 1u);
  handler.NotifyAllListeners();
  EXPECT_FALSE(second->Running());
  EXPECT_TRUE(first->Running());  // no longer reached by the handler
}

TEST(ShutdownTest, NotifyAndRemoveOneByName) {
  ShutdownHandler handler;
  auto a = handler.GetListener("a");
  auto b = handler.GetListener("b");
  EXPECT_TRUE(handler.NotifyListener("a"));
  EXPECT_FALSE(handler.NotifyListener("missing"));
  EXPECT_FALSE(a->Running());
  EXPECT_TRUE(b->Running());

  handler.RemoveListener("b");
  handler.NotifyAllListeners();
  EXPECT_TRUE(b->Running());
  EXPECT_EQ(handler.Size(), 1u);
}

TEST(ShutdownTest, AddListenerRegistersAGivenFlag) {
  ShutdownHandler handler;
  auto mine = std::make_shared<ShutdownListener>();
  handler.AddListener("x", mine);
  handler.NotifyAllListeners();
  EXPECT_FALSE(mine->Running());
}

// A task that (re)starts after the stop registers its flag late: it must
// still stop, by either way of registering.
TEST(ShutdownTest, FlagRegisteredAfterTheStopIsClearedAtOnce) {
  ShutdownHandler handler;
  handler.NotifyAllListeners();
  auto late = handler.GetListener("sl_datasegregator");
  EXPECT_FALSE(late->Running());
  EXPECT_FALSE(late->SleepFor(std::chrono::hours(1)));
  auto given = std::make_shared<ShutdownListener>();
  handler.AddListener("sl_datacommunication", given);
  EXPECT_FALSE(given->Running());
}

TEST(ShutdownTest, SleepForRunsItsCourseWhileFlagIsSet) {
  ShutdownListener l;
  EXPECT_TRUE(l.SleepFor(milliseconds(0)));
  EXPECT_TRUE(l.SleepFor(milliseconds(5)));
}

TEST(ShutdownTest, SleepForReturnsAtOnceOnClearedFlag) {
  ShutdownListener l;
  l.Shutdown();
  // A cleared flag must not sleep at all; if it did, this would take an hour.
  EXPECT_FALSE(l.SleepFor(std::chrono::hours(1)));
}

TEST(ShutdownTest, SleepForWokenByShutdown) {
  ShutdownHandler handler;
  auto l = handler.GetListener("sl_pollintervaltask");
  bool slept_through = true;
  // A missed wake-up holds the sleeper for an hour: the test hangs.
  std::atomic<bool> started{false};
  std::thread sleeper([&] {
    started = true;
    slept_through = l->SleepFor(std::chrono::hours(1));
  });
  // Give the sleeper time to reach its wait; the outcome must be the same
  // whether or not it got there first.
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(milliseconds(20));
  handler.NotifyAllListeners();
  sleeper.join();
  EXPECT_FALSE(slept_through);
}

TEST(ShutdownTest, OnShutdownCallbacksRunOnceBeforeAnyFlagClears) {
  ShutdownHandler handler;
  std::vector<std::shared_ptr<ShutdownListener>> others;
  for (const char* name : {"sl_service", "sl_pollintervaltask", "sl_panic", "sl_statuscommunication",
                           "sl_datacommunication", "sl_datasegregator", "sl_apmdataprocessor", "sl_cmdataprocessor"}) {
    others.push_back(handler.GetListener(name));
  }
  auto flag = handler.GetListener("sl_arhconnect");
  auto all_running = [&] {
    for (auto& other : others) {
      if (!other->Running()) return "after";
    }
    return flag->Running() ? "before" : "after";
  };
  std::vector<std::string> calls;
  // Whichever flags the handler reaches first, none is cleared yet.
  flag->OnShutdown([&] { calls.push_back(std::string("first ") + all_running()); });
  flag->OnShutdown([&] { calls.push_back(std::string("second ") + all_running()); });
  EXPECT_TRUE(calls.empty());
  handler.NotifyAllListeners();
  EXPECT_EQ(calls, (std::vector<std::string>{"first before", "second before"}));
  EXPECT_FALSE(flag->Running());
  flag->Shutdown();  // a second stop calls nobody again
  EXPECT_EQ(calls.size(), 2u);
  flag->OnShutdown([&] { calls.push_back("late"); });  // already cleared: at once
  EXPECT_EQ(calls.back(), "late");
}

}  // namespace
}  // namespace utilshutdown
