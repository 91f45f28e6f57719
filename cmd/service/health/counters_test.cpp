/*
 * Exercises the counters through direct calls and through TakeSnapshot(), then CountingSender
 * around a sender with a canned response. Times are plain numbers handed in by the tests, so
 * results do not depend on a clock. One test adds from several threads at once.
 */
#include "cmd/service/health/counters.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cmd/service/health/counting_sender.h"
#include "cmd/service/health/snapshot.h"

namespace health {
namespace {

// The cases pin the edges of the match: a kind that begins like another, a base path before the
// kind, a kind that appears only in the query, a host that looks like part of a path, and an empty
// URL.
TEST(CountersTest, RequestKindsAreFoundByThePathOfTheUrl) {
  struct Case {
    std::string url;
    std::string kind;
  };
  const Case cases[] = {
      {"https://collector.local/arh/data?license.key=k&instance_id=i", "/arh/data"},
      {"http://127.0.0.1:9/arh/trace_spans?license.key=k", "/arh/trace_spans"},
      {"http://127.0.0.1:9/arh/trace?license.key=k", "/arh/trace"},
      {"https://host/base/rrh/datalake/v1/metrics?app_key=a", "/rrh/datalake/v1/metrics"},
      {"https://host/arh/connect", "/arh/connect"},
      {"https://host/arh/other?x=/arh/data", "other"},
      {"https://arh/data", "other"},  // a host name, not a path
      {"", "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestKindName(RequestKindIndex(c.url)), c.kind) << c.url;
  }
}

// Bytes count for failed requests too: 100 + 50 + 25 = 175. The last send is the connect request,
// whatever kind the other readings belong to.
TEST(CountersTest, RequestsCountPerKindWithTheLastFailureAndTheLastSend) {
  Counters counters;
  counters.RequestDone("http://h/arh/data?k", 100, "", 1000);
  counters.RequestDone("http://h/arh/data?k", 50, "response code not OK (503)", 2000);
  counters.RequestDone("http://h/arh/data?k", 25, "", 3000);
  counters.RequestDone("http://h/arh/connect", 7, "connection refused", 4000);

  Snapshot s = TakeSnapshot(counters, 5000);
  // A bare path has no "://", so RequestKindIndex() matches it as it stands.
  const RequestReading& data = s.requests[RequestKindIndex("/arh/data")];
  EXPECT_EQ(data.sent, 3u);
  EXPECT_EQ(data.failed, 1u);
  EXPECT_EQ(data.bytes, 175u);
  EXPECT_EQ(data.last_success_ms, 3000);
  EXPECT_EQ(data.last_failure_ms, 2000);
  EXPECT_EQ(data.last_failure_reason, "response code not OK (503)") << "a later success keeps the reason";
  EXPECT_EQ(s.last_send.kind, "/arh/connect");
  EXPECT_EQ(s.last_send.time_ms, 4000);
  EXPECT_FALSE(s.last_send.ok);
  EXPECT_EQ(s.last_send.reason, "connection refused");
}

TEST(CountersTest, InstanceSlotsAreStableAndBoundedInNumber) {
  Counters counters;
  InstanceCounters& first = counters.Instance("a");
  EXPECT_EQ(&counters.Instance("a"), &first);
  // Starts at 1 because "a" already holds a slot: 1 + 999 ids fill the 1000 slots exactly.
  for (std::size_t i = 1; i < kMaxInstanceSlots; ++i) counters.Instance("id-" + std::to_string(i));
  // The first id over the bound makes the shared slot; the next one must get the same address,
  // while "a" still finds its own.
  InstanceCounters& beyond = counters.Instance("one-too-many");
  EXPECT_EQ(&counters.Instance("another-one"), &beyond) << "instances beyond the bound share one slot";
  EXPECT_EQ(&counters.Instance("a"), &first);
  const auto instances = counters.Instances();
  EXPECT_EQ(instances.size(), kMaxInstanceSlots + 1);
  bool other_listed = false;
  // Checks name and address together, so the listed entry is the very slot the late ids were
  // given.
  for (const auto& [id, slot] : instances) other_listed |= id == kOtherInstances && slot == &beyond;
  EXPECT_TRUE(other_listed);
}

// Follows one baseline through two cycles: live totals before the first, then only the difference
// between the stored totals.
TEST(CountersTest, IntervalDropsAreTheDifferenceBetweenTwoCycles) {
  Counters counters;
  counters.process.start_ms = 100;
  counters.Instance("a").Drop(DropReason::kUnknownInstance);
  counters.Instance("b").Drop(DropReason::kUnknownInstance);
  // No interval has ended, so this sums the live counters of both instances and reports the
  // process start.
  IntervalDrops before_any_cycle = counters.LastInterval();
  EXPECT_EQ(before_any_cycle.start_ms, 100);
  EXPECT_EQ(before_any_cycle.end_ms, 0);
  EXPECT_EQ(before_any_cycle.dropped[static_cast<std::size_t>(DropReason::kUnknownInstance)], 2u);

  // Closes 100 to 1000 and stores the totals, 2 for kUnknownInstance. The next call therefore gets
  // 2 - 2 = 0 for that reason and 1 - 0 = 1 for kInactive.
  counters.EndInterval(1000);
  counters.Instance("a").Drop(DropReason::kInactive);
  counters.EndInterval(2000);
  IntervalDrops last = counters.LastInterval();
  EXPECT_EQ(last.start_ms, 1000);
  EXPECT_EQ(last.end_ms, 2000);
  EXPECT_EQ(last.dropped[static_cast<std::size_t>(DropReason::kUnknownInstance)], 0u);
  EXPECT_EQ(last.dropped[static_cast<std::size_t>(DropReason::kInactive)], 1u);
  // Raises the live counter only; LastInterval() now returns the stored interval, which does not
  // change until the next EndInterval().
  counters.Instance("c").Drop(DropReason::kSkipped);
  EXPECT_EQ(counters.LastInterval().dropped[static_cast<std::size_t>(DropReason::kSkipped)], 0u)
      << "drops of the running interval show after its cycle";
}

// Four threads with 20000 rounds each must give 80000 in both checks. Two threads share each
// instance slot and look it up every round, so making and finding slots is exercised concurrently
// as well as adding.
TEST(CountersTest, ConcurrentAddsLoseNothing) {
  Counters counters;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counters, t] {
      for (int i = 0; i < kEach; ++i) {
        Add(counters.data_port.lines);
        Add(counters.Instance(t % 2 == 0 ? "even" : "odd").received);
      }
    });
  }
  // Joining first makes all the relaxed adds visible to the reads below.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Read(counters.data_port.lines), uint64_t{kThreads} * kEach);
  EXPECT_EQ(Read(counters.Instance("even").received) + Read(counters.Instance("odd").received),
            uint64_t{kThreads} * kEach);
}

