/*
 * Drives an AsyncHandler from outside and checks what becomes of the parts sent to it. Fixture
 * runs the handler's scheduler on a thread of its own; a test sends parts, moves a manual clock
 * past the end of a window, and then reads the assembled record from the APM queue or looks for a
 * warning in the captured log. The number of open assemblies and the bytes they hold show the
 * state in between. Because the scheduler is another thread, effects are waited for with a
 * timeout, while the absence of an effect is checked after a short pause.
 */
#include "cmd/service/asynchandler/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/utiltest/capture_log.h"
#include "pkg/utiltest/eventually.h"

namespace asynchandler {
namespace {

using std::chrono::milliseconds;
using transactiondata::APMData;

constexpr milliseconds kWindow{100};

// The tests look for this text in the captured log, so the wording has to match the handler's. It
// says 2 minutes even though the windows here last 30 or 100 milliseconds: the text does not
// follow the configured window.
std::string DroppedParent(const std::string& trace_id) {
  return "Transaction [" + trace_id + "] dropped because it's parent was not found in past 2 minutes";
}

// Gives a part one span and 10 bytes in, so a merged record tells how many parts went into it: two
// parts make two spans and 20 bytes. An async of 1 makes it the identity part.
APMData Part(const std::string& trace_id, int64_t async, const std::string& span_id) {
  APMData p;
  p.Data = true;
  p.Application_info.Instance_id = "inst-1";
  p.Transaction_info.Async = async;
  p.Transaction_info.Trace_id = trace_id;
  p.Transaction_info.Request_url = "/" + trace_id;
  p.Transaction_info.Bytes_in = 10;
  transactiondata::SpanInfo span;
  span.Spanid = span_id;
  p.Method_info.Span_info.push_back(span);
  return p;
}

std::vector<std::string> SpanIds(const APMData& record) {
  std::vector<std::string> ids;
  for (const transactiondata::SpanInfo& span : record.Method_info.Span_info) ids.push_back(span.Spanid);
  return ids;
}

// An assembler on a manual clock (or the real one) with its scheduler
// running; the APM queue is read by the test.
struct Fixture {
  explicit Fixture(AsyncHandlerOptions options = {}, std::size_t queue_capacity = 100, bool manual_clock = true)
      : apm(queue_capacity) {
    // The default window stands for "not set" here, so a test that names kAsyncAssemblyWindow
    // itself still gets kWindow.
    options.window = options.window == kAsyncAssemblyWindow ? kWindow : options.window;
    if (manual_clock) options.clock = clock;
    handler = std::make_unique<AsyncHandler>(capture.log(), apm, shutdown, options);
    // Start() does not return until the handler is stopped, hence the separate thread.
    scheduler = std::thread([this] { handler->Start(); });
  }
  ~Fixture() {
    // Stop() has to come before the join, which would otherwise wait for a scheduler that never
    // ends. A test may already have stopped and joined it, so Stop() can run a second time here
    // and the join is conditional.
    handler->Stop();
    if (scheduler.joinable()) scheduler.join();
  }

  void Send(APMData part, std::size_t bytes = 1) { handler->ProcessAsyncAPMData(std::move(part), bytes); }
  // Moves the manual clock on and waits until the scheduler had a look.
  void Advance(milliseconds by) {
    clock->Advance(by);
    // The pause spans several polls of the manual clock. Tests need it before they assert that
    // nothing happened, as there is no event to wait for in that case.
    std::this_thread::sleep_for(5 * utilscheduler::kManualClockPoll);
  }
  bool WaitQueued(std::size_t n) {
    return utiltest::Eventually([&] { return apm.Size() >= n; });
  }
  bool WaitOpen(std::size_t n) {
    return utiltest::Eventually([&] { return handler->OpenAssemblies() == n; });
  }

