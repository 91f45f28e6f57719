/*
 * Drives a SendCycle over an InstanceMetricsStore, with recording lambdas in place of the
 * collector requests, the status check, the health check and the clock. A test fills the store,
 * runs a cycle or an early send, then compares the recorded calls, the log lines and the record's
 * State and Last_send_time with what it expects. Request lambdas run on the cycle's tasks, so what
 * they record is guarded by mu_, while records are reached under the store's own lock. A test has
 * to release that store lock before it calls the cycle, which takes it too.
 */
#include "cmd/service/apmsend/send_cycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>

#include "pkg/utiltest/capture_log.h"
#include "pkg/utiltest/eventually.h"

namespace apmsend {
namespace {

using instancemetrics::kStateCreated;
using instancemetrics::kStateInactiveReported;
using instancemetrics::kStateSent;

const std::string kId = "instance-0123456789abcdef";
// The first 12 characters of kId, "instance-012", and three stars: the form in which log lines
// show the id.
const std::string kShown = "instance-012***";
constexpr int64_t kNow = 1700000000000;

// What a request function saw.
struct Call {
  std::string kind;
  std::string id;
  std::vector<std::string> names;  // the snapshot's transaction names
  std::size_t spans = 0;           // trace-span sets in the snapshot
  std::size_t apdex = 0;           // web entries in the snapshot
};

class SendCycleTest : public ::testing::Test {
 protected:
  SendCycleTest() { cycle_ = std::make_unique<SendCycle>(Dependencies()); }

  SendCycleDependencies Dependencies() {
    RequestFunctions requests;
    requests.data = Recorder("data");
    requests.trace = Recorder("trace");
    requests.trace_spans = Recorder("trace_spans");
    requests.agent_config_update = Recorder("agent_config_update");
    return SendCycleDependencies{
        capture_.log(),
        store_,
        std::move(requests),
        [this](const std::string& id) {
          std::lock_guard<std::mutex> lock(mu_);
          status_checks_.push_back(id);
          // operator[] yields false for an id that no test has set, so such an instance counts as
          // not answering.
          return reachable_[id];
        },
        [this](const std::string& id, int64_t status) {
          std::lock_guard<std::mutex> lock(mu_);
          health_checks_.emplace_back(id, status);
          // Runs with mu_ held, so this hook must not call Calls() or HealthChecks(), which lock
          // mu_ themselves.
          if (on_health_check_) on_health_check_();
          return health_check_accepted_;
        },
        [this] { return now_.load(); },
        &panic_queue_};
  }

  RequestFunction Recorder(std::string kind) {
    return [this, kind](const std::string& id, const InstanceMetrics& snapshot) {
      // Throws before anything is recorded, so a failing request leaves no Call. The name is read
      // without mu_ and has to be set before the cycle starts.
      if (kind == failing_request_) throw std::runtime_error("request body failed");
      // The name list is dereferenced for every kind of request, so even the span-only record of
      // an early send must carry a list, if an empty one.
      Call call{kind, id, snapshot.Transaction_name_list->Snapshot(), snapshot.Tracespan_metrics_map.size(),
                snapshot.Apdex_metrics_map.size()};
      std::sort(call.names.begin(), call.names.end());
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(call);
        // Copied under mu_ but called after its release: a hook that waits for the other requests
        // would otherwise keep them from getting this far.
        hook = on_request_;
      }
      if (hook) hook();
    };
  }

