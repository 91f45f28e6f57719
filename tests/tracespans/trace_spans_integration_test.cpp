// Span records through the real service program: the agent simulator
// registers an instance (host 127.0.0.1, port 0: always active) and sends
// transactions; the collector stub's connect answer turns on capture of all
// traces (with SQL capture, header and parameter recording, network bytes),
// and the test reads the "/arh/trace_spans" bodies from the stub's record.
// The supervision tick is 20 ms and the polling interval 99 ticks, so a cycle
// runs about every 2 seconds.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/utiljson/json.h"
#include "tests/support/support.h"

namespace {

using support::Count;
using support::RecordedRequest;
using utiljson::Any;

constexpr int kPollingTicks = 99;
constexpr char kPath[] = "/arh/trace_spans";
constexpr char kAgent[] = "Mozilla/5.0 (X11; Linux x86_64) agent-sim";
constexpr char kName[] = "transaction/http/shop/checkout";
constexpr char kNoRecords[] = "no all-trace data available for this instance";

// The settings of the connect answer (and of a later data answer).
std::string Settings(bool capture_all, bool record_headers) {
  return std::string(R"({"capture.all.traces":)") + (capture_all ? "true" : "false") +
         R"(,"sql.capture.enabled":true,"webtransaction.trace.request.headers.record":)" +
         (record_headers ? "true" : "false") +
         R"(,"capture.http.network.bytes":true,"webtransaction.trace.input.params.record":true})";
}

// A script whose connect answer registers the instance with `settings`;
// `more` adds endpoints (",PATH:ANSWER...").
std::string Script(const std::string& settings, const std::string& more = "") {
  return R"({"endpoints":{"/arh/connect":{"body":{"data":{"response-code":911,)"
         R"("instance-info":{"instanceid":"{{instance_id}}"},"config_info":)" +
         settings + "}}}" + more + "}}";
}

class TraceSpansTest : public ::testing::Test {
 protected:
  void StartAll(const std::string& script, int polling_ticks = kPollingTicks) {
    utilerror::Result<int> stub_port = stub_.Start(script);
    ASSERT_TRUE(stub_port.ok()) << stub_port.error().Message();
    support::ServiceSettings settings;
    settings.collector_port = *stub_port;
    settings.polling_interval = polling_ticks;
    settings.log_level = "DEBUG";
    service_ = std::make_unique<support::ServiceProcess>(root_, settings);
    utilerror::Error err = service_->StartServing({.environment = {"APM_CONNECT_RETRY_PAUSE_MS=20"}});
    ASSERT_FALSE(err) << err.Message();
    utilerror::Result<std::string> id = support::RegisterInstance(*service_, 0, root_);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    id_ = *id;
    shown_ = id_.substr(0, 12) + "***";
  }

  std::string Log() const { return service_->Log(); }
  bool LogHas(const std::string& text, std::size_t times = 1) {
    return support::Eventually([&] { return Count(Log(), text) >= times; });
  }

  // Runs the agent simulator against the data port.
  void Agent(std::vector<std::string> args) {
    args.insert(args.end(), {"--instance-id", id_});
    agents_.Run(std::move(args), service_->settings().data_port);
  }
  // Sends one transaction and waits until the service processed it.
  void Send(std::vector<std::string> args = {}) {
    const std::size_t processed = Processed();
    args.insert(args.begin(), "data");
    Agent(args);
    ASSERT_TRUE(support::Eventually([&] { return Processed() > processed; })) << Log();
  }
  std::size_t Processed() const { return Count(Log(), "] processed\n"); }

  std::vector<RecordedRequest> Bodies() const { return stub_.Requests(kPath); }
  bool BodiesReach(std::size_t count) {
    return support::Eventually([&] { return Bodies().size() >= count; });
  }
  std::size_t Cycles() const { return stub_.Requests("/arh/data", id_).size(); }
  // Waits until `more` further cycles have posted their data.
  void WaitCycles(std::size_t more) {
    const std::size_t target = Cycles() + more;
    ASSERT_TRUE(support::Eventually([&] { return Cycles() >= target; })) << Log();
  }
  std::string FormingWarning() const {
    return "\tarh/trace_spans request for [" + shown_ + "] error at forming json [" + kNoRecords + "]\n";
  }

