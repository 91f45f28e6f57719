/*
 * Checks both output forms against snapshots built from real Counters. One test compares the
 * complete JSON of fresh counters, a table of cases looks for expected fragments and lines, and a
 * last test checks the structure of the text form. In the table cases, data flows from the
 * counters through TakeSnapshot, then through changes made directly to the snapshot, and finally
 * into both writers.
 */
#include "cmd/service/health/exposition.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/utiljson/json.h"

namespace health {
namespace {

// A snapshot of fresh counters at 5000 ms, started at 1000 ms.
Snapshot Fresh() {
  Counters counters;
  counters.process.start_ms = 1000;
  return TakeSnapshot(counters, 5000);
}

TEST(ExpositionTest, FreshCountersAsJson) {
  Snapshot s = Fresh();
  s.requests.resize(1);  // one kind is enough to show its form
  // Compares the whole output, so an added, renamed or moved key fails here. The adjacent raw
  // strings join into one. Drop reasons appear with zero counts, both ports are present without
  // traffic, and last_send is null because no request was made.
  EXPECT_EQ(StatusJson(s),
            R"({"custom_metrics":{"refused":0,"taken":0},"instances":{},)"
            R"("interval":{"dropped":{"empty_id":0,"failed":0,"inactive":0,"skipped":0,"unknown_instance":0},)"
            R"("end_ms":0,"start_ms":1000},"last_send":null,)"
            R"("ports":{"data":{"accepted":0,"lines":0,"read_failures":0,"refused":0,"too_long":0},)"
            R"("status":{"accepted":0,"lines":0,"read_failures":0,"refused":0,"too_long":0}},)"
            R"("queues":{},"registered_instances":[],)"
            R"("requests":{"/arh/connect":{"bytes":0,"failed":0,"last_failure_ms":0,"last_failure_reason":"",)"
            R"("last_success_ms":0,"sent":0}},)"
            R"("service":{"configuration_reloads":0,"now_ms":5000,"panic_reports":0,"resident_bytes":0,)"
            R"("start_ms":1000,"task_restarts":0}})");
}

// One row of the table. `count` acts on the counters and `add` on the finished snapshot, for
// values that TakeSnapshot leaves to its caller. Either may be nullptr, and is then not called.
struct Case {
  std::string name;
  std::function<void(Counters&)> count;   // before the snapshot
  std::function<void(Snapshot&)> add;     // what the service adds to it
  std::vector<std::string> json;          // parts of the JSON
  std::vector<std::string> prometheus;    // whole lines of the text format
};

// The text lines start with "service_" because the test passes "service" as the prefix. New cases
// should expect complete lines there, while the JSON parts can be cut anywhere.
const Case kCases[] = {
    {"ports",
     [](Counters& c) {
       // The counts differ between the counters and the two ports, so a reading taken from the
       // wrong member or port shows up. Add without an amount counts one.
       Add(c.data_port.accepted, 7);
       Add(c.data_port.refused, 2);
       Add(c.data_port.lines, 6);
       Add(c.status_port.read_failures);
       Add(c.status_port.too_long);
     },
     nullptr,
     {R"("ports":{"data":{"accepted":7,"lines":6,"read_failures":0,"refused":2,"too_long":0},)"
      R"("status":{"accepted":0,"lines":0,"read_failures":1,"refused":0,"too_long":1}})"},
     {"service_port_connections_accepted_total{port=\"data\"} 7",
      "service_port_connections_refused_total{port=\"data\"} 2", "service_port_lines_read_total{port=\"data\"} 6",
      "service_port_read_failures_total{port=\"status\"} 1", "service_port_lines_too_long_total{port=\"status\"} 1",
      "# TYPE service_port_lines_read_total counter"}},
    {"queues in name order",
     nullptr,
     [](Snapshot& s) {
       // The values are depth, capacity, high_water and refused, in the order QueueReading
       // declares them. "storage" is deliberately placed before "apm", since the expected JSON has
       // them the other way round.
       s.queues = {{"storage", 3, 500, 500, 12}, {"apm", 0, 1000, 40, 0}};
     },
     {R"("queues":{"apm":{"capacity":1000,"depth":0,"high_water":40,"refused":0},)"
      R"("storage":{"capacity":500,"depth":3,"high_water":500,"refused":12}})"},
     {"service_queue_depth{queue=\"storage\"} 3", "service_queue_high_water{queue=\"storage\"} 500",
      "service_queue_refused_total{queue=\"storage\"} 12", "service_queue_capacity{queue=\"apm\"} 1000",
      "# TYPE service_queue_depth gauge"}},
    {"instances with drops by reason",
     [](Counters& c) {
       // "id-b" is counted before "id-a", while the expected JSON lists "id-a" first.
       InstanceCounters& known = c.Instance("id-b");
       Add(known.received, 5);
       known.Drop(DropReason::kSkipped);
       known.Drop(DropReason::kFailed);
       Add(known.async_parts_held, 3);
       Add(known.async_expired);
       InstanceCounters& unknown = c.Instance("id-a");
       Add(unknown.received, 4);
       // The interval adds up drops over the instances: one failed and one skipped from "id-b",
       // and four unknown_instance from here.
       for (int i = 0; i < 4; ++i) unknown.Drop(DropReason::kUnknownInstance);
     },
     nullptr,
     {R"("instances":{"id-a":{"async_expired":0,"async_parts_held":0,"dropped":{"empty_id":0,"failed":0,)"
      R"("inactive":0,"skipped":0,"unknown_instance":4},"received":4},"id-b":{"async_expired":1,)"
      R"("async_parts_held":3,"dropped":{"empty_id":0,"failed":1,"inactive":0,"skipped":1,"unknown_instance":0},)"
      R"("received":5}})",
      R"("interval":{"dropped":{"empty_id":0,"failed":1,"inactive":0,"skipped":1,"unknown_instance":4})"},
     {"service_transactions_received_total{instance=\"id-a\"} 4",
      "service_transactions_dropped_total{instance=\"id-a\",reason=\"unknown_instance\"} 4",
      "service_transactions_dropped_total{instance=\"id-b\",reason=\"skipped\"} 1",
      "service_transactions_dropped_total{instance=\"id-b\",reason=\"failed\"} 1",
      "service_async_parts_held_total{instance=\"id-b\"} 3", "service_async_expired_total{instance=\"id-b\"} 1"}},
    {"registered instances",
     nullptr,
     [](Snapshot& s) { s.registered = {{"id-1", 911}, {"id-2", 900}}; },
     {R"("registered_instances":[{"id":"id-1","status":911},{"id":"id-2","status":900}])"},
     {"service_registered_instances 2", "service_instance_status{instance=\"id-1\"} 911"}},
    {"collector requests with the last failure",
     [](Counters& c) {
       // Two requests of the same kind: an empty reason counts as success, any text as failure.
       // Bytes add up to 300 + 200 = 500 whatever the outcome, and the times 2500 and 4250 appear
       // as 2.5 and 4.25 seconds. The kind is the path, without host and query. The quotes in the
       // second reason also exercise escaping in both forms.
       c.RequestDone("http://h/arh/data?k", 300, "", 2500);
       c.RequestDone("http://h/arh/data?k", 200, "Post \"x\": connection refused", 4250);
     },
     nullptr,
     {R"("/arh/data":{"bytes":500,"failed":1,"last_failure_ms":4250,)"
      R"("last_failure_reason":"Post \"x\": connection refused","last_success_ms":2500,"sent":2})",
      R"("last_send":{"kind":"/arh/data","ok":false,"reason":"Post \"x\": connection refused","time_ms":4250})"},
     {"service_collector_requests_total{kind=\"/arh/data\"} 2",
      "service_collector_requests_failed_total{kind=\"/arh/data\"} 1",
      "service_collector_request_bytes_total{kind=\"/arh/data\"} 500",
      "service_collector_last_success_time_seconds{kind=\"/arh/data\"} 2.5",
      "service_collector_last_failure_time_seconds{kind=\"/arh/data\"} 4.25",
      "service_collector_last_failure_info{kind=\"/arh/data\",reason=\"Post \\\"x\\\": connection refused\"} 1",
      "service_collector_requests_total{kind=\"other\"} 0"}},
    {"process and custom metrics",
     [](Counters& c) {
       // Uses a different amount for neighbouring counters, so that swapped members would be
       // noticed.
       Add(c.process.configuration_reloads, 2);
       Add(c.process.task_restarts);
       Add(c.process.panic_reports, 3);
       Add(c.custom_metrics.taken, 10);
       Add(c.custom_metrics.refused, 4);
     },
     [](Snapshot& s) { s.resident_bytes = 123456; },
     {R"("custom_metrics":{"refused":4,"taken":10})",
      R"("service":{"configuration_reloads":2,"now_ms":5000,"panic_reports":3,"resident_bytes":123456,)"
      R"("start_ms":1000,"task_restarts":1})"},
     {"service_start_time_seconds 1", "service_configuration_reloads_total 2", "service_task_restarts_total 1",
      "service_panic_reports_total 3", "service_resident_memory_bytes 123456", "service_custom_metric_samples_total 10",
      "service_custom_metric_samples_refused_total 4"}},
    {"texts that need escaping",
     [](Counters& c) {
       Add(c.Instance("a\"b\\c\nd<e>").received);
     },
     nullptr,
     {R"("a\"b\\c\nd\u003ce\u003e":{)"},
     {"service_transactions_received_total{instance=\"a\\\"b\\\\c\\nd<e>\"} 1"}},
    {"an instance id that is not UTF-8 (a cut character, a stray byte) keeps its valid characters",
     [](Counters& c) { Add(c.Instance("caf\xC3\xA9-\xC3-\xFF").received); },
     nullptr,
     {"\"caf\xC3\xA9-\\ufffd-\\ufffd\":{"},
     {"service_transactions_received_total{instance=\"caf\xC3\xA9-\xEF\xBF\xBD-\xEF\xBF\xBD\"} 1"}},
};

