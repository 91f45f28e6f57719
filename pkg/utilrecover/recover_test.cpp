#include "pkg/utilrecover/recover.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utiltest/system.h"

namespace utilrecover {

// Outside the anonymous namespace and not inlined, so the trace can name it.
[[gnu::noinline]] void SupervisedTaskForTrace(PanicQueue* q) {
  HandlePanic([] { throw std::runtime_error("traced"); }, q);
}

namespace {

using std::chrono::hours;

// Receives reports on a thread of its own until `count` have arrived.
std::vector<std::string> Collect(PanicQueue& q, int count) {
  std::vector<std::string> reports;
  while (static_cast<int>(reports.size()) < count) {
    if (auto r = q.Receive(hours(1))) reports.push_back(*r);
  }
  return reports;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(RecoverTest, RecoverOnPanicRetriesUntilBodyReturns) {
  PanicQueue q;
  int runs = 0;
  std::vector<std::string> reports;
  std::thread listener([&] { reports = Collect(q, 3); });
  RecoverOnPanic(
      [&] {
        if (++runs <= 3) throw std::runtime_error("fail " + std::to_string(runs));
      },
      &q);
  listener.join();
  EXPECT_EQ(runs, 4);  // three failures, then one normal return
  ASSERT_EQ(reports.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(StartsWith(reports[i], "retrying function execution, panic [fail " +
                                           std::to_string(i + 1) + "] triggered at\n"))
        << reports[i];
  }
  // Nothing more was sent after the body returned.
  EXPECT_EQ(q.Receive(std::chrono::milliseconds(10)), std::nullopt);
}

TEST(RecoverTest, RecoverOnPanicWithoutQueueRetriesQuietly) {
  int runs = 0;
  RecoverOnPanic([&] {
    if (++runs < 5) throw 42;
  });
  EXPECT_EQ(runs, 5);
}

TEST(RecoverTest, StoppingWrappersReportOnceAndReturn) {
  struct Case {
    const char* name;
    void (*wrapper)(const Body&, PanicQueue*);
    Body body;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"ExecuteSafe std", ExecuteSafe, [] { throw std::logic_error("bad index"); },
       "function execution stopped, panic [bad index] triggered at\n"},
      {"HandlePanic std", HandlePanic, [] { throw std::out_of_range("map::at"); },
       "function execution stopped, panic [map::at] triggered at\n"},
      {"ExecuteSafe other kind", ExecuteSafe, [] { throw 7; },
       "function execution stopped, panic [unknown exception] triggered at\n"},
      {"HandlePanic error value", HandlePanic, [] { throw utilerror::Error("nil map"); },
       "function execution stopped, panic [nil map] triggered at\n"},
  };
  for (const Case& c : cases) {
    PanicQueue q;
    std::vector<std::string> reports;
    std::thread listener([&] { reports = Collect(q, 1); });
    int runs = 0;
    c.wrapper(
        [&] {
          ++runs;
          c.body();
        },
        &q);
    listener.join();
    EXPECT_EQ(runs, 1) << c.name;
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_TRUE(StartsWith(reports[0], c.want_prefix)) << c.name << ": " << reports[0];
  }
}

TEST(RecoverTest, WithoutQueueFailureIsSwallowed) {
  for (auto wrapper : {ExecuteSafe, HandlePanic}) {
    int runs = 0;
    wrapper(
        [&] {
          ++runs;
          throw std::runtime_error("x");
        },
        nullptr);
    EXPECT_EQ(runs, 1);
  }
}

TEST(RecoverTest, NormalReturnSendsNothing) {
  PanicQueue q;
  bool ran = false;
  ExecuteSafe([&] { ran = true; }, &q);  // would hang if it tried to send
  EXPECT_TRUE(ran);
  EXPECT_EQ(q.Receive(std::chrono::milliseconds(10)), std::nullopt);
}

TEST(RecoverTest, ReportCarriesStackTrace) {
  PanicQueue q;
  std::vector<std::string> reports;
  std::thread listener([&] { reports = Collect(q, 1); });
  SupervisedTaskForTrace(&q);
  listener.join();
  ASSERT_EQ(reports.size(), 1u);
  const std::string& r = reports[0];
  const std::string head = "function execution stopped, panic [traced] triggered at\n";
  ASSERT_TRUE(StartsWith(r, head)) << r;
  if (utiltest::kWindows) {
    // Frames by module and offset: the test program's own code is among them.
    EXPECT_NE(r.find(".exe+0x"), std::string::npos) << r;
  } else {
    // The trace names the supervised task's callers.
    EXPECT_NE(r.find("SupervisedTaskForTrace"), std::string::npos) << r;
  }
}

TEST(RecoverTest, ReportTexts) {
  EXPECT_EQ(RetryingReport("d", "t"), "retrying function execution, panic [d] triggered at\nt");
  EXPECT_EQ(StoppedReport("d", "t"), "function execution stopped, panic [d] triggered at\nt");
}

}  // namespace
}  // namespace utilrecover
