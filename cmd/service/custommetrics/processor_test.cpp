#include "cmd/service/custommetrics/processor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/utiltest/capture_log.h"
#include "pkg/utiltest/eventually.h"

namespace custommetrics {
namespace {

using datalakemetrics::CustomMetricsValueStore;
using datalakemetrics::DatalakeMetricsMap;
using datalakemetrics::TagMap;
using transactiondata::CustomMetricsData;

CustomMetricsData Record(const std::string& json) {
  CustomMetricsData data;
  EXPECT_FALSE(utiljson::Unmarshal(json, data)) << json;
  return data;
}

// One application key "app" with the given metric objects.
CustomMetricsData Metrics(const std::string& metrics) {
  return Record(R"({"data":true,"values":[{"appkey":"app","metrics":[)" + metrics + "]}]}");
}

TagMap Tags(const std::string& json) {
  TagMap tags;
  EXPECT_FALSE(utiljson::Unmarshal(json, tags)) << json;
  return tags;
}

struct Fixture {
  utiltest::CaptureLog capture;
  datachannel::CMDataQueue queue{datachannel::kCMDataQueueCapacity};
  std::mutex mu;
  DatalakeMetricsMap store;
  utilshutdown::ShutdownHandler shutdown;
  health::CustomMetricCounters counters;
  CMDataProcessor processor{capture.log(), queue, mu, store, shutdown, std::chrono::milliseconds(5), &counters};

