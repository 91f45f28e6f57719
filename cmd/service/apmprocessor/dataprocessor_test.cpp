/*
 * Tests the processor against a real configuration store, queue, metrics store and shutdown
 * handler, with recording hooks in place of the later pipeline stages. Some tests hand single
 * records straight to ProcessAPMData and look at the log, the metrics and the health counters. The
 * others run the blocking loop on a thread of its own, wait for a visible effect, stop the loop
 * and join before they read what the hooks recorded. The last one also checks how the start delay
 * is read from its environment value.
 */
#include "cmd/service/apmprocessor/dataprocessor.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/service/apmprocessor/intake.h"
#include "cmd/service/apmprocessor/test_support.h"
#include "pkg/utilrecover/recover.h"
#include "pkg/utiltest/capture_log.h"
#include "pkg/utiltest/eventually.h"
#include "pkg/utiltest/temp_root.h"

namespace apmprocessor {
namespace {

using std::chrono::milliseconds;
using testing::kInstanceId;
using testing::Recorded;
using testing::Transaction;
using transactiondata::APMData;

// Bounds how long a loop under test blocks on an empty queue, and so how long a join after Stop()
// takes.
constexpr milliseconds kShortWait{20};

// Members are built in the order of their declaration and the processor holds references to
// several of them, so it must stay last. Being destroyed first, it also never outlives what it
// refers to.
class ProcessorTest : public ::testing::Test {
 protected:
  // Registers `id` with the collector's `code`.
  void Register(const std::string& id, int64_t code) {
    response::InstanceInformation information;
    information.Instance_identifier = "PHP-Shop-web01-" + id;
    configurations_.CreateInstanceDetails(id, information);
    // The code goes into the collector's own answer format: 911 gives
    // {"data":{"response-code":911}}. The instance is created first, then updated with this
    // answer.
    ASSERT_TRUE(configurations_.UpdateInstanceConfiguration(
        R"({"data":{"response-code":)" + std::to_string(code) + "}}", id));
  }
  // Looks with Find, not FindOrCreate, so that the question does not itself make the record it
  // asks about. It takes the lock, which the caller must therefore not hold.
  bool HasRecord(const std::string& id) {
    auto lock = metrics_.Acquire();
    return metrics_.Find(lock, id) != nullptr;
  }
  std::size_t NamesOf(const std::string& id) {
    auto lock = metrics_.Acquire();
    InstanceMetrics* record = metrics_.Find(lock, id);
    // A missing record gives 0 just like an empty list; a test that needs the difference asks
    // HasRecord as well.
    return record ? record->Transaction_name_list->Size() : 0;
  }
  APMData WithId(std::string id, std::string name = "/shop/checkout") {
    APMData record = Transaction(std::move(name));
    record.Application_info.Instance_id = std::move(id);
    return record;
  }

