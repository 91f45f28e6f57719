/*
 * Checks how a snapshot's span records are spread over request bodies. AddTrace fills a snapshot
 * with records whose ids tell their trace and position, FormAll drains the bodies and reads the
 * ids back out of the text, and InMapOrder lists the ids as they should come, so a lost, repeated
 * or misplaced record shows up as a difference. Further tests cover a record that cannot be
 * written and compare a whole body with records written one by one.
 */
#include "internal/apm/communication/request/arhtracespans.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/utiljson/json.h"

namespace request {
namespace {

using instancemetrics::InstanceMetrics;
using tracespans::SpanMetrics;

// `spans` records under `trace_id`; span ids "<trace id>/<index>". Every
// trace shares one set of common keys, as a transaction's spans do.
void AddTrace(InstanceMetrics& snapshot, const std::string& trace_id, std::size_t spans) {
  // Forming dereferences a record's Transaction without testing it, so each record has to be given
  // one.
  auto common = std::make_shared<tracespans::SpanTransaction>();
  common->Trace_id = trace_id;
  common->Instance_id = "inst-1";
  // The lookup creates the map entry even when `spans` is 0, which is how the tests get traces
  // without records.
  std::vector<SpanMetrics>& records = snapshot.Tracespan_metrics_map[trace_id].Spans;
  for (std::size_t i = 0; i < spans; ++i) {
    SpanMetrics& record = records.emplace_back();
    record.Transaction = common;
    record.Span_id = trace_id + "/" + std::to_string(i);
  }
}

// The ids of all bodies run on in one list; where one body ends and the next begins is known from
// `sizes` alone.
struct Formed {
  std::vector<std::size_t> sizes;  // records per body
  std::vector<std::string> span_ids;  // in body order
};

Formed FormAll(const InstanceMetrics& snapshot, std::size_t chunk) {
  Formed formed;
  utilerror::Result<TraceSpansBodies> bodies = FormArhTraceSpansJson(snapshot, chunk);
  EXPECT_TRUE(bodies.ok()) << bodies.error().Message();
  // EXPECT_TRUE does not leave the function, and ASSERT_TRUE cannot be used in one that returns a
  // value, so this return keeps a failed result from being dereferenced below.
  if (!bodies.ok()) return formed;
  // Count() is worked out from the total before any body is written, for example (9 + 4 - 1) / 4 =
  // 3 for 9 records in chunks of 4. It must equal the number of bodies that Next() then gives.
  const std::size_t count = bodies->Count();
  while (std::optional<utilerror::Result<std::string>> body = bodies->Next()) {
    EXPECT_TRUE(body->ok()) << body->error().Message();
    const std::string& text = **body;
    EXPECT_FALSE(utiljson::Validate(text));
    // The span ids in body order (each record has one; ids hold no quote).
    constexpr std::string_view kSpanId = "\"span_id\":\"";
    std::size_t records = 0;
    for (std::size_t at = text.find(kSpanId); at != std::string::npos; at = text.find(kSpanId, at)) {
      // Moves past the key, both to reach the start of the id and to keep the next search from
      // finding the same key again.
      at += kSpanId.size();
      formed.span_ids.push_back(text.substr(at, text.find('"', at) - at));
      ++records;
    }
    formed.sizes.push_back(records);
  }
  EXPECT_EQ(formed.sizes.size(), count);
  return formed;
}

// The span ids of the snapshot in map order, each trace's in span order.
std::vector<std::string> InMapOrder(const InstanceMetrics& snapshot) {
  std::vector<std::string> ids;
  // Walks the same map the bodies are formed from, so the expected order holds whatever order the
  // map gives to ids such as "t10" and "t2".
  for (const auto& [trace_id, trace] : snapshot.Tracespan_metrics_map) {
    for (const SpanMetrics& span : trace.Spans) ids.push_back(span.Span_id);
  }
  return ids;
}

TEST(ArhTraceSpansTest, NoRecordIsAnError) {
  InstanceMetrics snapshot;
  utilerror::Result<TraceSpansBodies> none = FormArhTraceSpansJson(snapshot);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), kNoAllTraceDataError);
  AddTrace(snapshot, "t-empty", 0);  // a trace id without records counts for nothing
  EXPECT_FALSE(FormArhTraceSpansJson(snapshot).ok());
}

