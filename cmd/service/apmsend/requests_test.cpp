/*
 * Drives CollectorRequests through a FakeSender that records requests and returns chosen status
 * codes, so no network is used. Bodies and URLs are checked on the recorded requests. Whether an
 * answer reached the response handler is seen from the handler's log line, counted by Processed.
 * The clock is fixed at kNow, which makes bodies with timestamps comparable as whole strings.
 */
#include "cmd/service/apmsend/requests.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <mutex>

#include "internal/apm/communication/request/arhtrace.h"
#include "internal/apm/communication/request/arhtracespans.h"
#include "pkg/utiltest/capture_log.h"
#include "pkg/utiltest/temp_root.h"

namespace apmsend {
namespace {

const std::string kId = "instance-0123456789abcdef";
// The first 12 characters of kId followed by the mask, as the log lines show it.
const std::string kShown = "instance-012***";
constexpr int64_t kNow = 1700000000000;

// Stands in for the HTTP sender. Each request is recorded before its status is chosen, so failed
// posts count in requests too. Code 200 returns body; any other code returns an error and leaves
// the response body empty.
class FakeSender : public utilhttp::Sender {
 public:
  utilhttp::Response Send(const utilhttp::Request& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    requests.push_back(request);
    utilhttp::Response response;
    const int code = NextStatus();
    response.Code = code;
    if (code == 200) {
      response.Body = body;
    } else {
      response.Err = utilerror::Error("response code not OK (" + std::to_string(code) + ")");
    }
    return response;
  }
  int status = 200;
  std::deque<int> statuses;  // the first answers, in order; then `status`
  std::string body = R"({"data":{"response-code":911}})";
  std::vector<utilhttp::Request> requests;

 private:
  // Called by Send with mu_ held, since it changes statuses. With statuses {200, 500} and status
  // 200, three sends get 200, 500, 200.
  int NextStatus() {
    if (statuses.empty()) return status;
    const int next = statuses.front();
    statuses.pop_front();
    return next;
  }
  std::mutex mu_;
};

serviceconfig::ServiceConfig Config() {
  serviceconfig::ServiceConfig config;
  config.exporterconfiguration.License_key = "abcdef1234567890";
  config.exporterconfiguration.Server_host = "http://127.0.0.1:9";
  return config;
}

// The instance id comes before the license key in the query, and tests compare the whole string,
// so the order matters.
std::string Url(const std::string& path) {
  return "http://127.0.0.1:9" + path + "?instance_id=" + kId + "&license.key=abcdef1234567890";
}

InstanceMetrics WithKeys(std::vector<std::string> keys) {
  InstanceMetrics snapshot;
  for (std::string& key : keys) snapshot.Rum_appkey_list->Insert(std::move(key));
  return snapshot;
}

class CollectorRequestsTest : public ::testing::Test {
 protected:
  // Counts the line logged when an answer is processed for kId. The log is never reset within a
  // test, so expected counts accumulate.
  int Processed() { return capture_.Count("INFO", "Processing server response for instance [" + kShown + "]"); }

