/*
 * Checks how spans are grouped under component keys and which figures each group gets. Helpers
 * build external and internal spans with fixed times, a record processes them, and one checker
 * compares the whole overall map. The returned success and fail counts are compared separately, as
 * they are keyed by component name alone.
 */
#include "internal/apm/metrics/component/component.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace component {
namespace {

// The host type falls to 0 without a host, so a span that ends up with an IP key must have
// inherited the type as well.
SpanComponentData External(std::string name, std::string host = "", int64_t port = 0, int64_t host_type = 1) {
  SpanComponentData s;
  s.Is_external = 1;
  s.Component_name = std::move(name);
  s.Componentinfo_host = std::move(host);
  s.Componentinfo_port = port;
  s.Host_type = s.Componentinfo_host.empty() ? 0 : host_type;
  s.Exclusive_time = 10;
  return s;
}

// Internal spans take 5 and external ones 10, so an expected time is the span count times one of
// these.
SpanComponentData Internal(std::string name) {
  SpanComponentData s;
  s.Component_name = std::move(name);
  s.Exclusive_time = 5;
  return s;
}

ComponentMetricKey Key(std::string name, std::string host, std::string ip, int64_t port, int64_t external) {
  return ComponentMetricKey{std::move(name), std::move(host), std::move(ip), port, external};
}

// Copies the counts into a std::map so that they can be compared with a literal in one step.
std::map<std::string, int64_t> Plain(const utiljson::Map<std::string, int64_t>& m) { return {m.begin(), m.end()}; }

struct Expected {
  ComponentMetricKey key;
  int64_t count;
  int64_t time;
  int64_t errors;
};

// Comparing the size as well as each key means that an unexpected extra key fails the check too.
void ExpectOverall(const ComponentMetrics& m, const std::vector<Expected>& expected) {
  EXPECT_EQ(m.Overall_component_map.size(), expected.size());
  for (const Expected& e : expected) {
    auto it = m.Overall_component_map.find(e.key);
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_NE(it, m.Overall_component_map.end()) << e.key.Componentname << " " << e.key.Hostname << " " << e.key.Ip
                                                 << " " << e.key.Port << " " << e.key.Isexternal;
    EXPECT_EQ(it->second.Componentcount, e.count) << e.key.Componentname;
    EXPECT_EQ(it->second.Responsetime, e.time) << e.key.Componentname;
    EXPECT_EQ(it->second.Errorcount, e.errors) << e.key.Componentname;
  }
}

TEST(ComponentMetricsTest, HostlessExternalSpanTakesTheLastKnownHost) {
  ComponentMetrics m;
  const ComponentCount count =
      m.UpdateComponentMetrics({"t1", {External("MYSQL", "db1", 3306), External("MYSQL", "", 0)}});
  // Both spans share one key, which gives 2 calls and 2 * 10 = 20 for the time.
  ExpectOverall(m, {{Key("MYSQL", "db1", "", 3306, 1), 2, 20, 0}});
  EXPECT_EQ(Plain(count.External_component_map.Success_map), (std::map<std::string, int64_t>{{"MYSQL", 2}}));
  EXPECT_TRUE(count.External_component_map.Fail_map.empty());
  EXPECT_TRUE(count.Internal_component_map.Success_map.empty());
  // The detail lasts with the record: a later transaction of the name uses it.
  m.UpdateComponentMetrics({"t2", {External("MYSQL", "", 7)}});
  // The span's own port 7 gives way to the remembered 3306, so no second key appears.
  ExpectOverall(m, {{Key("MYSQL", "db1", "", 3306, 1), 3, 30, 0}});
}

TEST(ComponentMetricsTest, KeysByHostTypeAndComponent) {
  struct Case {
    const char* name;
    std::vector<SpanComponentData> spans;
    std::vector<Expected> expected;
  };
  // An internal span with a host exercises both effects: its own key stays without host and port,
  // yet the host is remembered for a later external span.
  SpanComponentData internal_with_host = Internal("redis");
  internal_with_host.Componentinfo_host = "cache1";
  internal_with_host.Componentinfo_port = 6379;
  internal_with_host.Host_type = 1;
  // Rows with several spans rely on their order, since a host has to be seen before another span
  // can inherit it.
  const std::vector<Case> cases = {
      {"http keeps its own empty host and port",
       {External("http", "api", 443), External("http", "", 8080)},
       {{Key("http", "api", "", 443, 1), 1, 10, 0}, {Key("http", "", "", 8080, 1), 1, 10, 0}}},
      {"IP address in Ip", {External("PGSQL", "10.0.0.5", 5432, 2)}, {{Key("PGSQL", "", "10.0.0.5", 5432, 1), 1, 10, 0}}},
      {"inherited IP address", {External("PGSQL", "10.0.0.5", 5432, 2), External("PGSQL")},
       {{Key("PGSQL", "", "10.0.0.5", 5432, 1), 2, 20, 0}}},
      {"no host known", {External("mongo", "", 27017)}, {{Key("mongo", "", "", 27017, 1), 1, 10, 0}}},
      {"internal span with host: neither host nor port in its key", {internal_with_host},
       {{Key("redis", "", "", 0, 0), 1, 5, 0}}},
      {"internal span's host serves a later external span", {internal_with_host, External("redis")},
       {{Key("redis", "", "", 0, 0), 1, 5, 0}, {Key("redis", "cache1", "", 6379, 1), 1, 10, 0}}},
      {"empty component name counts", {Internal(""), Internal("")}, {{Key("", "", "", 0, 0), 2, 10, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per case keeps hosts remembered in one row from filling in keys of the next.
    ComponentMetrics m;
    m.UpdateComponentMetrics({"t", c.spans});
    ExpectOverall(m, c.expected);
  }
}

TEST(ComponentMetricsTest, FailedSpansCountAsErrorsAndCalls) {
  struct Case {
    int64_t fault;
    int64_t error;
    bool failed;
  };
  // The values 2 and -1 show that only exactly 1 marks a failure; with both flags set, the span
  // still counts as one error.
  for (const Case& c : {Case{1, 0, true}, Case{0, 1, true}, Case{1, 1, true}, Case{2, 0, false},
                        Case{0, -1, false}}) {
    SCOPED_TRACE(testing::Message() << "if " << c.fault << " ie " << c.error);
    ComponentMetrics m;
    SpanComponentData ext = External("MYSQL", "db1", 3306);
    ext.Is_fault = c.fault;
    ext.Is_error = c.error;
    SpanComponentData in = Internal("php");
    in.Is_fault = c.fault;
    in.Is_error = c.error;
    const ComponentCount count = m.UpdateComponentMetrics({"t", {ext, in}});
    // The call count stays 1 and the time is added whether or not the span failed; only the error
    // count differs.
    ExpectOverall(m, {{Key("MYSQL", "db1", "", 3306, 1), 1, 10, c.failed ? 1 : 0},
                      {Key("php", "", "", 0, 0), 1, 5, c.failed ? 1 : 0}});
    using Counts = std::map<std::string, int64_t>;
    const Counts one_ext{{"MYSQL", 1}};
    const Counts one_in{{"php", 1}};
    const Counts none;
    // Each span must appear in exactly one of the two maps, so the opposite map is expected to be
    // empty.
    EXPECT_EQ(Plain(count.External_component_map.Fail_map), c.failed ? one_ext : none);
    EXPECT_EQ(Plain(count.External_component_map.Success_map), c.failed ? none : one_ext);
    EXPECT_EQ(Plain(count.Internal_component_map.Fail_map), c.failed ? one_in : none);
    EXPECT_EQ(Plain(count.Internal_component_map.Success_map), c.failed ? none : one_in);
  }
}

TEST(ComponentMetricsTest, CountsAreReturnedNotStored) {
  ComponentMetrics m;
  m.UpdateComponentMetrics({"t", {Internal("php")}});
  // The trace id "t" gets no entry, because the update only returns the counts.
  EXPECT_TRUE(m.Transaction_component_map.empty());
}

}  // namespace
}  // namespace component