TEST(ArhTraceSpansTest, RecordsAreCutIntoConsecutiveChunks) {
  constexpr std::size_t kChunk = 4;
  struct Case {
    const char* name;
    std::vector<std::size_t> traces;  // records per trace
    std::vector<std::size_t> sizes;   // records per body
  };
  // Sizes follow from the total alone, but the cuts fall within traces. With {3, 3, 3} the first
  // body takes all of t0 and one record of t1, the second the other two of t1 and two of t2, the
  // third the last of t2.
  const Case cases[] = {
      {"one record", {1}, {1}},
      {"exactly one chunk", {kChunk}, {kChunk}},
      {"one chunk over several traces", {1, 2, 1}, {kChunk}},
      {"one over a chunk", {kChunk + 1}, {kChunk, 1}},
      {"one over across traces", {3, 2}, {kChunk, 1}},
      {"two chunks and one", {2 * kChunk + 1}, {kChunk, kChunk, 1}},
      {"traces split across three bodies", {3, 3, 3}, {kChunk, kChunk, 1}},
      {"empty traces between", {2, 0, 0, 3}, {kChunk, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceMetrics snapshot;
    for (std::size_t i = 0; i < c.traces.size(); ++i) AddTrace(snapshot, "t" + std::to_string(i), c.traces[i]);
    const Formed formed = FormAll(snapshot, kChunk);
    EXPECT_EQ(formed.sizes, c.sizes);
    EXPECT_EQ(formed.span_ids, InMapOrder(snapshot));
  }
}

TEST(ArhTraceSpansTest, ChunkOfZeroCountsAsOne) {
  InstanceMetrics snapshot;
  AddTrace(snapshot, "t", 3);
  // The constructor raises 0 to 1; Count() divides by the chunk size, and Next() could not move
  // forward with no room for a record.
  EXPECT_EQ(FormAll(snapshot, 0).sizes, (std::vector<std::size_t>{1, 1, 1}));
}

TEST(ArhTraceSpansTest, TheRealChunkSize) {
  struct Case {
    std::size_t records;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {35000, {35000}},
      {35001, {35000, 1}},
      {70001, {35000, 35000, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    InstanceMetrics snapshot;
    // 100 traces, as the early send leaves them at most, the rest in the last.
    const std::size_t per_trace = c.records / 100;
    for (std::size_t i = 0; i < 99; ++i) AddTrace(snapshot, "t" + std::to_string(i), per_trace);
    // The last trace takes the remainder of the division: 35001 records make 99 traces of 350,
    // which is 34650, and one of 351.
    AddTrace(snapshot, "t99", c.records - 99 * per_trace);
    const Formed formed = FormAll(snapshot, kTraceSpansChunkRecords);
    EXPECT_EQ(formed.sizes, c.sizes);
    EXPECT_EQ(formed.span_ids, InMapOrder(snapshot));
  }
}

TEST(ArhTraceSpansTest, ABodyThatCannotBeWrittenIsAnErrorAndTheNextFollows) {
  InstanceMetrics snapshot;
  AddTrace(snapshot, "t", 3);
  auto root = std::make_shared<tracespans::SpanRoot>();
  root->Custom_params["ratio"] = utiljson::List<utiljson::Any>({utiljson::Any(std::nan(""))});
  // The bad record is the middle one of three, and the chunk size of 1 below gives it a body of
  // its own, with a good one on either side.
  snapshot.Tracespan_metrics_map["t"].Spans[1].Root = root;
  utilerror::Result<TraceSpansBodies> bodies = FormArhTraceSpansJson(snapshot, 1);
  ASSERT_TRUE(bodies.ok());
  std::vector<bool> written;
  while (std::optional<utilerror::Result<std::string>> body = bodies->Next()) written.push_back(body->ok());
  // Next() moves its position on before it writes, so a failed body is neither tried again nor the
  // end of the sequence.
  EXPECT_EQ(written, (std::vector<bool>{true, false, true}));
}

TEST(ArhTraceSpansTest, BodyIsAnArrayOfTheRecordsAsWritten) {
  InstanceMetrics snapshot;
  AddTrace(snapshot, "t", 2);
  utilerror::Result<TraceSpansBodies> bodies = FormArhTraceSpansJson(snapshot);
  ASSERT_TRUE(bodies.ok());
  std::string expected = "[";
  for (const SpanMetrics& span : snapshot.Tracespan_metrics_map["t"].Spans) {
    // Each record gets a new Writer on the same string, which knows nothing of the records before
    // it, so the comma is added by hand once more than "[" is there. The bodies use one
    // SpanRecordWriter for all their records, and this shows that sharing it leaves the text the
    // same.
    utiljson::Writer w(expected);
    if (expected.size() > 1) expected += ",";
    tracespans::WriteSpanMetrics(w, span);
  }
  expected += "]";
  std::optional<utilerror::Result<std::string>> body = bodies->Next();
  ASSERT_TRUE(body && body->ok());
  EXPECT_EQ(**body, expected);
  // Both records fit into one body of the default size, so a second call must give nothing, not an
  // empty array.
  EXPECT_FALSE(bodies->Next());
}

}  // namespace
}  // namespace request