  // A record for `id` with `state` and one web transaction name.
  void AddRecord(const std::string& id, int64_t state, bool delivered) {
    auto lock = store_.Acquire();
    InstanceMetrics& record = store_.FindOrCreate(lock, id);
    record.State = state;
    record.Transaction_name_list->Insert("/shop/checkout");
    record.Apdex_metrics_map["/shop/checkout"];
    if (delivered) store_.ApplicationCommunicationStatus().Insert(id);
  }
  // An empty result means that there is no record, which keeps a removed instance apart from one
  // whose values are 0.
  std::optional<std::pair<int64_t, int64_t>> StateAndTime(const std::string& id) {
    auto lock = store_.Acquire();
    InstanceMetrics* record = store_.Find(lock, id);
    if (record == nullptr) return std::nullopt;
    return std::make_pair(record->State, record->Last_send_time);
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::size_t HealthChecks() {
    std::lock_guard<std::mutex> lock(mu_);
    return health_checks_.size();
  }

  utiltest::CaptureLog capture_;
  apmprocessor::InstanceMetricsStore store_{capture_.log()};
  utilrecover::PanicQueue panic_queue_;
  std::atomic<int64_t> now_{kNow};

  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::string> status_checks_;
  std::vector<std::pair<std::string, int64_t>> health_checks_;
  std::map<std::string, bool> reachable_;
  bool health_check_accepted_ = true;
  std::string failing_request_;
  std::function<void()> on_request_;
  std::function<void()> on_health_check_;

  // Declared last and so destroyed first: its destructor waits for early sends, and their lambda
  // still writes to mu_ and calls_.
  std::unique_ptr<SendCycle> cycle_;
};

// One row of the table: the four values after the name set up the cycle, the rest is what must be
// found after it.
struct StateCase {
  const char* name;
  int64_t state;         // before the cycle
  bool delivered;        // the instance passed the gate since the last cycle
  bool reachable;        // its application answers on its port
  bool health_accepted;  // the collector takes a health check
  std::size_t requests;  // request functions run
  std::size_t health_checks;
  bool status_checked;
  int64_t state_after;
  int64_t time_after;
};

TEST_F(SendCycleTest, StatesAfterOneCycle) {
  // All rows run on the same record, in this order. Row 1 delivered data: four requests, no status
  // check, State kStateSent, time kNow. Row 4 is quiet and does not answer: no request, one health
  // check, State kStateInactiveReported, time still 0.
  const StateCase cases[] = {
      {"delivered", kStateCreated, true, false, true, 4, 0, false, kStateSent, kNow},
      {"delivered after being inactive", kStateInactiveReported, true, false, true, 4, 0, false, kStateSent, kNow},
      {"quiet but answering", kStateSent, false, true, true, 4, 0, true, kStateSent, kNow},
      {"inactive, health check taken", kStateSent, false, false, true, 0, 1, true, kStateInactiveReported, 0},
      {"inactive, health check refused", kStateCreated, false, false, false, 0, 1, true, kStateCreated, 0},
      {"inactive and already reported", kStateInactiveReported, false, false, true, 0, 0, true,
       kStateInactiveReported, 0},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.clear();
      health_checks_.clear();
      status_checks_.clear();
      reachable_[kId] = c.reachable;
      health_check_accepted_ = c.health_accepted;
    }
    AddRecord(kId, c.state, c.delivered);
    {
      auto lock = store_.Acquire();
      // An earlier active row has left kNow here. Starting from 0 shows that the inactive path
      // does not touch the time.
      store_.Find(lock, kId)->Last_send_time = 0;
    }

    cycle_->SendAPMData();

    const std::vector<Call> calls = Calls();
    EXPECT_EQ(calls.size(), c.requests);
    for (const Call& call : calls) {
      EXPECT_EQ(call.id, kId);
      EXPECT_EQ(call.names, std::vector<std::string>{"/shop/checkout"}) << call.kind;
      EXPECT_EQ(call.apdex, 1u) << call.kind;
    }
    EXPECT_EQ(HealthChecks(), c.health_checks);
    if (c.health_checks > 0) {
      EXPECT_EQ(health_checks_[0], std::make_pair(kId, int64_t{810}));
    }
    // Delivered data already proves an instance active, so the first two rows must not cost a
    // status check.
    EXPECT_EQ(status_checks_.size(), c.status_checked ? 1u : 0u);
    EXPECT_EQ(StateAndTime(kId), std::make_pair(c.state_after, c.time_after));
    // The live record was emptied; the set of delivering instances too.
    auto lock = store_.Acquire();
    EXPECT_EQ(store_.Find(lock, kId)->Transaction_name_list->Size(), 0u);
    EXPECT_TRUE(store_.Find(lock, kId)->Apdex_metrics_map.empty());
    EXPECT_TRUE(store_.ApplicationCommunicationStatus().Empty());
  }
}

TEST_F(SendCycleTest, LogsEachInstanceWithItsShortenedId) {
  AddRecord(kId, kStateCreated, true);
  AddRecord("quiet-instance-id-42", kStateCreated, false);
  cycle_->SendAPMData();
  EXPECT_EQ(capture_.Count("INFO", "Sending Instance data [" + kShown + "]"), 1);
  EXPECT_EQ(capture_.Count("WARNING", "Application [quiet-instan***] is not active"), 1);
  EXPECT_EQ(Calls().size(), 4u);
}

TEST_F(SendCycleTest, FailedHealthCheckIsRetriedUntilTakenThenNotRepeated) {
  AddRecord(kId, kStateSent, false);
  health_check_accepted_ = false;
  cycle_->SendAPMData();
  EXPECT_EQ(StateAndTime(kId)->first, kStateSent);
  health_check_accepted_ = true;
  cycle_->SendAPMData();
  EXPECT_EQ(StateAndTime(kId)->first, kStateInactiveReported);
  cycle_->SendAPMData();
  cycle_->SendAPMData();
  // Cycle 1 is refused, cycle 2 is accepted, cycles 3 and 4 find the inactive state already
  // reported: two health checks in four cycles, although each cycle logs its WARNING.
  EXPECT_EQ(HealthChecks(), 2u);
  EXPECT_EQ(capture_.Count("WARNING", "Application [" + kShown + "] is not active"), 4);

  // Active again, then inactive: one more health check.
  store_.ApplicationCommunicationStatus().Insert(kId);
  cycle_->SendAPMData();
  EXPECT_EQ(StateAndTime(kId)->first, kStateSent);
  // The previous cycle used up the delivery mark and set State to kStateSent, so this one finds
  // the instance inactive and not yet reported, which brings the third health check.
  cycle_->SendAPMData();
  EXPECT_EQ(HealthChecks(), 3u);
  EXPECT_EQ(StateAndTime(kId)->first, kStateInactiveReported);
}

TEST_F(SendCycleTest, RecordRemovedWhileSendingIsNotRecreated) {
  // Hands the store an empty instance list, after which the record is expected to be gone. Called
  // from a hook, it falls between the snapshot and the state update, which must then skip the
  // missing record.
  const auto remove_all = [this] { store_.UpdateInstanceStateInInstanceMetricsMap([] { return std::vector<std::string>{}; }); };
  AddRecord(kId, kStateCreated, true);
  on_request_ = remove_all;
  cycle_->SendAPMData();
  EXPECT_EQ(Calls().size(), 4u);
  EXPECT_EQ(StateAndTime(kId), std::nullopt);

  AddRecord(kId, kStateSent, false);
  // on_request_ is still set, but the instance is inactive this time, so only the health check
  // hook runs.
  on_health_check_ = remove_all;
  cycle_->SendAPMData();
  EXPECT_EQ(HealthChecks(), 1u);
  EXPECT_EQ(StateAndTime(kId), std::nullopt);
}

TEST_F(SendCycleTest, FailingRequestIsReportedWhileTheOthersRun) {
  AddRecord(kId, kStateCreated, true);
  failing_request_ = "trace";
  std::vector<std::string> reports;
  // Receives on a thread of its own because SendAPMData blocks until all four tasks have ended;
  // the 20 seconds bound the wait when no report comes.
  std::thread listener([&] {
    if (std::optional<std::string> report = panic_queue_.Receive(std::chrono::seconds(20))) reports.push_back(*report);
  });
  cycle_->SendAPMData();
  listener.join();

  std::vector<std::string> kinds;
  for (const Call& call : Calls()) kinds.push_back(call.kind);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"agent_config_update", "data", "trace_spans"}));
  ASSERT_EQ(reports.size(), 1u);
  // rfind from position 0 can match only at the start, so this compares the prefix and leaves open
  // what follows the line break.
  EXPECT_EQ(reports[0].rfind("function execution stopped, panic [request body failed] triggered at\n", 0), 0u)
      << reports[0];
  // A failed request does not hold back the update: State and time move on as if all four had
  // succeeded.
  EXPECT_EQ(StateAndTime(kId), std::make_pair(kStateSent, kNow));
}