  // Members are built in this order and destroyed in reverse. The later ones take references to
  // the earlier ones, so the log, configuration and store must stay ahead of responses_ and
  // requests_.
  utiltest::CaptureLog capture_;
  utiltest::TempRoot root_;
  serviceconfig::ConfigStore configuration_{Config()};
  instanceconfig::InstanceConfigurationStore store_{root_.path().string(), capture_.log()};
  std::atomic<bool> update_available_{false};
  serviceresponse::ResponseHandler responses_{store_, capture_.log(), update_available_, [] {}};
  FakeSender sender_;
  // The chunk size is left out of the braces and therefore keeps its default from the struct.
  CollectorRequests requests_{{capture_.log(), configuration_, sender_, responses_, [] { return kNow; }}};
};

TEST(FormTest, HealthCheckAndConfigurationUpdateBodies) {
  EXPECT_EQ(*FormArhHealthCheckJson(810), R"({"status":810})");

  struct Case {
    std::vector<std::string> keys;
    std::string body;  // empty: no update
  };
  const Case cases[] = {
      {{}, ""},
      {{"K1"}, R"({"rum.app.keys":["K1"]})"},
      {{"K2", "K10", "K1"}, R"({"rum.app.keys":["K1","K10","K2"]})"},
      {{"<b>&"}, R"({"rum.app.keys":["\u003cb\u003e\u0026"]})"},
  };
  for (const Case& c : cases) {
    utilerror::Result<std::string> body = FormArhAgentConfigUpdateJson(WithKeys(c.keys));
    if (c.body.empty()) {
      ASSERT_FALSE(body.ok());
      EXPECT_EQ(body.error().Message(), kNoConfigUpdate);
    } else {
      ASSERT_TRUE(body.ok()) << body.error().Message();
      EXPECT_EQ(*body, c.body);
    }
  }
}

TEST_F(CollectorRequestsTest, HealthCheckReportsWhetherTheCollectorTookIt) {
  EXPECT_TRUE(requests_.CreateArhHealthCheckRequest(kId, 810));
  // From here the sender reports an error, so the second call must return false although its
  // request was sent.
  sender_.status = 500;
  EXPECT_FALSE(requests_.CreateArhHealthCheckRequest(kId, 810));

  ASSERT_EQ(sender_.requests.size(), 2u);
  EXPECT_EQ(sender_.requests[0].Api, Url("/arh/health_check"));
  EXPECT_EQ(sender_.requests[0].Body, R"({"status":810})");
  // The body {"status":810} is 14 characters long.
  EXPECT_EQ(capture_.Count("INFO", "/arh/health_check request was successful [14 bytes sent]"), 1);
  EXPECT_EQ(capture_.Count("WARNING", "/arh/health_check request was unsuccessful ["), 1);
  // Two posts but one line: Post returns before logging when the send failed.
  EXPECT_EQ(capture_.Count("DEV", "Server Returned: {\"data\":{\"response-code\":911}}"), 1);
  EXPECT_EQ(Processed(), 0);  // a health check's answer is only logged
}

TEST_F(CollectorRequestsTest, ConfigurationUpdateSendsNewKeysAndHandsOnTheAnswer) {
  requests_.CreateArhAgentConfigUpdateRequest(kId, WithKeys({"K2", "K1"}));
  ASSERT_EQ(sender_.requests.size(), 1u);
  EXPECT_EQ(sender_.requests[0].Api, Url("/arh/agent_config_update"));
  EXPECT_EQ(sender_.requests[0].Body, R"({"rum.app.keys":["K1","K2"]})");
  EXPECT_EQ(Processed(), 1);

  // Without keys no body is formed, so the request count stays at 1 and only the warning is added.
  requests_.CreateArhAgentConfigUpdateRequest(kId, WithKeys({}));
  EXPECT_EQ(sender_.requests.size(), 1u);
  EXPECT_EQ(capture_.Count("WARNING", "arh/agent_config_update request for [" + kShown +
                                          "] error at forming json [no config update available for this instance]"),
            1);

  // The request goes out, raising the count to 2, but a failed post has no answer to hand on, so
  // Processed stays at 1.
  sender_.status = 503;
  requests_.CreateArhAgentConfigUpdateRequest(kId, WithKeys({"K3"}));
  EXPECT_EQ(sender_.requests.size(), 2u);
  EXPECT_EQ(Processed(), 1);
}

TEST_F(CollectorRequestsTest, DataRequestPostsTheSnapshotAndHandsOnTheAnswer) {
  InstanceMetrics snapshot;
  // The body starts with the last send time and the current time: 1699999939000 and 1700000000000,
  // 61 seconds apart. The snapshot has no metrics, so the third element is null.
  snapshot.Last_send_time = kNow - 61000;
  requests_.CreateArhDataRequest(kId, snapshot);
  ASSERT_EQ(sender_.requests.size(), 1u);
  EXPECT_EQ(sender_.requests[0].Api, Url("/arh/data"));
  EXPECT_EQ(sender_.requests[0].Body, "[" + std::to_string(kNow - 61000) + "," + std::to_string(kNow) + ",null]");
  EXPECT_EQ(Processed(), 1);

  sender_.status = 500;
  requests_.CreateArhDataRequest(kId, snapshot);
  EXPECT_EQ(sender_.requests.size(), 2u);
  EXPECT_EQ(Processed(), 1);
  EXPECT_EQ(capture_.Count("DEV", "Server Returned: "), 1);
}

TEST_F(CollectorRequestsTest, DataThatJsonCannotHoldIsDroppedWithAWarning) {
  InstanceMetrics snapshot;
  // JSON has no notation for infinity, so forming the body fails and the whole request is dropped,
  // not just this one value.
  snapshot.Appparametersum_metrics["orders.total"].Total = std::numeric_limits<double>::infinity();
  requests_.CreateArhDataRequest(kId, snapshot);
  EXPECT_TRUE(sender_.requests.empty());
  EXPECT_EQ(capture_.Count("WARNING", "arh/data request for [" + kShown + "] error at forming json ["), 1);
}

TEST_F(CollectorRequestsTest, TraceRequestPostsKeptTracesAndHandsOnTheAnswer) {
  InstanceMetrics snapshot;
  snapshot.Last_send_time = kNow - 61000;
  snapshot.Transaction_name_list->Insert("transaction/http/shop");
  // The entry has a duration but no trace, which must count as nothing to send.
  snapshot.Tracetree_metrics_map["transaction/http/shop"].Transaction_max_duration = 900;  // nothing kept
  requests_.CreateArhTraceRequest(kId, snapshot);
  EXPECT_TRUE(sender_.requests.empty());
  EXPECT_EQ(capture_.Count("WARNING", "arh/trace request for [" + kShown +
                                          "] error at forming json [no trace data available for this instance]"),
            1);

  // A reference into the snapshot's map, so the assignments below fill in the trace that the next
  // request sends.
  tracetree::TracetreeMetricValue& slow =
      snapshot.Tracetree_metrics_map["transaction/http/shop"].Transaction_trace_highresponse;
  slow.Trace_id = "t1";
  slow.Request_url = "transaction/http/shop";
  slow.Transaction_trace.Nodes.emplace_back();
  requests_.CreateArhTraceRequest(kId, snapshot);
  ASSERT_EQ(sender_.requests.size(), 1u);
  EXPECT_EQ(sender_.requests[0].Api, Url("/arh/trace"));
  const std::string body = sender_.requests[0].Body;
  // Forming the body again gives the same text because the clock is fixed at kNow and the snapshot
  // has not changed.
  EXPECT_EQ(body, *request::FormArhTraceJson(kNow, snapshot));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(body.rfind("[" + std::to_string(kNow - 61000) + "," + std::to_string(kNow) + ",[[{", 0), 0u) << body;
  EXPECT_NE(body.find(R"("trace_id":"t1")"), std::string::npos) << body;
  EXPECT_EQ(capture_.Count("INFO", "/arh/trace request was successful ["), 1);
  EXPECT_EQ(capture_.Count("DEV", "Server Returned: {\"data\":{\"response-code\":911}}"), 1);
  EXPECT_EQ(Processed(), 1);

  sender_.status = 500;
  requests_.CreateArhTraceRequest(kId, snapshot);
  EXPECT_EQ(sender_.requests.size(), 2u);
  EXPECT_EQ(capture_.Count("WARNING", "/arh/trace request was unsuccessful ["), 1);
  EXPECT_EQ(Processed(), 1);
}

// `spans` records under each of `trace_ids`.
InstanceMetrics WithSpans(const std::vector<std::string>& trace_ids, std::size_t spans) {
  InstanceMetrics snapshot;
  for (const std::string& trace_id : trace_ids) {
    // One transaction object is shared by all records of a trace id; a second id gets its own.
    auto common = std::make_shared<tracespans::SpanTransaction>();
    common->Trace_id = trace_id;
    for (std::size_t i = 0; i < spans; ++i) {
      tracespans::SpanMetrics& record = snapshot.Tracespan_metrics_map[trace_id].Spans.emplace_back();
      record.Transaction = common;
      record.Span_id = trace_id + "/" + std::to_string(i);
    }
  }
  return snapshot;
}

TEST_F(CollectorRequestsTest, TraceSpansArePostedInChunksWithTheAccountKeyOnly) {
  // The trailing 2 is trace_spans_chunk_records. Everything else is shared with the fixture, so
  // its sender and log see these posts.
  CollectorRequests chunked({capture_.log(), configuration_, sender_, responses_, [] { return kNow; }, 2});
  const InstanceMetrics snapshot = WithSpans({"t1", "t2"}, 3);  // 6 records: 3 bodies
  // After the two listed codes the third post falls back to status, which is 200. That gives the
  // two success lines and one warning expected below.
  sender_.statuses = {200, 500};  // the second fails, the third is still sent
  chunked.CreateArhTraceSpansRequest(kId, snapshot);

  ASSERT_EQ(sender_.requests.size(), 3u);
  // The expected bodies are formed from the same snapshot with the same chunk size and taken in
  // step with the sent ones, so both content and order are checked.
  utilerror::Result<request::TraceSpansBodies> bodies = request::FormArhTraceSpansJson(snapshot, 2);
  ASSERT_TRUE(bodies.ok());
  for (const utilhttp::Request& sent : sender_.requests) {
    EXPECT_EQ(sent.Api, "http://127.0.0.1:9/arh/trace_spans?license.key=abcdef1234567890");
    std::optional<utilerror::Result<std::string>> body = bodies->Next();
    ASSERT_TRUE(body && body->ok());
    EXPECT_EQ(sent.Body, **body);
  }
  EXPECT_EQ(capture_.Count("INFO", "/arh/trace_spans request was successful ["), 2);
  EXPECT_EQ(capture_.Count("WARNING", "/arh/trace_spans request was unsuccessful ["), 1);
  EXPECT_EQ(capture_.Count("DEV", "Server Returned: "), 0);  // answers are not read
  EXPECT_EQ(Processed(), 0);
}

TEST_F(CollectorRequestsTest, TraceSpansWithoutRecordsOnlyWarnAndTheRealChunkSizeIsTheDefault) {
  requests_.CreateArhTraceSpansRequest(kId, InstanceMetrics{});
  EXPECT_TRUE(sender_.requests.empty());
  EXPECT_EQ(capture_.Count("WARNING", "arh/trace_spans request for [" + kShown +
                                          "] error at forming json [no all-trace data available for this instance]"),
            1);

  // Five records in a single post show that the default chunk holds at least five; the chunk size
  // of 2 used above would have needed three posts.
  requests_.CreateArhTraceSpansRequest(kId, WithSpans({"t1"}, 5));
  ASSERT_EQ(sender_.requests.size(), 1u);
  EXPECT_EQ(sender_.requests[0].Body.front(), '[');
}

}  // namespace
}  // namespace apmsend
