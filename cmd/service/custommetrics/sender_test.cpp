#include "cmd/service/custommetrics/sender.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pkg/utiltest/capture_log.h"

namespace custommetrics {
namespace {

using datalakemetrics::DatalakeMetricsMap;
using datalakemetrics::TagMap;

class FakeSender : public utilhttp::Sender {
 public:
  utilhttp::Response Send(const utilhttp::Request& request) override {
    requests.push_back(request);
    return answer;
  }
  utilhttp::Response answer{200, "accepted", {}, {}};
  std::vector<utilhttp::Request> requests;
};

configuration::ExporterConfiguration Config() {
  configuration::ExporterConfiguration config;
  config.License_key = "abcdefghijkl";
  config.Server_host = "http://127.0.0.1:8080";
  return config;
}

// A count "c" of `sum` in the untagged group of `app_key`.
void AddCount(DatalakeMetricsMap& store, const std::string& app_key, double sum) {
  count::CustomMetricCount c = count::Default_custom_metric_count;
  c.Metric_name = "c";
  c.Unit_type = "count";
  c.Sum = sum;
  c.Count = 1;
  store[app_key][datalakemetrics::TagKeyOf(TagMap())].Metrics_count_list["c"] = c;
}

struct Fixture {
  utiltest::CaptureLog capture;
  FakeSender sender;
  int clock_reads = 0;
  SendDependencies deps{capture.log(), sender, [this] {
                          ++clock_reads;
                          return int64_t{1767225600000} + clock_reads;
                        }};
  std::mutex mu;
  DatalakeMetricsMap store;

  void Send() { SendCustomMetricsData(mu, store, Config(), deps); }
};

TEST(SendCustomMetricsDataTest, EmptyStoreSendsNothing) {
  Fixture f;
  f.Send();
  EXPECT_TRUE(f.sender.requests.empty());
  EXPECT_EQ(f.clock_reads, 0);
}

TEST(SendCustomMetricsDataTest, OneRequestPerApplicationKey) {
  Fixture f;
  AddCount(f.store, "app-1", 3);
  f.store["app-2"];  // a key without groups
  f.Send();
  EXPECT_TRUE(f.store.empty()) << "the store starts the next interval empty";
  ASSERT_EQ(f.sender.requests.size(), 2u);
  EXPECT_EQ(f.clock_reads, 2) << "the time is read once per key";
  for (const utilhttp::Request& r : f.sender.requests) {
    EXPECT_EQ(r.Request_type, "POST");
    if (r.Api.find("app.key=app-1&") != std::string::npos) {
      EXPECT_EQ(r.Api, "http://127.0.0.1:8080/rrh/datalake/v1/metrics?app.key=app-1&license.key=abcdefghijkl");
      EXPECT_TRUE(r.Body.starts_with(R"({"values":[{"time_stamp":176722560000)")) << r.Body;
      EXPECT_TRUE(r.Body.ends_with(R"(,"numeric_data":[{"name":"c","type":"count","sum":3,"count":1}]}]})")) << r.Body;
    } else {
      EXPECT_EQ(r.Api, "http://127.0.0.1:8080/rrh/datalake/v1/metrics?app.key=app-2&license.key=abcdefghijkl");
      EXPECT_EQ(r.Body, R"({"values":null})");
    }
  }
  EXPECT_EQ(f.capture.Count("INFO", "/rrh/datalake/v1/metrics request was successful ["), 2);
  EXPECT_EQ(f.capture.Count("DEV", "Server Returned: accepted"), 2);

  f.Send();
  EXPECT_EQ(f.sender.requests.size(), 2u) << "nothing is sent twice";
}

TEST(SendCustomMetricsDataTest, AFailingKeyDoesNotStopTheOthers) {
  Fixture f;
  AddCount(f.store, "broken", std::numeric_limits<double>::infinity());
  AddCount(f.store, "fine", 1);
  f.Send();
  ASSERT_EQ(f.sender.requests.size(), 1u);
  EXPECT_NE(f.sender.requests[0].Api.find("app.key=fine&"), std::string::npos);
  EXPECT_EQ(f.capture.Count("WARNING", "Custom metrics error at forming json [json: unsupported value: "), 1);
}

TEST(SendCustomMetricsDataTest, UnsuccessfulRequestIsNotRetried) {
  Fixture f;
  f.sender.answer = utilhttp::Response{500, "", utilerror::Error("response code not OK (500)"), {}};
  AddCount(f.store, "app", 1);
  f.Send();
  EXPECT_EQ(f.sender.requests.size(), 1u);
  EXPECT_EQ(f.capture.Count("WARNING", "/rrh/datalake/v1/metrics request was unsuccessful [response code not OK (500)]"),
            1);
  EXPECT_EQ(f.capture.Count("DEV", "Server Returned"), 0);
  f.Send();
  EXPECT_EQ(f.sender.requests.size(), 1u);
}

TEST(SendCustomMetricsDataTest, HandOverLeavesTheSnapshotToTheSender) {
  std::mutex mu;
  DatalakeMetricsMap live;
  AddCount(live, "app", 1);
  DatalakeMetricsMap snapshot = PopulatePollIntervalCustomMetricsMap(mu, live);
  AddCount(live, "app", 5);  // the processor goes on in the new store
  EXPECT_EQ(snapshot.at("app").begin()->second.Metrics_count_list.at("c").Sum, 1);
  EXPECT_EQ(live.at("app").begin()->second.Metrics_count_list.at("c").Sum, 5);
  EXPECT_TRUE(mu.try_lock()) << "the lock is not kept";
  mu.unlock();
}

}  // namespace
}  // namespace custommetrics
