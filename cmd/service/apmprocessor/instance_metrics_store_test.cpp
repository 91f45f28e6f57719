/*
 * Checks the life of instance records in the store: creation, the hand-over of collected data, and
 * maintenance against a list of configured ids. Each test gets a fresh store that writes to a
 * captured log, so results are read both from the records and from the log lines. The tests hold
 * the store's lock while they touch records and release it before they call anything that takes
 * the lock itself.
 */
#include "cmd/service/apmprocessor/instance_metrics_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/utiltest/capture_log.h"

namespace apmprocessor {
namespace {

// Longer than the 12 characters that logs show, so a shortened id differs from the full one: 19
// characters here, of which "0123456789ab" is logged.
const std::string kId = "0123456789abcdefXYZ";

class StoreTest : public ::testing::Test {
 protected:
  std::vector<std::string> Ids() {
    // The mutex is not recursive, so a test must not call Ids() while it holds a Lock.
    auto lock = store_.Acquire();
    std::vector<std::string> ids = store_.InstanceIds(lock);
    // The map gives no fixed order; sorting lets tests compare with a literal list.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  utiltest::CaptureLog log_;
  InstanceMetricsStore store_{log_.log()};
};

void ExpectEmpty(const InstanceMetrics& m) {
  // The sets are reached through pointers, so a null one has to stop the checks here before the
  // lines below dereference it. ASSERT_TRUE leaves only this helper, not the calling test.
  ASSERT_TRUE(m.Transaction_name_list && m.Rum_appkey_list && m.Integrated_appkey_list);
  EXPECT_TRUE(m.Transaction_name_list->Empty());
  EXPECT_TRUE(m.Rum_appkey_list->Empty());
  EXPECT_TRUE(m.Integrated_appkey_list->Empty());
  EXPECT_TRUE(m.Tracespan_metrics_map.empty() && m.Apdex_metrics_map.empty() && m.Bckgrnd_metrics_map.empty() &&
              m.Component_metrics_map.empty() && m.Database_metrics_map.empty() && m.Error_metrics_map.empty() &&
              m.Exception_metrics_map.empty() && m.Tracetree_metrics_map.empty() &&
              m.Appparametersum_metrics.empty() && m.Appparameteraverage_metrics.empty());
}

TEST_F(StoreTest, CreateMakesAnEmptyRecordAndLogsTheShortenedId) {
  auto lock = store_.Acquire();
  EXPECT_EQ(store_.Find(lock, kId), nullptr);
  InstanceMetrics& m = store_.CreateInstanceMetrics(lock, kId);
  EXPECT_EQ(m.State, 0);
  EXPECT_EQ(m.Last_send_time, 0);
  ExpectEmpty(m);
  EXPECT_EQ(&store_.FindOrCreate(lock, kId), &m);  // no second record
  lock.unlock();
  EXPECT_EQ(log_.Count("INFO", "Creating instance metrics for [0123456789ab***]"), 1);
  // The shorter text matches a creation line for whatever id, so a count of 1 also shows that
  // FindOrCreate made nothing new.
  EXPECT_EQ(log_.Count("INFO", "Creating instance metrics"), 1);
}

TEST_F(StoreTest, ClearHandsTheCollectedContainersToTheCopy) {
  auto lock = store_.Acquire();
  InstanceMetrics& m = store_.CreateInstanceMetrics(lock, kId);
  m.State = 811;
  m.Last_send_time = 1700000000000;
  m.Transaction_name_list->Insert("transaction/http/a");
  m.Rum_appkey_list->Insert("rum-1");
  m.Integrated_appkey_list->Insert("rum-1");
  // The addresses of the entries are kept so that the checks below can tell moved containers from
  // equal copies.
  const apdex::ApdexMetrics* apdex_entry = &m.Apdex_metrics_map["transaction/http/a"];
  const tracespans::TracespanMetrics* span_entry = &m.Tracespan_metrics_map["trace-1"];
  m.Appparametersum_metrics["p"];
  m.Appparameteraverage_metrics["q"];
  const instancemetrics::NameSet* names = m.Transaction_name_list.get();

  InstanceMetrics copy = store_.ClearInstanceMetrics(lock, kId);

  // The copy holds the very containers that were collected (nothing copied).
  EXPECT_EQ(copy.Transaction_name_list.get(), names);
  EXPECT_EQ(&copy.Apdex_metrics_map.at("transaction/http/a"), apdex_entry);
  EXPECT_EQ(&copy.Tracespan_metrics_map.at("trace-1"), span_entry);
  EXPECT_TRUE(copy.Rum_appkey_list->Exists("rum-1"));
  EXPECT_EQ(copy.Appparametersum_metrics.size(), 1u);
  EXPECT_EQ(copy.Appparameteraverage_metrics.size(), 1u);
  EXPECT_EQ(copy.State, 811);
  EXPECT_EQ(copy.Last_send_time, 1700000000000);

  // The record keeps its state, time and integrated keys, the rest is new and empty.
  InstanceMetrics* kept = store_.Find(lock, kId);
  // The record must stay at its address, because `m` is still used after the clear.
  ASSERT_EQ(kept, &m);
  EXPECT_EQ(m.State, 811);
  EXPECT_EQ(m.Last_send_time, 1700000000000);
  EXPECT_TRUE(m.Integrated_appkey_list->Exists("rum-1"));
  // Record and copy point to one and the same set of integrated keys, so the Clear() below empties
  // it for both.
  EXPECT_EQ(m.Integrated_appkey_list, copy.Integrated_appkey_list);
  EXPECT_NE(m.Transaction_name_list.get(), names);
  m.Integrated_appkey_list->Clear();  // so that ExpectEmpty looks at the rest
  ExpectEmpty(m);
  EXPECT_TRUE(copy.Transaction_name_list->Exists("transaction/http/a"));  // later changes do not reach the copy
}

TEST_F(StoreTest, MaintenanceFollowsTheConfiguredInstances) {
  {
    // The inner scope ends the lock before the maintenance call, which takes the same mutex and
    // would otherwise block on it.
    auto lock = store_.Acquire();
    store_.CreateInstanceMetrics(lock, "kept-instance-id").Transaction_name_list->Insert("t");
    store_.CreateInstanceMetrics(lock, "gone-instance-1-id");
    store_.CreateInstanceMetrics(lock, "gone-instance-2-id");
  }
  std::vector<std::string> configured = {"kept-instance-id", "new-instance-id"};
  store_.UpdateInstanceStateInInstanceMetricsMap([&] { return configured; });

  EXPECT_EQ(Ids(), (std::vector<std::string>{"kept-instance-id", "new-instance-id"}));
  {
    auto lock = store_.Acquire();
    EXPECT_TRUE(store_.Find(lock, "kept-instance-id")->Transaction_name_list->Exists("t"));  // unchanged
  }
  // Both removed ids begin with the same 12 characters, "gone-instanc", so their two log lines
  // read alike and are counted together.
  EXPECT_EQ(log_.Count("INFO", "Deleting instance metrics for [gone-instanc***]"), 2);
  EXPECT_EQ(log_.Count("INFO", "Deleting instance metrics"), 2);
  // Only the new id is created by maintenance; the kept one would show as "kept-instanc".
  EXPECT_EQ(log_.Count("INFO", "Creating instance metrics for [new-instance***]"), 1);

  // Nothing configured: every record goes.
  store_.UpdateInstanceStateInInstanceMetricsMap([] { return std::vector<std::string>{}; });
  EXPECT_TRUE(Ids().empty());
}

}  // namespace
}  // namespace apmprocessor