TEST_F(SendCycleTest, RequestsOfOneInstanceRunAtTheSameTime) {
  AddRecord(kId, kStateCreated, true);
  // Each request waits until all four have started: only parallel tasks finish.
  std::atomic<int> started{0};
  on_request_ = [&] {
    ++started;
    // Run one after another, the first request would wait with started at 1 until Eventually gives
    // up, and the expectation would fail.
    EXPECT_TRUE(utiltest::Eventually([&] { return started.load() == 4; }));
  };
  cycle_->SendAPMData();
  EXPECT_EQ(started.load(), 4);
}

TEST_F(SendCycleTest, NoRecordsNoRequestNoLine) {
  store_.ApplicationCommunicationStatus().Insert(kId);  // delivered, but its record is gone
  cycle_->SendAPMData();
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(HealthChecks(), 0u);
  EXPECT_TRUE(status_checks_.empty());
  capture_.Flush();
  EXPECT_TRUE(capture_.Lines().empty());
}

TEST_F(SendCycleTest, SnapshotsTakeTheCollectedContainersAndKeepTheRest) {
  AddRecord(kId, kStateSent, true);
  {
    auto lock = store_.Acquire();
    InstanceMetrics& record = *store_.Find(lock, kId);
    record.Last_send_time = 5;
    record.Rum_appkey_list->Insert("K1");
    record.Integrated_appkey_list->Insert("K1");
  }
  Snapshots taken = cycle_->TakeSnapshots();
  ASSERT_EQ(taken.instances.size(), 1u);
  const InstanceMetrics& snapshot = *taken.instances[0].metrics;
  EXPECT_TRUE(taken.instances[0].active);
  EXPECT_EQ(snapshot.State, kStateSent);
  EXPECT_EQ(snapshot.Last_send_time, 5);
  EXPECT_TRUE(snapshot.Rum_appkey_list->Exists("K1"));
  EXPECT_EQ(snapshot.Apdex_metrics_map.size(), 1u);

  auto lock = store_.Acquire();
  const InstanceMetrics& live = *store_.Find(lock, kId);
  EXPECT_EQ(live.Last_send_time, 5);
  EXPECT_TRUE(live.Rum_appkey_list->Empty());
  // Unlike the RUM key list, which moves into the snapshot, this list stays with the live record
  // from cycle to cycle.
  EXPECT_TRUE(live.Integrated_appkey_list->Exists("K1"));
  // They must be two separate lists: request tasks read the snapshot without the store lock while
  // new names go into the live one.
  EXPECT_NE(live.Transaction_name_list, snapshot.Transaction_name_list);
}