// Splits at line feeds and returns the lines without them. After the loop `at` is one past the
// last line feed, which equals the size only if nothing follows it: for "a\nb\n" it moves 0, 2, 4.
// Text after the last line feed fails the check and is not returned.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at)) {
    lines.push_back(text.substr(at, end - at));
  }
  EXPECT_EQ(at, text.size()) << "the text ends with a line feed";
  return lines;
}

TEST(ExpositionTest, CasesInBothForms) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Counters counters;
    counters.process.start_ms = 1000;
    if (c.count) c.count(counters);
    Snapshot s = TakeSnapshot(counters, 5000);
    // Has to come after TakeSnapshot, because it changes the snapshot itself and may replace whole
    // vectors in it.
    if (c.add) c.add(s);

    const std::string json = StatusJson(s);
    utiljson::Any parsed;
    // Unmarshal returns an error that converts to true on failure, so false means the text parsed.
    // This catches broken JSON that the fragment search below would miss.
    EXPECT_FALSE(utiljson::Unmarshal(json, parsed)) << json;
    for (const std::string& part : c.json) EXPECT_NE(json.find(part), std::string::npos) << part << "\nin\n" << json;

    const std::string text = PrometheusText(s, "service");
    const std::vector<std::string> lines = Lines(text);
    for (const std::string& line : c.prometheus) {
      // Whole lines are compared, so an expected value of 1 is not satisfied by a line ending in
      // 10.
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\nin\n" << text;
    }
  }
}

// Fills the snapshot so that the labelled families have samples too: a drop for the reason label,
// a failed request for the failure info, and one queue and one registered instance. It then goes
// through the lines in order, keeping the name from the latest HELP line.
TEST(ExpositionTest, EveryFamilyHasHelpAndTypeBeforeItsSamples) {
  Counters counters;
  counters.Instance("i").Drop(DropReason::kInactive);
  counters.RequestDone("http://h/arh/data", 1, "failed", 10);
  Snapshot s = TakeSnapshot(counters, 20);
  s.queues = {{"apm", 1, 2, 3, 4}};
  s.registered = {{"i", 911}};
  std::string family;
  for (const std::string& line : Lines(PrometheusText(s, "service"))) {
    if (line.starts_with("# HELP ")) {
      // 7 is the length of "# HELP "; the name runs from there to the next space.
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(family.starts_with("service_")) << line;
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      EXPECT_TRUE(line == "# TYPE " + family + " counter" || line == "# TYPE " + family + " gauge") << line;
      continue;
    }
    // A sample name ends at the brace if there are labels, otherwise at the space before the
    // value. Comparing it with `family` fails a sample written under another family's header.
    const std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_EQ(name, family) << line;
  }
}

}  // namespace
}  // namespace health