// Answers every request with a copy of the same response, without any network.
class FixedSender : public utilhttp::Sender {
 public:
  explicit FixedSender(utilhttp::Response response) : response_(std::move(response)) {}
  utilhttp::Response Send(const utilhttp::Request&) override { return response_; }

 private:
  utilhttp::Response response_;
};

// The body "[1,2]" is 5 bytes and the clock always says 42, so size, time and reason can be
// checked exactly. The code 503 must come back unchanged.
TEST(CountingSenderTest, PassesTheAnswerOnAndCountsIt) {
  Counters counters;
  utilhttp::Response refused;
  refused.Err = utilerror::Error("response code not OK (503)");
  refused.Code = 503;
  CountingSender sender(std::make_shared<FixedSender>(refused), counters, [] { return int64_t{42}; });
  utilhttp::Request request;
  request.Api = "http://127.0.0.1:1/arh/health_check?license.key=k";
  request.Body = "[1,2]";
  utilhttp::Response answer = sender.Send(request);
  EXPECT_EQ(answer.Code, 503);
  const RequestCounters& check = counters.Request(RequestKindIndex("/arh/health_check"));
  EXPECT_EQ(Read(check.sent), 1u);
  EXPECT_EQ(Read(check.failed), 1u);
  EXPECT_EQ(Read(check.bytes), 5u);
  EXPECT_EQ(check.last_failure_ms.load(), 42);
  EXPECT_EQ(counters.LastFailureReason(RequestKindIndex("/arh/health_check")), "response code not OK (503)");
}

}  // namespace
}  // namespace health