  utiltest::TempRoot root_;
  support::AgentSimRunner agents_{root_.path()};
  utiltest::TempRoot stub_folder_{"stub"};
  support::CollectorStub stub_{stub_folder_};
  std::unique_ptr<support::ServiceProcess> service_;
  std::string id_;
  std::string shown_;
};

// The records of a body; every key of each written in ascending order (the
// body is exactly what writing the parsed records, whose keys are sorted,
// gives).
std::vector<Any> RecordsOf(const RecordedRequest& request) {
  EXPECT_TRUE(request.json.IsList()) << request.body;
  EXPECT_EQ(*utiljson::Marshal(request.json), request.body);
  return request.json.AsList();
}

const Any* Field(const Any& record, const char* key) { return record.Find(key); }
std::string Text(const Any& record, const char* key) {
  const Any* v = record.Find(key);
  return v != nullptr && v->IsString() ? v->AsString() : "<no text " + std::string(key) + ">";
}
std::string Json(const Any& record, const char* key) {
  const Any* v = record.Find(key);
  return v != nullptr ? *utiljson::Marshal(*v) : "<absent>";
}

// The record of `records` whose "type" is `type`.
const Any& OfType(const std::vector<Any>& records, const std::string& type) {
  static const Any none;
  for (const Any& record : records) {
    if (Text(record, "type") == type) return record;
  }
  ADD_FAILURE() << "no record of type " << type;
  return none;
}

TEST_F(TraceSpansTest, WebTransactionSpansReachTheNextCycleAsRecords) {
  StartAll(Script(Settings(true, true)));
  WaitCycles(1);
  Send({"--trace-id", "web-1"});  // root, internal call, database call, external call
  ASSERT_TRUE(BodiesReach(1)) << Log();

  const RecordedRequest request = Bodies()[0];
  EXPECT_EQ(request.query, "license.key=onpre-test-account-key");
  EXPECT_EQ(request.params.size(), 1u);
  EXPECT_EQ(request.status, 200);
  const std::vector<Any> records = RecordsOf(request);
  ASSERT_EQ(records.size(), 4u) << request.body;
  for (const Any& record : records) {
    EXPECT_EQ(Text(record, "trace_id"), "web-1");
    EXPECT_EQ(Text(record, "instance_id"), id_);
    EXPECT_EQ(Text(record, "instrumentation_name"), "brackenhub");
    EXPECT_EQ(Text(record, "instrumentation_version"), "1.0.2.0");
    EXPECT_EQ(Text(record, "service_name"), "Shop");
    EXPECT_EQ(Text(record, "service_type"), "PHP");
    EXPECT_EQ(Text(record, "origin_name"), kName);
    EXPECT_EQ(Text(record, "url"), "127.0.0.1:8080/shop/checkout");
  }

  const Any& root = records[0];
  EXPECT_TRUE(Field(root, "root")->AsBool()) << request.body;
  EXPECT_EQ(Text(root, "span_kind"), kAgent);
  EXPECT_EQ(Text(root, "parent_id"), "");
  EXPECT_EQ(Text(root, "name"), "index.php");
  EXPECT_EQ(Json(root, "http"), R"([{"Key":"Accept","Value":"text/html,application/json"},)"
                                R"({"Key":"Host","Value":"127.0.0.1:8080"},{"Key":"User-Agent","Value":")" +
                                    std::string(kAgent) + R"("}])");
  EXPECT_EQ(Json(root, "request_params"), R"([{"Key":"item","Value":"42"},{"Key":"qty","Value":"3"}])");
  EXPECT_EQ(Json(root, "custom_params"), R"([{"Key":"coupon","Value":["SPRING"]}])");
  EXPECT_EQ(Json(root, "bytes_in"), "512");
  EXPECT_EQ(Json(root, "bytes_out"), "2048");
  EXPECT_EQ(Json(root, "http_status_code"), "200");
  EXPECT_EQ(Json(root, "http_method"), R"("POST")");
  EXPECT_EQ(Json(root, "txn_duration"), "120");
  EXPECT_EQ(Json(root, "thread_name"), R"("php-fpm-worker-1")");
  EXPECT_EQ(Json(root, "cpu"), "0");  // CPU time is not recorded with these settings
  EXPECT_NE(Field(root, "thread_id"), nullptr);
  EXPECT_EQ(Text(root, "user").rfind("sess-", 0), 0u);

  const Any& db = OfType(records, "MYSQLI");
  EXPECT_EQ(Text(db, "name"), "SELECT orders");
  EXPECT_EQ(Text(db, "function_name"), "mysqli_query");
  EXPECT_EQ(Text(db, "host_ip"), "127.0.0.1");
  EXPECT_EQ(Json(db, "host_port"), "3306");
  EXPECT_EQ(Text(db, "database_name"), "shop");
  EXPECT_NE(Text(db, "db_statement").find("FROM orders"), std::string::npos) << request.body;
  EXPECT_EQ(Json(db, "stack_trace"),
            R"(["(App\\Repository\\OrderRepository)(forCustomer)(/var/www/shop/src/Repository/OrderRepository.php:41)\n"])");
  const Any& external = OfType(records, "http");
  EXPECT_EQ(Text(external, "host_ip"), "127.0.0.1");
  EXPECT_EQ(Json(external, "host_port"), "8081");
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_FALSE(Field(records[i], "root")->AsBool());
    EXPECT_EQ(Text(records[i], "span_kind"), "INTERNAL");
    EXPECT_EQ(Field(records[i], "cpu"), nullptr);
    EXPECT_EQ(Field(records[i], "http"), nullptr);
  }

  // Nothing kept after the send: the next cycle only warns.
  const std::size_t mark = service_->LogMark();
  EXPECT_TRUE(service_->WaitForLog(FormingWarning(), mark)) << Log();
  EXPECT_EQ(Bodies().size(), 1u);

  // Header recording off (a data answer changes the settings): no "http",
  // and the root's kind is empty.
  const std::string answered = "\tProcessing server response for instance [" + shown_ + "]\n";
  const std::size_t answers = Count(Log(), answered);
  ASSERT_FALSE(stub_.Rescript(R"({"endpoints":{"/arh/data":{"body":{"data":{"response-code":920,"config_info":)" +
                              Settings(true, false) + "}}}}}"));
  ASSERT_TRUE(LogHas(answered, answers + 1)) << Log();
  WaitCycles(1);
  Send({"--trace-id", "web-2"});
  ASSERT_TRUE(BodiesReach(2)) << Log();
  const std::vector<Any> quiet = RecordsOf(Bodies()[1]);
  ASSERT_EQ(quiet.size(), 4u);
  EXPECT_EQ(Text(quiet[0], "trace_id"), "web-2");
  EXPECT_TRUE(Field(quiet[0], "root")->AsBool());
  EXPECT_EQ(Text(quiet[0], "span_kind"), "");
  EXPECT_EQ(Field(quiet[0], "http"), nullptr);
}