  // The members down to the shutdown handler are declared before the AsyncHandler that is built on
  // them, so they are destroyed after it.
  std::shared_ptr<utilscheduler::ManualClock> clock = std::make_shared<utilscheduler::ManualClock>();
  utiltest::CaptureLog capture;
  datachannel::APMDataQueue apm;
  utilshutdown::ShutdownHandler shutdown;
  std::unique_ptr<AsyncHandler> handler;
  std::thread scheduler;
};

// On the manual clock t1 opens at 0 and ends at 100, t2 opens at 60 and ends at 160. The second
// part of t1 at 60 must not move its end to 160.
TEST(AsyncHandlerTest, PartsOfAWindowBecomeOneTransactionLaterPartsDoNotExtendIt) {
  constexpr milliseconds kLater{60};  // when the second part comes
  Fixture f;
  f.Send(Part("t1", 2, "a1"));
  f.Advance(kLater);
  f.Send(Part("t1", 1, "b1"));
  f.Send(Part("t2", 1, "c1"));  // opens its own window
  // 100 - 60 - 1 = 39 brings the clock to 99, one millisecond before t1 ends.
  f.Advance(kWindow - kLater - milliseconds(1));
  EXPECT_EQ(f.apm.Size(), 0u);
  EXPECT_EQ(f.handler->OpenAssemblies(), 2u);

  // The first part's window has passed; the second part did not move it.
  f.clock->Advance(milliseconds(1));
  ASSERT_TRUE(f.WaitQueued(1));
  std::optional<APMData> record = f.apm.Dequeue();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Transaction_info.Trace_id, "t1");
  // The part that opened the assembly had async 2; the 1 comes from the second part.
  EXPECT_EQ(record->Transaction_info.Async, 1);
  EXPECT_EQ(record->Transaction_info.Bytes_in, 20);
  EXPECT_EQ(SpanIds(*record), (std::vector<std::string>{"a1", "b1"}));
  EXPECT_EQ(f.handler->OpenAssemblies(), 1u);

