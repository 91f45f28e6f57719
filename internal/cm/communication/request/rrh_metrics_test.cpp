/*
 * Checks the exact JSON text that FormRrhMetricsJson yields, and the unit lookup it relies on.
 * Group fills a store through chained calls, OneGroup files that store under the key of its tags,
 * and the tests pass the resulting map on. Whole strings are compared, so key order, omitted keys
 * and number format all matter. Forming a body alters the records, so each map is used for one
 * call.
 */
#include "internal/cm/communication/request/rrh_metrics.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace request {
namespace {

using datalakemetrics::CustomMetricsValueStore;
using datalakemetrics::DatalakeMetrics;
using datalakemetrics::TagMap;

// The 123 at the end would show up a time cut to whole seconds.
constexpr int64_t kTime = 1767225600123;

// Starts from TagMap::Empty() and not TagMap(), so a call without entries would give an empty map,
// not an absent one. Of entries with the same key the first stays.
TagMap Tags(std::initializer_list<std::pair<const std::string, std::string>> entries) {
  TagMap tags = TagMap::Empty();
  for (const auto& e : entries) tags.insert(e);
  return tags;
}

// A group holding the given records under their names.
struct Group {
  CustomMetricsValueStore store;

  // Like the other setters, it copies the kind's template, fills it and files it by name; a second
  // record of the same kind and name replaces the first.
  Group& Rate(const std::string& name, const std::string& unit_type, double sum, int64_t n, int64_t start,
              int64_t end) {
    rate::CustomMetricRate r = rate::Default_custom_metric_rate;
    r.Metric_name = name;
    r.Unit_type = unit_type;
    r.Sum = sum;
    r.Count = n;
    r.Starttime = start;
    r.Endtime = end;
    store.Metrics_rate_list[name] = r;
    return *this;
  }
  Group& Histogram(const std::string& name, const std::string& unit_type, std::vector<double> raw) {
    histogram::CustomMetricHistogram h = histogram::Default_custom_metric_histogram;
    h.Metric_name = name;
    h.Unit_type = unit_type;
    for (double v : raw) h.Sum += v;
    // Sum and Count must be taken before raw is moved into the record.
    h.Count = static_cast<int64_t>(raw.size());
    h.Raw = std::move(raw);
    store.Metrics_histogram_list[name] = h;
    return *this;
  }
  Group& Count(const std::string& name, const std::string& unit_type, double sum, int64_t n) {
    count::CustomMetricCount c = count::Default_custom_metric_count;
    c.Metric_name = name;
    c.Unit_type = unit_type;
    c.Sum = sum;
    c.Count = n;
    store.Metrics_count_list[name] = c;
    return *this;
  }
  Group& Gauge(const std::string& name, const std::string& unit_type, double value) {
    gauge::CustomMetricGauge g = gauge::Default_custom_metric_gauge;
    g.Metric_name = name;
    g.Unit_type = unit_type;
    g.Gauge = value;
    store.Metrics_gauge_list[name] = g;
    return *this;
  }
};

// Takes the group by value so that its store can be moved into the map. The tags go both into the
// store, where the writer reads them, and into the map key, which keeps groups with different tags
// apart.
DatalakeMetrics OneGroup(Group group, TagMap tags) {
  DatalakeMetrics metrics;
  group.store.Tags = tags;
  metrics[datalakemetrics::TagKeyOf(tags)] = std::move(group.store);
  return metrics;
}

// "times" gives no unit because the whole word has to match, not its beginning.
TEST(RrhMetricsTest, GetBaseUnit) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"time", "ms"}, {"TIME", "ms"},  {"Size", "bytes"}, {"size", "bytes"}, {"count", ""},
      {"", ""},       {"times", ""},   {"percent", ""},   {"S\u0130ZE", "bytes"},
  };
  for (const auto& [unit_type, want] : cases) EXPECT_EQ(GetBaseUnit(unit_type), want) << unit_type;
}