TEST_F(TraceSpansTest, FailedTransactionRootCarriesItsExceptionAndStackTrace) {
  StartAll(Script(Settings(true, true)));
  Send({"--trace-id", "failed", "--error", "--spans", "1"});
  ASSERT_TRUE(BodiesReach(1)) << Log();
  const std::vector<Any> records = RecordsOf(Bodies()[0]);
  ASSERT_EQ(records.size(), 1u);
  const Any& root = records[0];
  EXPECT_EQ(Json(root, "exception_class"), R"(["RuntimeException"])");
  EXPECT_EQ(Json(root, "cause"), R"(["Payment service unavailable"])");
  EXPECT_EQ(Json(root, "stack_trace"),
            R"(["(App\\Controller\\CheckoutController)(pay)(/var/www/shop/src/Controller/CheckoutController.php:88)\n)"
            R"((main)(/var/www/shop/public/index.php:12)\n"])");
  EXPECT_EQ(Json(root, "error"), "true");
  EXPECT_EQ(Json(root, "http_status_code"), "500");
}

TEST_F(TraceSpansTest, WithoutCaptureOfAllTracesNothingIsSentAndEachCycleWarnsOnce) {
  StartAll(Script(Settings(false, true)));
  Send({"--trace-id", "plain"});
  WaitCycles(2);
  const std::string sending = "\tSending Instance data [" + shown_ + "]\n";
  // Each cycle's warning comes with its four requests, shortly after the line.
  EXPECT_TRUE(support::Eventually([&] {
    const std::string log = Log();
    return Count(log, FormingWarning()) == Count(log, sending) && Count(log, sending) >= 2;
  })) << Log();
  EXPECT_TRUE(Bodies().empty());
}

TEST_F(TraceSpansTest, HundredthTraceIdSendsTheRecordsAtOnce) {
  // A cycle about every minute: nothing here waits for one.
  StartAll(Script(Settings(true, true)), 3000);
  // 99 trace ids (sequence numbers 1 to 99, one name each), then the fifth
  // again: 99 ids held, nothing sent.
  Agent({"load", "--kind", "data", "--names", "99", "--count", "99", "--spans", "2"});
  ASSERT_TRUE(support::Eventually([&] { return Processed() >= 99; })) << Log();
  Send({"--seq", "5", "--spans", "2"});
  EXPECT_TRUE(Bodies().empty());

  Send({"--seq", "100", "--spans", "2"});
  ASSERT_TRUE(BodiesReach(1)) << Log();
  ASSERT_TRUE(LogHas("/arh/trace_spans request was successful [")) << Log();
  const std::vector<RecordedRequest> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::vector<Any> records = RecordsOf(bodies[0]);
  std::set<std::string> trace_ids;
  for (const Any& record : records) trace_ids.insert(Text(record, "trace_id"));
  EXPECT_EQ(trace_ids.size(), 100u);
  EXPECT_EQ(records.size(), 200u);  // the repeated id replaced its records
  EXPECT_EQ(Cycles(), 0u);
}

TEST_F(TraceSpansTest, FailedPostIsReportedAndNotSentAgain) {
  StartAll(Script(Settings(true, true), R"(,"/arh/trace_spans":{"status":500})"));
  Send({"--trace-id", "lost"});
  ASSERT_TRUE(BodiesReach(1)) << Log();
  EXPECT_EQ(Bodies()[0].status, 500);
  EXPECT_TRUE(LogHas("\t/arh/trace_spans request was unsuccessful [")) << Log();
  const std::size_t mark = service_->LogMark();
  WaitCycles(2);
  EXPECT_TRUE(service_->WaitForLog(FormingWarning(), mark)) << Log();
  EXPECT_EQ(Bodies().size(), 1u);
}

}  // namespace