  // From 100 the clock goes to 159, and the next millisecond ends t2.
  f.Advance(kLater - milliseconds(1));
  EXPECT_EQ(f.apm.Size(), 0u);
  f.clock->Advance(milliseconds(1));
  ASSERT_TRUE(f.WaitQueued(1));
  EXPECT_EQ(f.apm.Dequeue()->Transaction_info.Trace_id, "t2");
  EXPECT_EQ(f.capture.Count("WARNING", ""), 0);
}

TEST(AsyncHandlerTest, LatePartOpensANewWindowThatTheEarlierOneDoesNotClose) {
  Fixture f;
  f.Send(Part("t1", 1, "a1"));
  f.clock->Advance(kWindow);
  ASSERT_TRUE(f.WaitQueued(1));
  EXPECT_EQ(SpanIds(*f.apm.Dequeue()), std::vector<std::string>{"a1"});

  // A part after the window: a new assembly, open for a whole window of its own.
  f.Advance(milliseconds(1));
  // Sent at 101, so this window ends at 201. The part has async 2, and the identity that left with
  // the first record is not remembered, so the new assembly ends with the warning instead of a
  // record.
  f.Send(Part("t1", 2, "late"));
  f.Advance(kWindow - milliseconds(1));
  EXPECT_EQ(f.handler->OpenAssemblies(), 1u);
  f.clock->Advance(milliseconds(1));
  ASSERT_TRUE(f.capture.WaitFor("WARNING", DroppedParent("t1")));
  EXPECT_EQ(f.handler->OpenAssemblies(), 0u);
  EXPECT_EQ(f.apm.Size(), 0u);
}

TEST(AsyncHandlerTest, WithoutTheIdentityPartTheAssemblyIsDropped) {
  // The real clock this time: the window's wait is the scheduler's own.
  health::Counters counters;
  // The counters are declared before the fixture because the handler gets their address and must
  // not outlive them.
  Fixture f({.window = milliseconds(30), .health = &counters}, 100, false);
  f.Send(Part("orphan", 2, "a1"));
  APMData other_instance = Part("orphan", 3, "a2");
  other_instance.Application_info.Instance_id = "inst-2";
  f.Send(other_instance);
  ASSERT_TRUE(f.capture.WaitFor("WARNING", DroppedParent("orphan")));
  // Two parts went in but one warning comes out: the drop is logged per assembly.
  EXPECT_EQ(f.capture.Count("WARNING", "Transaction ["), 1);
  EXPECT_EQ(f.apm.Size(), 0u);
  EXPECT_EQ(f.handler->HeldBytes(), 0u);
  // Each part in the slot of its own instance; the drop in that of the part that opened the assembly.
  EXPECT_EQ(health::Read(counters.Instance("inst-1").async_parts_held), 1u);
  EXPECT_EQ(health::Read(counters.Instance("inst-2").async_parts_held), 1u);
  // Polled, because seeing the warning does not prove that the counter has been raised yet.
  EXPECT_TRUE(utiltest::Eventually([&] { return health::Read(counters.Instance("inst-1").async_expired) == 1; }));
  EXPECT_EQ(health::Read(counters.Instance("inst-2").async_expired), 0u);
}

TEST(AsyncHandlerTest, PartsWithAnEmptyTraceIdShareOneAssembly) {
  Fixture f;
  f.Send(Part("", 2, "a1"));
  f.Send(Part("", 1, "b1"));
  f.Send(Part("", 2, "c1"));
  EXPECT_EQ(f.handler->OpenAssemblies(), 1u);
  f.clock->Advance(kWindow);
  ASSERT_TRUE(f.WaitQueued(1));
  EXPECT_EQ(SpanIds(*f.apm.Dequeue()), (std::vector<std::string>{"a1", "b1", "c1"}));
}

// The clock stands still while the parts are sent, so the 25 windows end at the same instant and
// the order can come from the opening order alone. 25 is odd, so batches of 2 leave a single one
// at the end.
TEST(AsyncHandlerTest, AssembliesEndingTogetherLeaveInOpeningOrderInBatches) {
  Fixture f({.batch = 2}, 1000);
  constexpr int kAssemblies = 25;
  for (int i = 0; i < kAssemblies; ++i) f.Send(Part("t" + std::to_string(i), 1, "s"));
  f.clock->Advance(kWindow);
  ASSERT_TRUE(f.WaitQueued(kAssemblies));
  for (int i = 0; i < kAssemblies; ++i) EXPECT_EQ(f.apm.Dequeue()->Transaction_info.Trace_id, "t" + std::to_string(i));
}

TEST(AsyncHandlerTest, FullAPMQueueDropsTheAssembledTransactionWithItsWarning) {
  Fixture f({}, 1);
  // Takes the queue's only place; false is the result of an insert that worked.
  ASSERT_FALSE(f.apm.Enqueue(APMData{}));
  f.Send(Part("t1", 1, "a1"));
  f.clock->Advance(kWindow);
  ASSERT_TRUE(f.capture.WaitFor("WARNING", "Cannot insert APM data into storage [queue size full]"));
  // The assembly is closed although its record found no place in the queue.
  EXPECT_EQ(f.handler->OpenAssemblies(), 0u);
}

TEST(AsyncHandlerTest, MemoryLimitRefusesPartsUntilAnAssemblyEnds) {
  Fixture f({.memory_limit = 10000});
  // Counts refusals for one trace id. The 10000 in the text is the memory limit given to the
  // fixture, so the two have to change together.
  const auto refusals = [&](const std::string& trace_id) {
    return f.capture.Count("WARNING", "Asynchronous transaction part [" + trace_id +
                                          "] dropped: open assemblies hold their limit of [10000] bytes");
  };
  f.Send(Part("x", 1, "x1"), 3000);
  // Opens y 10 ms after x, so that x can end at 100 while y stays open until 110.
  f.Advance(milliseconds(10));
  f.Send(Part("y", 1, "y1"), 6000);
  f.Send(Part("z", 1, "z1"), 2000);  // 11000 would pass the limit: refused, nothing opened
  f.Send(Part("x", 2, "x2"), 1000);  // exactly the limit
  f.Send(Part("x", 3, "x3"), 1);     // refused; x goes on with what it has
  EXPECT_EQ(f.handler->HeldBytes(), 10000u);
  EXPECT_EQ(f.handler->OpenAssemblies(), 2u);
  EXPECT_EQ(refusals("z"), 1);
  EXPECT_EQ(refusals("x"), 1);

  // x ends: its 4000 bytes return and z fits again.
  f.clock->Advance(kWindow - milliseconds(10));
  ASSERT_TRUE(f.WaitQueued(1));
  EXPECT_EQ(SpanIds(*f.apm.Dequeue()), (std::vector<std::string>{"x1", "x2"}));
  EXPECT_EQ(f.handler->HeldBytes(), 6000u);
  f.Send(Part("z", 1, "z1"), 4000);
  EXPECT_EQ(f.handler->HeldBytes(), 10000u);
  EXPECT_EQ(f.handler->OpenAssemblies(), 2u);
  // Still the refusal from before: the second z was accepted, as 6000 + 4000 is exactly the limit.
  EXPECT_EQ(refusals("z"), 1);
}

// The expected count is the larger of the payload length and the spans times sizeof(SpanInfo). The
// case of 1800 bytes with four spans holds as long as a SpanInfo takes at most 450 bytes; if the
// struct grows past that, the case needs a longer payload.
TEST(CountedBytesTest, PayloadLengthOrWhatTheSpansTakeWhenMore) {
  struct Case {
    std::size_t payload;
    std::size_t spans;
    std::size_t want;
  } cases[] = {
      {1800, 0, 1800},
      {1800, 4, 1800},
      {0, 0, 0},
      // A text of empty spans: "{}," each.
      {3 * 1000 + 40, 1000, 1000 * sizeof(transactiondata::SpanInfo)},
  };
  for (const Case& c : cases) {
    APMData part;
    part.Method_info.Span_info.resize(c.spans);
    EXPECT_EQ(CountedBytes(part, c.payload), c.want) << c.payload << " bytes, " << c.spans << " spans";
  }
}

TEST(AsyncHandlerTest, ConcurrentPartsOfOneTraceIdAreAllMerged) {
  Fixture f;
  constexpr int kThreads = 4;
  constexpr int kPartsEach = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&f, t] {
      // Exactly one of the 800 parts carries the identity; without it the assembly would be
      // dropped and no record would arrive.
      for (int i = 0; i < kPartsEach; ++i) f.Send(Part("shared", t == 0 && i == 0 ? 1 : 2, "s"));
    });
  }
  // The senders are done before the clock moves. A part sent after the window would open a second
  // assembly and be absent from the record.
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(f.handler->OpenAssemblies(), 1u);
  f.clock->Advance(kWindow);
  ASSERT_TRUE(f.WaitQueued(1));
  const APMData record = *f.apm.Dequeue();
  EXPECT_EQ(record.Method_info.Span_info.size(), static_cast<std::size_t>(kThreads * kPartsEach));
  EXPECT_EQ(record.Transaction_info.Bytes_in, 10 * kThreads * kPartsEach);
}