TEST(RrhMetricsTest, Bodies) {
  struct Case {
    const char* name;
    DatalakeMetrics metrics;
    std::string want;
  };
  std::vector<Case> cases;
  // The tags come out sorted and with "<&>" escaped. The rate's 0.5 equals 10 * 100 / (3000 -
  // 1000). The histogram's values are given unsorted, yet p0 is 1 and p50 is 3. The count has no
  // "unit" key, since "count" has no base unit.
  cases.push_back({"every kind in kind order, keys in declaration order, units from the unit type",
                   OneGroup(Group()
                                .Gauge("g", "size", 7)
                                .Count("c", "count", 6144, 3)
                                .Histogram("h", "TIME", {5, 1, 4, 2, 3})
                                .Rate("r", "Size", 10, 2, 1000, 3000),
                            Tags({{"region", "test"}, {"a", "<&>"}})),
                   R"({"values":[{"time_stamp":1767225600123,"tags":{"a":"\u003c\u0026\u003e","region":"test"},)"
                   R"("numeric_data":[{"name":"r","type":"rate","unit":"bytes","value":0.5,"count":2},)"
                   R"({"name":"h","type":"histogram","unit":"ms","sum":15,"count":5,"p0":1,"p50":3,"p95":5,"p99":5,"p100":5},)"
                   R"({"name":"c","type":"count","sum":6144,"count":3},)"
                   R"({"name":"g","type":"gauge","unit":"bytes","value":7}]}]})"});
  cases.push_back({"a group made without tags has no tags key",
                   OneGroup(Group().Count("c", "count", 1, 1), TagMap()),
                   R"({"values":[{"time_stamp":1767225600123,"numeric_data":[{"name":"c","type":"count","sum":1,"count":1}]}]})"});
  cases.push_back({"nor one made with empty tags",
                   OneGroup(Group().Gauge("g", "percent", -1.5), TagMap::Empty()),
                   R"({"values":[{"time_stamp":1767225600123,"numeric_data":[{"name":"g","type":"gauge","value":-1.5}]}]})"});
  // The tags are still written: dropping the histogram empties the list, not the group.
  cases.push_back({"a histogram without values is left out",
                   OneGroup(Group().Histogram("h", "time", {}), Tags({{"k", "v"}})),
                   R"({"values":[{"time_stamp":1767225600123,"tags":{"k":"v"},"numeric_data":null}]})"});
  cases.push_back({"an empty group", OneGroup(Group(), TagMap()),
                   R"({"values":[{"time_stamp":1767225600123,"numeric_data":null}]})"});
  // Start and end are both 5000, an interval of zero length, and the sum 2 becomes 200.
  cases.push_back({"a rate with one time stamp reports its sum times 100",
                   OneGroup(Group().Rate("r", "count", 2, 2, 5000, 5000), TagMap()),
                   R"({"values":[{"time_stamp":1767225600123,"numeric_data":[{"name":"r","type":"rate","value":200,"count":2}]}]})"});
  cases.push_back({"an application key without groups", DatalakeMetrics(), R"({"values":null})"});
  // A non-const reference, as FormRrhMetricsJson finalises the records in place.
  for (Case& c : cases) {
    utilerror::Result<std::string> body = FormRrhMetricsJson(c.metrics, kTime);
    // ASSERT leaves the test here on an error, so *body below is read only when there is a body.
    ASSERT_TRUE(body.ok()) << c.name << ": " << body.error().Message();
    EXPECT_EQ(*body, c.want) << c.name;
  }
}

TEST(RrhMetricsTest, GroupsShareTheTimeStamp) {
  DatalakeMetrics metrics = OneGroup(Group().Count("a", "count", 1, 1), Tags({{"t", "1"}}));
  DatalakeMetrics second = OneGroup(Group().Count("b", "count", 2, 1), Tags({{"t", "2"}}));
  // merge moves over just those nodes whose key is not yet in the map; the different tags let the
  // second group through.
  metrics.merge(second);
  utilerror::Result<std::string> body = FormRrhMetricsJson(metrics, kTime);
  ASSERT_TRUE(body.ok());
  // Group order is the hash map's.
  const std::string a = R"({"time_stamp":1767225600123,"tags":{"t":"1"},"numeric_data":[{"name":"a","type":"count","sum":1,"count":1}]})";
  const std::string b = R"({"time_stamp":1767225600123,"tags":{"t":"2"},"numeric_data":[{"name":"b","type":"count","sum":2,"count":1}]})";
  EXPECT_TRUE(*body == R"({"values":[)" + a + "," + b + "]}" || *body == R"({"values":[)" + b + "," + a + "]}") << *body;
}

TEST(RrhMetricsTest, NumberThatIsNotFiniteFailsTheBody) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<DatalakeMetrics> cases;
  // The finite "d" sits beside the infinite "c": whichever is written first, the error must last
  // to the end.
  cases.push_back(OneGroup(Group().Count("c", "size", inf, 1).Count("d", "size", 1, 1), TagMap()));
  cases.push_back(OneGroup(Group().Gauge("g", "count", std::nan("")), TagMap()));
  // The sum is infinite here too, as 1 + -inf is -inf.
  cases.push_back(OneGroup(Group().Histogram("h", "time", {1, -inf}), TagMap()));
  for (DatalakeMetrics& metrics : cases) {
    utilerror::Result<std::string> body = FormRrhMetricsJson(metrics, kTime);
    // *body is evaluated only when the assertion fails, which is when a body exists.
    ASSERT_FALSE(body.ok()) << *body;
    EXPECT_TRUE(body.error().Message().starts_with("json: unsupported value: ")) << body.error().Message();
  }
}

}  // namespace
}  // namespace request
