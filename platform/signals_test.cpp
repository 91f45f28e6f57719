#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace platform {
namespace {

TEST(SignalRouterTest, NewestReceiverFirstAndFallThrough) {
  SignalRouter router;
  std::string trace;
  int base = router.Push([&](int s) {
    trace += "base" + std::to_string(s) + " ";
    return true;
  });
  int picky = router.Push([&](int s) {
    trace += "picky" + std::to_string(s) + " ";
    return s == SIGTERM;
  });
  EXPECT_TRUE(router.Deliver(SIGTERM));
  EXPECT_TRUE(router.Deliver(SIGINT));
  EXPECT_EQ(trace, "picky15 picky2 base2 ");

  trace.clear();
  router.Remove(picky);
  EXPECT_TRUE(router.Deliver(SIGTERM));
  EXPECT_EQ(trace, "base15 ");
  router.Remove(base);
  EXPECT_FALSE(router.Deliver(SIGTERM));
}

TEST(SignalRouterTest, RealSignalReachesTheReceiver) {
  SignalRouter router;
  std::mutex mu;
  std::condition_variable cv;
  int got = 0;
  router.Push([&](int s) {
    std::lock_guard<std::mutex> lock(mu);
    got = s;
    cv.notify_all();
    return true;
  });
  ASSERT_FALSE(router.Start({SIGUSR1}));
  EXPECT_TRUE(router.Start({SIGUSR1}));  // once only
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got != 0; }));
  EXPECT_EQ(got, SIGUSR1);
  lock.unlock();
  router.Stop();
}

}  // namespace
}  // namespace platform