TEST_F(SendCycleTest, EarlyFlushSendsTheSpanSetsAlone) {
  AddRecord(kId, kStateSent, true);
  {
    auto lock = store_.Acquire();
    InstanceMetrics& record = *store_.Find(lock, kId);
    for (int i = 0; i < 100; ++i) record.Tracespan_metrics_map["trace-" + std::to_string(i)];
  }
  cycle_->SendAPMAllTraceOnlyForInstanceId(kId);
  cycle_->SendAPMAllTraceOnlyForInstanceId("no-such-instance");
  ASSERT_TRUE(utiltest::Eventually([&] { return !Calls().empty(); }));
  // After this no call can be added any more, so the exact count below also shows that the unknown
  // instance sent nothing.
  cycle_.reset();  // waits for early sends still running

  const std::vector<Call> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "trace_spans");
  EXPECT_EQ(calls[0].id, kId);
  EXPECT_EQ(calls[0].spans, 100u);
  EXPECT_EQ(calls[0].apdex, 0u);
  EXPECT_TRUE(calls[0].names.empty());

  auto lock = store_.Acquire();
  const InstanceMetrics& live = *store_.Find(lock, kId);
  EXPECT_TRUE(live.Tracespan_metrics_map.empty());
  // Web entries and names stay in the live record for the next full cycle.
  EXPECT_EQ(live.Apdex_metrics_map.size(), 1u);
  EXPECT_EQ(live.Transaction_name_list->Size(), 1u);
}

}  // namespace
}  // namespace apmsend