  utiltest::TempRoot root_;
  utiltest::CaptureLog log_;
  instanceconfig::InstanceConfigurationStore configurations_{root_.path().string(), log_.log()};
  // At 1 GiB the budget is far from used up, so in the capacity test it is the number of records
  // that makes the queue refuse, not their bytes.
  utildatatype::MemoryBudget budget_{std::size_t{1} << 30};
  datachannel::APMDataQueue queue_{datachannel::kAPMDataQueueCapacity, budget_};
  InstanceMetricsStore metrics_{log_.log()};
  utilshutdown::ShutdownHandler shutdown_;
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  health::Counters health_;
  APMDataProcessor processor_{log_.log(),
                              queue_,
                              metrics_,
                              configurations_,
                              transactiondata::InitialiseRegularExpressions(log_.log()),
                              testing::RecordingHooks(recorded_),
                              shutdown_,
                              {.wait = kShortWait, .stop_requested = {}, .health = &health_}};
};

// Sends one record per row through the gate and checks its traces: the log line, the metrics
// record, the delivery mark and the aggregated names. The id "unknown-instance" does have a
// configuration; its code 910 is what keeps it out, after its metrics record has been made.
TEST_F(ProcessorTest, Gate) {
  Register("active-instance-1", 911);
  Register("changed-instance", 920);
  Register("unknown-instance", 910);
  struct Case {
    std::string id;
    int64_t type;
    std::string line;  // INFO line of the gate, empty: admitted
    bool record;       // the instance has a metrics record afterwards
    bool delivered;    // the instance is marked as having delivered data
    std::size_t names; // names aggregated for the instance afterwards
  };
  const Case cases[] = {
      {"", 0, "Dropped [/shop/checkout] transaction because instance id is empty", false, false, 0},
      {"no-such-instance", 0, "Dropped [/shop/checkout] transaction because instance configuration unavailable", false,
       false, 0},
      {"unknown-instance", 0, "Dropped [/shop/checkout] transaction because instance is not active", true, false, 0},
      {"active-instance-1", 1, "", true, true, 0},  // passes the gate, not aggregated
      {"changed-instance", 0, "", true, true, 1},
  };
  for (const Case& c : cases) {
    APMData record = WithId(c.id);
    record.Type = c.type;
    processor_.ProcessAPMData(std::move(record));
    if (!c.line.empty()) {
      // Exactly one line per row works because the three drop messages differ from one another.
      EXPECT_EQ(log_.Count("INFO", c.line), 1) << c.id;
    }
    EXPECT_EQ(HasRecord(c.id), c.record) << c.id;
    EXPECT_EQ(metrics_.ApplicationCommunicationStatus().Exists(c.id), c.delivered) << c.id;
    EXPECT_EQ(NamesOf(c.id), c.names) << c.id;
  }
  // Two rows pass the gate, but the one of type 1 is not aggregated, which leaves changed-instance
  // as the single processed transaction.
  EXPECT_EQ(log_.Count("INFO", "Processing transaction [/shop/checkout]"), 1);
  // Matches the three rows whose record column is true; the empty and the unregistered id are
  // turned away before the store is touched.
  EXPECT_EQ(log_.Count("INFO", "Creating instance metrics for ["), 3);
}

// Checks that a record raises the received count of its slot by one and at most one drop reason
// with it. The counters are compared with their values just before the call, since several rows
// share the slot of "active".
TEST_F(ProcessorTest, CountsEachRecordInTheSlotOfItsInstanceWithTheReasonOfItsDrop) {
  Register("active", 911);
  Register("inactive", 910);
  struct Case {
    std::string name;
    APMData record;
    std::optional<health::DropReason> dropped;  // none: processed
  };
  APMData background = WithId("active");
  background.Transaction_info.Transaction_type = 0;  // background tracking is off by default
  Case cases[] = {
      {"processed", WithId("active"), std::nullopt},
      {"no id", WithId(""), health::DropReason::kEmptyId},
      {"no configuration", WithId("never-registered"), health::DropReason::kUnknownInstance},
      {"inactive", WithId("inactive"), health::DropReason::kInactive},
      {"dropped by a setting", background, health::DropReason::kSkipped},
      {"processing fails", WithId("active", ""), health::DropReason::kFailed},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied, because the record is moved away below while the slot is still being checked.
    const std::string id = c.record.Application_info.Instance_id;
    health::InstanceCounters& slot = health_.Instance(id);
    const uint64_t received = health::Read(slot.received);
    std::array<uint64_t, health::kDropReasons> before{};
    for (std::size_t r = 0; r < health::kDropReasons; ++r) before[r] = health::Read(slot.dropped[r]);
    if (c.dropped == health::DropReason::kFailed) {
      // The failure must both leave ProcessAPMData as an exception and be counted; received goes
      // up for this record too, as it is counted before the gate.
      EXPECT_ANY_THROW(processor_.ProcessAPMData(std::move(c.record)));  // the name is missing
    } else {
      processor_.ProcessAPMData(std::move(c.record));
    }
    EXPECT_EQ(health::Read(slot.received), received + 1);
    for (std::size_t r = 0; r < health::kDropReasons; ++r) {
      const bool this_reason = c.dropped.has_value() && static_cast<std::size_t>(*c.dropped) == r;
      // All reasons are compared, not just the expected one, so a record counted under two reasons
      // would show. For the processed row no reason may move.
      EXPECT_EQ(health::Read(slot.dropped[r]), before[r] + (this_reason ? 1 : 0))
          << health::DropReasonName(static_cast<health::DropReason>(r));
    }
  }
}

// Checks the threshold from both sides, 99 sets and then 100, and that the sender can take the
// processing lock when it is called.
TEST_F(ProcessorTest, EarlySendFromOneHundredWaitingSpanSetsAfterTheLockIsReleased) {
  Register(kInstanceId, 911);
  struct LockChecking : EarlySpanSend {
    explicit LockChecking(InstanceMetricsStore& store) : metrics(store) {}
    void SendAPMAllTraceOnlyForInstanceId(const std::string& id) override {
      // TryAcquire instead of Acquire: if the processor still held the lock, the test would fail
      // here rather than hang.
      auto lock = metrics.TryAcquire();
      ASSERT_TRUE(lock.owns_lock());
      // Clears the sets as a real send would, which the last check of the test looks for.
      metrics.Find(lock, id)->Tracespan_metrics_map.clear();
      ++sends;
    }
    InstanceMetricsStore& metrics;
    int sends = 0;
  };
  auto sender = std::make_shared<LockChecking>(metrics_);
  PipelineHooks hooks = testing::RecordingHooks(recorded_);
  hooks.early_send = sender;
  // The fixture's processor received its hooks when it was built, so a different sender needs a
  // processor of its own. It shares the fixture's stores.
  APMDataProcessor processor(log_.log(), queue_, metrics_, configurations_,
                             transactiondata::InitialiseRegularExpressions(log_.log()), hooks, shutdown_, {});

  recorded_->span_sets_per_transaction = 99;
  processor.ProcessAPMData(Transaction("/a"));
  EXPECT_EQ(sender->sends, 0);
  recorded_->span_sets_per_transaction = 1;  // 100 waiting now
  APMData second = Transaction("/b");
  // With its own trace id the second record adds its set beside the 99 waiting ones, which makes
  // 100 and meets the threshold.
  second.Transaction_info.Trace_id = "other-trace";
  processor.ProcessAPMData(std::move(second));
  EXPECT_EQ(sender->sends, 1);
  auto lock = metrics_.Acquire();
  EXPECT_TRUE(metrics_.Find(lock, kInstanceId)->Tracespan_metrics_map.empty());
}

// Fills the queue before any consumer runs, so the record that is refused is known beforehand: the
// last one.
TEST_F(ProcessorTest, TakesEveryQueuedRecordInOrderAndRefusesTheOneBeyondCapacity) {
  Register(kInstanceId, 911);
  // The bound is inclusive on purpose: one record more than the capacity is offered. The index as
  // trace id lets the order be checked afterwards.
  for (std::size_t i = 0; i <= datachannel::kAPMDataQueueCapacity; ++i) {
    APMData record = Transaction("/checkout");
    record.Transaction_info.Trace_id = std::to_string(i);
    datachannel::InsertIntoAPMDataQueue(std::move(record), 1000, queue_, log_.log());
  }
  EXPECT_EQ(log_.Count("WARNING", "Cannot insert APM data into storage [queue size full]"), 1);
  // The refused record must leave no charge behind, so the sum covers exactly the queued ones at
  // 1000 bytes each.
  EXPECT_EQ(budget_.Used(), 1000u * datachannel::kAPMDataQueueCapacity);

  std::thread task([&] { processor_.StartAPMDataprocessor(); });
  // Zero means processed, not just taken, because a record's charge is held until its processing
  // ends. Stopping earlier could leave records in the queue.
  EXPECT_TRUE(utiltest::Eventually([&] { return budget_.Used() == 0; }));
  processor_.Stop();
  task.join();
  // Read after the join, so the processor's thread can no longer be adding to the list.
  ASSERT_EQ(recorded_->trace_ids.size(), datachannel::kAPMDataQueueCapacity);
  for (std::size_t i = 0; i < recorded_->trace_ids.size(); ++i) EXPECT_EQ(recorded_->trace_ids[i], std::to_string(i));
}

// Runs the loop under RecoverOnPanic, as the service does. The first record throws, the loop is
// entered again, and the second record must come through without the first being tried once more.
TEST_F(ProcessorTest, FailedRecordIsReportedOnceAndTheNextOneIsProcessed) {
  Register(kInstanceId, 911);
  utilrecover::PanicQueue panics;
  std::vector<std::string> reports;
  std::atomic<bool> done{false};
  // Collects the reports on its own thread; the vector is read by the test after this thread has
  // been joined. The short wait lets it notice the end flag.
  std::thread listener([&] {
    while (!done) {
      if (auto report = panics.Receive(kShortWait)) reports.push_back(*report);
    }
  });
  std::thread task([&] { utilrecover::RecoverOnPanic([&] { processor_.StartAPMDataprocessor(); }, &panics); });

  APMData unnamed = Transaction("");
  // The key is entered in the instance's record before the missing name makes the processing fail,
  // which shows below that earlier steps are not undone.
  unnamed.Transaction_info.Rum_appkey = "rum-key";
  // A successful Enqueue gives a result that tests false, hence ASSERT_FALSE.
  ASSERT_FALSE(queue_.Enqueue(std::move(unnamed)));
  ASSERT_FALSE(queue_.Enqueue(Transaction("/after")));
  // The failed record adds no name, so a count of 1 shows that "/after" has got through.
  EXPECT_TRUE(utiltest::Eventually([&] { return NamesOf(kInstanceId) == 1; }));
  processor_.Stop();
  task.join();
  done = true;
  listener.join();

  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("retrying function execution, panic [")) << reports[0];
  EXPECT_NE(reports[0].find("transaction name is empty"), std::string::npos) << reports[0];
  // Shows that the exception released the lock. The temporary gives it back at the end of the
  // statement, so the Acquire below does not block.
  EXPECT_TRUE(metrics_.TryAcquire().owns_lock());
  {
    auto lock = metrics_.Acquire();
    EXPECT_TRUE(metrics_.Find(lock, kInstanceId)->Rum_appkey_list->Exists("rum-key"));  // earlier steps stay
  }
  EXPECT_EQ(log_.Count("INFO", "Transaction [transaction/http/after] processed"), 1);
  // The comma expression flushes the log before its lines are fetched, so lines still on their way
  // are checked too.
  for (const auto& line : (log_.Flush(), log_.Lines())) EXPECT_NE(line.level, "WARNING") << line.message;
}

// The first half stops a loop that is waiting on an empty queue; the second enters a loop whose
// service is already stopping.
TEST_F(ProcessorTest, StopsWithinOneWaitAndAReentryAfterAStopReturnsAtOnce) {
  std::thread task([&] { processor_.StartAPMDataprocessor(); });
  // Notifying succeeds once the loop has registered its listener, so the repeated attempts wait
  // for the start and deliver the stop in one.
  ASSERT_TRUE(utiltest::Eventually([&] { return shutdown_.NotifyListener(kAPMDataProcessorListener); }));
  task.join();  // within one wait

  APMDataProcessor stopping(log_.log(), queue_, metrics_, configurations_,
                            transactiondata::InitialiseRegularExpressions(log_.log()), {}, shutdown_,
                            {.wait = milliseconds(60000), .stop_requested = [] { return true; }});
  // The waiting record makes a wrongly entered loop visible: it would be taken at once, and the
  // size checked at the end would be 0.
  ASSERT_FALSE(queue_.Enqueue(Transaction("/never")));
  const auto start = std::chrono::steady_clock::now();
  stopping.StartAPMDataprocessor();
  // The limit lies well below the 60 second wait, so a loop that blocked on the queue would not
  // meet it, while a slow machine still does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(30000));
  EXPECT_EQ(queue_.Size(), 1u);  // nothing taken
}

// The delay of 60 seconds stands for a stalled processor. The stop arrives during the pause, and
// the loop condition is then false before the first take, so the record stays queued.
TEST_F(ProcessorTest, AStartDelayHoldsRecordsBackUntilTheStop) {
  APMDataProcessor held(log_.log(), queue_, metrics_, configurations_,
                        transactiondata::InitialiseRegularExpressions(log_.log()), {}, shutdown_,
                        {.wait = kShortWait, .start_delay = milliseconds(60000), .stop_requested = {}});
  ASSERT_FALSE(queue_.Enqueue(Transaction("/held")));
  std::thread task([&] { held.StartAPMDataprocessor(); });
  ASSERT_TRUE(utiltest::Eventually([&] { return shutdown_.NotifyListener(kAPMDataProcessorListener); }));
  task.join();  // the delay ends at the stop
  EXPECT_EQ(queue_.Size(), 1u);

  struct Case {
    const char* value;
    long long ms;
  };
  // A plain count of milliseconds is accepted, as in "250"; an unset, empty or negative value, or
  // one with a unit such as "12ms", gives no delay.
  const Case cases[] = {{nullptr, 0}, {"", 0}, {"250", 250}, {"-5", 0}, {"0", 0}, {"12ms", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(StartDelayFromEnvironment(c.value).count(), c.ms) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace apmprocessor