TEST(AsyncHandlerTest, StopDiscardsOpenAssembliesAndEndsTheScheduler) {
  struct Case {
    const char* name;
    int open;
    bool by_flag;  // the stop flag "sl_asynchandler", else Stop()
  } cases[] = {{"two open, by the flag", 2, true}, {"one open, by Stop", 1, false}, {"none open", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (int i = 0; i < c.open; ++i) f.Send(Part("t" + std::to_string(i), 1, "s"), 10);
    // A notification sent before the scheduler has registered would find no listener, and the join
    // below would hang.
    ASSERT_TRUE(utiltest::Eventually([&] { return f.shutdown.Size() == 1; }));  // the scheduler registered its flag
    if (c.by_flag) {
      f.shutdown.NotifyAllListeners();
    } else {
      f.handler->Stop();
    }
    // After the join the scheduler can change nothing more, so the counts below are final.
    f.scheduler.join();
    EXPECT_EQ(f.handler->OpenAssemblies(), 0u);
    EXPECT_EQ(f.handler->HeldBytes(), 0u);
    const std::string line = "Asynchronous transactions not processed at stop [" + std::to_string(c.open) + "]";
    // Counts by the common start of the line, so a line with a wrong number is noticed too. With
    // nothing open, no line is expected.
    EXPECT_EQ(f.capture.Count("INFO", "Asynchronous transactions not processed at stop ["), c.open > 0 ? 1 : 0);
    if (c.open > 0) {
      EXPECT_EQ(f.capture.Count("INFO", line), 1);
    }

    // Nothing is processed afterwards, and later parts are not kept.
    f.Send(Part("after", 1, "s"));
    f.clock->Advance(2 * kWindow);
    EXPECT_EQ(f.handler->OpenAssemblies(), 0u);
    EXPECT_EQ(f.apm.Size(), 0u);
  }
}

}  // namespace
}  // namespace asynchandler