  void Process(std::vector<CustomMetricsData> records) {
    for (CustomMetricsData& r : records) processor.ProcessCustomMetricsData(r);
  }
  // The group of "app" with these tags (JSON; "null" for none).
  const CustomMetricsValueStore& Group(const std::string& tags = R"({"k":"v"})") {
    return store.at("app").at(datalakemetrics::TagKeyOf(Tags(tags)));
  }
};

TEST(ProcessCustomMetricsDataTest, Aggregation) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;  // metric objects of application key "app"
    std::function<void(Fixture&)> check;
  };
  const std::vector<Case> cases = {
      {"count in KB",
       {R"({"metricname":"c","metrictype":"count","unit":"KB","unittype":"size","raw":[1,2,3],"tags":{"k":"v"}})"},
       [](Fixture& f) {
         const count::CustomMetricCount& c = f.Group().Metrics_count_list.at("c");
         EXPECT_EQ(c.Sum, 6144);
         EXPECT_EQ(c.Count, 3);
         EXPECT_EQ(c.Metric_type, "count");
         EXPECT_EQ(c.Unit_type, "size");
         EXPECT_EQ(c.Unit, "") << "filled when sent";
       }},
      {"count written in capitals, summed over payloads",
       {R"({"metricname":"c","metrictype":"COUNT","unittype":"Count","unit":"thousand","raw":[1],"tags":{"k":"v"}})",
        R"({"metricname":"c","metrictype":"Count","unittype":"count","raw":[2,3],"tags":{"k":"v"}})"},
       [](Fixture& f) {
         const count::CustomMetricCount& c = f.Group().Metrics_count_list.at("c");
         EXPECT_EQ(c.Sum, 1005);
         EXPECT_EQ(c.Count, 3);
         EXPECT_EQ(c.Metric_type, "count");
       }},
      {"gauge keeps its last value through an empty list",
       {R"({"metricname":"g","metrictype":"gauge","unittype":"count","raw":[5,7],"tags":{"k":"v"}})",
        R"({"metricname":"g","metrictype":"gauge","unittype":"count","raw":[],"tags":{"k":"v"}})"},
       [](Fixture& f) { EXPECT_EQ(f.Group().Metrics_gauge_list.at("g").Gauge, 7); }},
      {"rate over two time stamps",
       {R"({"metricname":"r","metrictype":"rate","unittype":"count","timestamp":1000,"raw":[4],"tags":{"k":"v"}})",
        R"({"metricname":"r","metrictype":"rate","unittype":"count","timestamp":3000,"raw":[6],"tags":{"k":"v"}})"},
       [](Fixture& f) {
         rate::CustomMetricRate r = f.Group().Metrics_rate_list.at("r");
         EXPECT_EQ(r.Starttime, 1000);
         EXPECT_EQ(r.Endtime, 3000);
         rate::Finalise(r);
         EXPECT_EQ(r.Rate, 0.5);
         EXPECT_EQ(r.Count, 2);
       }},
      {"rate with one time stamp, also from a metric without values",
       {R"({"metricname":"r","metrictype":"rate","unittype":"count","timestamp":500,"raw":[0.5,1.5],"tags":{"k":"v"}})",
        R"({"metricname":"r","metrictype":"rate","unittype":"count","timestamp":500,"tags":{"k":"v"}})"},
       [](Fixture& f) {
         rate::CustomMetricRate r = f.Group().Metrics_rate_list.at("r");
         rate::Finalise(r);
         EXPECT_EQ(r.Rate, 200);
         EXPECT_EQ(r.Count, 2);
       }},
      {"histogram of 1 to 10 in seconds",
       {R"({"metricname":"h","metrictype":"histogram","unittype":"time","unit":"sec","raw":[0.007,0.003,0.01,0.001],"tags":{"k":"v"}})",
        R"({"metricname":"h","metrictype":"histogram","unittype":"time","unit":"ms","raw":[5,2,9,4,6,8],"tags":{"k":"v"}})"},
       [](Fixture& f) {
         histogram::CustomMetricHistogram h = f.Group().Metrics_histogram_list.at("h");
         ASSERT_TRUE(histogram::Finalise(h));
         EXPECT_EQ(h.Count, 10);
         EXPECT_EQ(h.Sum, 55);
         EXPECT_EQ(h.Percentile_0, 1);
         EXPECT_EQ(h.Percentile_50, 5);
         EXPECT_EQ(h.Percentile_95, 10);
         EXPECT_EQ(h.Percentile_99, 10);
         EXPECT_EQ(h.Percentile_100, 10);
       }},
      {"unit type percent contributes no values",
       {R"({"metricname":"c","metrictype":"count","unittype":"percent","raw":[40,2],"tags":{"k":"v"}})"},
       [](Fixture& f) {
         const count::CustomMetricCount& c = f.Group().Metrics_count_list.at("c");
         EXPECT_EQ(c.Sum, 0);
         EXPECT_EQ(c.Count, 0);
       }},
      {"unknown unit keeps the values",
       {R"({"metricname":"c","metrictype":"count","unittype":"time","unit":"fortnight","raw":[2],"tags":{"k":"v"}})"},
       [](Fixture& f) { EXPECT_EQ(f.Group().Metrics_count_list.at("c").Sum, 2); }},
      {"a name is unique per kind only",
       {R"({"metricname":"x","metrictype":"count","unittype":"count","raw":[2],"tags":{"k":"v"}},)"
        R"({"metricname":"x","metrictype":"gauge","unittype":"count","raw":[3],"tags":{"k":"v"}})"},
       [](Fixture& f) {
         EXPECT_EQ(f.Group().Metrics_count_list.at("x").Sum, 2);
         EXPECT_EQ(f.Group().Metrics_gauge_list.at("x").Gauge, 3);
       }},
      {"metrics without name, type or unit type leave the key without groups",
       {R"({"metrictype":"count","unittype":"count","raw":[1],"tags":{"k":"v"}},)"
        R"({"metricname":"c","unittype":"count","raw":[1]},)"
        R"({"metricname":"c","metrictype":"count","unit":"ms","raw":[1]})"},
       [](Fixture& f) {
         ASSERT_EQ(f.store.count("app"), 1u);
         EXPECT_TRUE(f.store.at("app").empty());
       }},
      {"an unknown type creates its group, empty",
       {R"({"metricname":"s","metrictype":"summary","unittype":"count","raw":[1],"tags":{"k":"v"}})"},
       [](Fixture& f) {
         const CustomMetricsValueStore& g = f.Group();
         EXPECT_TRUE(g.Metrics_count_list.empty() && g.Metrics_gauge_list.empty() &&
                     g.Metrics_histogram_list.empty() && g.Metrics_rate_list.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<CustomMetricsData> records;
    for (const std::string& p : c.payloads) records.push_back(Metrics(p));
    f.Process(std::move(records));
    c.check(f);
    EXPECT_EQ(f.capture.Count("INFO", "Processing CustomMetrics Data"), static_cast<int>(c.payloads.size()));
    EXPECT_EQ(f.capture.Count("INFO", "Processed CustomMetrics Data"), static_cast<int>(c.payloads.size()));
    EXPECT_EQ(f.capture.Count("WARNING", ""), 0);
  }
}

TEST(ProcessCustomMetricsDataTest, TagGroups) {
  Fixture f;
  f.Process({Metrics(R"({"metricname":"a","metrictype":"count","unittype":"count","raw":[1],"tags":{"a":"1","b":"2"}},)"
                     R"({"metricname":"a","metrictype":"count","unittype":"count","raw":[1],"tags":{"b":"2","a":"1"}},)"
                     R"({"metricname":"a","metrictype":"count","unittype":"count","raw":[1]},)"
                     R"({"metricname":"a","metrictype":"count","unittype":"count","raw":[1],"tags":{}},)"
                     R"({"metricname":"a","metrictype":"count","unittype":"count","raw":[1],"tags":null})")});
  const datalakemetrics::DatalakeMetrics& groups = f.store.at("app");
  EXPECT_EQ(groups.size(), 3u) << "key order does not matter; absent and {} are two groups";
  EXPECT_EQ(f.Group(R"({"a":"1","b":"2"})").Metrics_count_list.at("a").Count, 2);
  EXPECT_EQ(f.Group(R"({"a":"1","b":"2"})").Tags, Tags(R"({"a":"1","b":"2"})"));
  EXPECT_EQ(f.Group("null").Metrics_count_list.at("a").Count, 2) << "an explicit null is absent";
  EXPECT_TRUE(f.Group("null").Tags.IsNull());
  EXPECT_EQ(f.Group("{}").Metrics_count_list.at("a").Count, 1);
  EXPECT_FALSE(f.Group("{}").Tags.IsNull());
}

TEST(ProcessCustomMetricsDataTest, ApplicationKeysStayApart) {
  Fixture f;
  f.Process({Record(R"({"data":true,"values":[)"
                    R"({"appkey":"one","metrics":[{"metricname":"c","metrictype":"count","unittype":"count","raw":[1]}]},)"
                    R"({"appkey":"two","metrics":[{"metricname":"c","metrictype":"count","unittype":"count","raw":[5]}]},)"
                    R"({"appkey":"one","metrics":[{"metricname":"c","metrictype":"count","unittype":"count","raw":[2]}]}]})")});
  const datalakemetrics::TagKey none = datalakemetrics::TagKeyOf(TagMap());
  EXPECT_EQ(f.store.size(), 2u);
  EXPECT_EQ(f.store.at("one").at(none).Metrics_count_list.at("c").Sum, 3);
  EXPECT_EQ(f.store.at("two").at(none).Metrics_count_list.at("c").Sum, 5);
}

TEST(ProcessCustomMetricsDataTest, CountsTheMetricsTakenAndThoseRefused) {
  Fixture f;
  f.Process({Metrics(R"({"metricname":"c","metrictype":"count","unittype":"count","raw":[1]},)"
                     R"({"metricname":"","metrictype":"count","unittype":"count","raw":[1]},)"
                     R"({"metricname":"g","metrictype":"gauge","unittype":"","raw":[1]},)"
                     R"({"metricname":"u","metrictype":"unknown","unittype":"count","raw":[1]})"),
             Metrics(R"({"metricname":"c","metrictype":"count","unittype":"count","raw":[2]})")});
  EXPECT_EQ(health::Read(f.counters.taken), 3u) << "an unknown type is taken (its group stays)";
  EXPECT_EQ(health::Read(f.counters.refused), 2u) << "no name, no unit type";
}

TEST(CMDataProcessorTest, DrainsTheQueueUntilStopped) {
  Fixture f;
  std::thread task([&] { f.processor.StartCMDataprocessor(); });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_FALSE(f.queue.Enqueue(
        Metrics(R"({"metricname":"c","metrictype":"count","unittype":"count","raw":[)" + std::to_string(i) + "]}")));
  }
  const datalakemetrics::TagKey none = datalakemetrics::TagKeyOf(TagMap());
  EXPECT_TRUE(utiltest::Eventually([&] {
    std::lock_guard<std::mutex> lock(f.mu);
    return f.store.count("app") && f.store.at("app").at(none).Metrics_count_list.at("c").Count == 3;
  }));
  f.shutdown.NotifyAllListeners();
  task.join();
  std::lock_guard<std::mutex> lock(f.mu);
  EXPECT_EQ(f.store.at("app").at(none).Metrics_count_list.at("c").Sum, 6);
}

}  // namespace
}  // namespace custommetrics
