// The send cycle through the real service program: the agent simulator
// registers an instance (host 127.0.0.1) through the status port and sends
// transactions (a test that needs a payload the simulator does not make
// changes the simulator's one and sends it itself); the collector stub
// answers and records every request, and the test reads what each cycle
// posted. The supervision tick is 20 ms and the
// polling interval 99 ticks, so a cycle runs about every 2 seconds.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/utiljson/json.h"
#include "pkg/utilstd/base64.h"
#include "tests/support/support.h"
#include "tools/agent-sim/port_client.h"
#include "tools/agent-sim/transaction.h"

namespace {

namespace fs = std::filesystem;
using support::Count;
using support::RecordedRequest;

constexpr int kPollingTicks = 99;
constexpr char kNoConfigUpdate[] = "no config update available for this instance";

// A loopback port that listens while the object lives.
class Listener {
 public:
  explicit Listener(int port) : acceptor_(io_) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

class APMSendTest : public ::testing::Test {
 protected:
  void StartAll(const std::string& script = "", int polling_ticks = kPollingTicks) {
    utilerror::Result<int> stub_port = stub_.Start(script);
    ASSERT_TRUE(stub_port.ok()) << stub_port.error().Message();
    support::ServiceSettings settings;
    settings.collector_port = *stub_port;
    settings.polling_interval = polling_ticks;
    settings.log_level = "DEBUG";  // WARNING lines as well as INFO ones
    service_ = std::make_unique<support::ServiceProcess>(root_, settings);
    utilerror::Error err = service_->StartServing({.environment = {"APM_CONNECT_RETRY_PAUSE_MS=20"}});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(LogHas("Service status communication started listening")) << Log();
  }

  std::string Log() const { return service_->Log(); }
  bool LogHas(const std::string& text, std::size_t times = 1) {
    return support::Eventually([&] { return Count(Log(), text) >= times; });
  }

  std::string Agent(std::vector<std::string> args, int port) { return agents_.Run(std::move(args), port); }
  // Sends one transaction of the registered instance.
  void Send(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"data", "--spans", "1", "--instance-id", id_});
    Agent(args, service_->settings().data_port);
  }
  // Registers the instance of host 127.0.0.1 with its application on `app_port`.
  void Register(int app_port) {
    utilerror::Result<std::string> id = support::RegisterInstance(*service_, app_port, root_);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    id_ = *id;
    shown_ = id_.substr(0, 12) + "***";
  }

  // The data payload of one web transaction of the registered instance, as
  // the agent simulator builds it, for a test to change before sending it
  // with SendPayload.
  utiljson::Any Payload(agentsim::TransactionOptions options) {
    options.instance_id = id_;
    utiljson::Any payload;
    const std::string json = agentsim::BuildDataPayloadJson(options);
    EXPECT_FALSE(utiljson::Unmarshal(json, payload)) << json;
    return payload;
  }
  // Sends a payload as one data line and waits until the service has taken it.
  void SendPayload(const utiljson::Any& payload) {
    const std::size_t taken = Count(Log(), "\tProcessing transaction [");
    utilerror::Result<std::string> json = utiljson::Marshal(payload);
    ASSERT_TRUE(json.ok()) << json.error().Message();
    agentsim::PortClient client;
    const agentsim::Target target{"127.0.0.1", static_cast<uint16_t>(service_->settings().data_port)};
    utilerror::Result<agentsim::ExchangeResult> sent =
        client.Exchange(target, utilstd::EncodeBase64(*json) + "\n", support::kPatience);
    ASSERT_TRUE(sent.ok()) << sent.error().Message();
    ASSERT_TRUE(LogHas("\tProcessing transaction [", taken + 1)) << Log();
  }

  // Sends transactions one after another, each once the service has taken
  // the one before (the figures depend on the order).
  void SendInOrder(const std::vector<std::vector<std::string>>& transactions) {
    for (const std::vector<std::string>& args : transactions) {
      const std::size_t taken = Count(Log(), "\tProcessing transaction [");
      Send(args);
      ASSERT_TRUE(LogHas("\tProcessing transaction [", taken + 1)) << Log();
    }
  }
  // Waits for the next "/arh/data" body after the `seen` ones.
  RecordedRequest NextBody(std::size_t seen) {
    EXPECT_TRUE(RequestsReach("/arh/data", seen + 1)) << Log();
    const std::vector<RecordedRequest> bodies = Requests("/arh/data");
    return bodies.size() > seen ? bodies[seen] : RecordedRequest{};
  }

  std::vector<RecordedRequest> Requests(const std::string& path) const { return stub_.Requests(path, id_); }
  // Waits until the stub has seen `count` requests to `path` for the instance.
  bool RequestsReach(const std::string& path, std::size_t count) {
    return support::Eventually([&] { return Requests(path).size() >= count; });
  }
  // Waits until the log holds `line` ("[LEVEL]\tmessage") after byte `mark`.
  bool LogLineAfter(std::size_t mark, const std::string& line) {
    return support::Eventually([&] {
      for (const support::LogLine& written : support::ParseLog(Log(), mark)) {
        if (written.WithoutTime() == line) return true;
      }
      return false;
    });
  }
  std::size_t InactiveLines() const { return Count(Log(), "\tApplication [" + shown_ + "] is not active\n"); }

  utiltest::TempRoot root_;
  support::AgentSimRunner agents_{root_.path()};
  utiltest::TempRoot stub_folder_{"stub"};
  support::CollectorStub stub_{stub_folder_};
  std::unique_ptr<support::ServiceProcess> service_;
  std::string id_;
  std::string shown_;
};

// The body of "/arh/data" without metrics: [previous send, now, null].
void ExpectEmptyBody(const RecordedRequest& request, int64_t previous_send) {
  ASSERT_TRUE(request.json.IsList()) << request.body;
  const utiljson::Any::ListType& body = request.json.AsList();
  ASSERT_EQ(body.size(), 3u) << request.body;
  EXPECT_EQ(body[0].AsInt64(), previous_send) << request.body;
  EXPECT_GT(body[1].AsInt64(), previous_send) << request.body;
  EXPECT_LE(body[1].AsInt64(), request.time_ms) << request.body;
  EXPECT_TRUE(body[2].IsNull()) << request.body;
}

TEST_F(APMSendTest, InactiveInstanceIsReportedOnceUntilItAnswersAgain) {
  StartAll(R"({"endpoints":{"/arh/health_check":[{"status":500},{"status":200}]}})");
  const int app_port = support::FreePort();
  Register(app_port);

  // Five cycles with the instance's record: the first health check fails,
  // the second is taken, the others send none.
  ASSERT_TRUE(support::Eventually([&] { return InactiveLines() >= 5; })) << Log();
  std::vector<RecordedRequest> checks = Requests("/arh/health_check");
  ASSERT_EQ(checks.size(), 2u) << Log();
  for (const RecordedRequest& check : checks) EXPECT_EQ(check.body, R"({"status":810})");
  EXPECT_EQ(checks[0].status, 500);
  EXPECT_EQ(checks[1].status, 200);
  EXPECT_TRUE(Requests("/arh/data").empty());
  EXPECT_TRUE(Requests("/arh/agent_config_update").empty());
  EXPECT_GE(Count(Log(), "\tUnable to communicate with " + id_ + " ["), 5u) << Log();

  {
    // The application answers: the instance is active without a health check.
    Listener application(app_port);
    ASSERT_TRUE(RequestsReach("/arh/data", 1)) << Log();
    ExpectEmptyBody(Requests("/arh/data")[0], 0);
    EXPECT_TRUE(LogHas("\tSending Instance data [" + shown_ + "]\n")) << Log();
    EXPECT_EQ(Requests("/arh/health_check").size(), 2u);
  }

  // Gone again: exactly one more health check over the next cycles.
  const std::size_t inactive_before = InactiveLines();
  ASSERT_TRUE(support::Eventually([&] { return InactiveLines() >= inactive_before + 3; })) << Log();
  checks = Requests("/arh/health_check");
  ASSERT_EQ(checks.size(), 3u) << Log();
  EXPECT_EQ(checks[2].body, R"({"status":810})");
  EXPECT_EQ(checks[2].status, 200);
}

TEST_F(APMSendTest, NewRUMKeysAreSentOnceEach) {
  StartAll();
  Register(0);  // port 0: always active

  // Keys seen within one cycle go out with that cycle's configuration update.
  const auto in_next_cycle = [&](const std::vector<std::string>& keys) {
    const std::size_t cycles = Requests("/arh/data").size();
    ASSERT_TRUE(RequestsReach("/arh/data", cycles + 1)) << Log();
    const std::size_t processed = Count(Log(), "\tTransaction [transaction/http/shop/checkout] processed\n");
    for (const std::string& key : keys) Send({"--rum-appkey", key});
    ASSERT_TRUE(LogHas("\tTransaction [transaction/http/shop/checkout] processed\n", processed + keys.size())) << Log();
  };

  in_next_cycle({"K1"});
  ASSERT_TRUE(RequestsReach("/arh/agent_config_update", 1)) << Log();
  in_next_cycle({"K1", "K2"});
  ASSERT_TRUE(RequestsReach("/arh/agent_config_update", 2)) << Log();
  const std::size_t mark = service_->LogMark();
  const std::size_t cycles = Requests("/arh/data").size();
  ASSERT_TRUE(RequestsReach("/arh/data", cycles + 1)) << Log();
  EXPECT_TRUE(service_->WaitForLog("\tarh/agent_config_update request for [" + shown_ +
                                       "] error at forming json [" + kNoConfigUpdate + "]\n",
                                   mark))
      << Log();

  const std::vector<RecordedRequest> updates = Requests("/arh/agent_config_update");
  ASSERT_EQ(updates.size(), 2u) << Log();
  EXPECT_EQ(updates[0].body, R"({"rum.app.keys":["K1"]})");
  EXPECT_EQ(updates[1].body, R"({"rum.app.keys":["K2"]})");
}

// The apdex array of the entry {"ns": ns, "name": "apdex"} of a body.
std::string ApdexOf(const RecordedRequest& request, const std::string& ns) {
  if (!request.json.IsList() || request.json.AsList().size() != 3) return "no body: " + request.body;
  for (const utiljson::Any& entry : request.json.AsList()[2].AsList()) {
    const utiljson::Any::ListType& parts = entry.AsList();
    if (parts.size() != 2) continue;
    const utiljson::Any* entry_ns = parts[0].Find("ns");
    const utiljson::Any* name = parts[0].Find("name");
    if (entry_ns == nullptr || entry_ns->AsString() != ns || name == nullptr || name->AsString() != "apdex") continue;
    if (parts[1].AsList().empty()) break;
    utilerror::Result<std::string> text = utiljson::Marshal(parts[1].AsList()[0]);
    return text.ok() ? *text : text.error().Message();
  }
  return "no entry for " + ns + ": " + request.body;
}

TEST_F(APMSendTest, BurstOfTransactionsIsReportedInTheNextBody) {
  // Byte counts, CPU times and queries recorded; a cycle about every 4
  // seconds leaves room for the burst.
  StartAll(R"({"endpoints":{"/arh/connect":{"body":{"data":{"response-code":911,
      "instance-info":{"instanceid":"{{instance_id}}"},
      "config_info":{"capture.http.network.bytes":true,"webtransaction.record.cputime.enabled":true,
                     "bgtransaction.record.cputime.enabled":true,"sql.capture.enabled":true}}}}}})",
           2 * kPollingTicks);
  Register(0);
  const RecordedRequest first = NextBody(0);
  ExpectEmptyBody(first, 0);

  const std::string web = "/shop/checkout";
  SendInOrder({
      {"--name", web, "--duration-ms", "100", "--spans", "3"},
      {"--name", web, "--duration-ms", "300"},
      {"--name", web, "--duration-ms", "600"},
      {"--name", web, "--duration-ms", "2100", "--spans", "4"},
      {"--name", web, "--duration-ms", "700", "--error"},
      {"--name", "/shop/cart", "--duration-ms", "50"},
      {"--kind", "background", "--txn-type", "2", "--duration-ms", "1000", "--spans", "3"},
      {"--kind", "background", "--txn-type", "2", "--duration-ms", "3000"},
      {"--kind", "background", "--txn-type", "2", "--duration-ms", "400", "--error"},
      {"--kind", "background", "--name", "NightlyCleanup", "--duration-ms", "900"},  // type 0: dropped
  });
  const std::vector<RecordedRequest> bodies = Requests("/arh/data");
  const RecordedRequest previous = bodies.back();
  const RecordedRequest next = NextBody(bodies.size());
  ASSERT_TRUE(next.json.IsList() && next.json.AsList().size() == 3) << next.body;
  const int64_t last_send = next.json.AsList()[0].AsInt64();
  const int64_t formed = next.json.AsList()[1].AsInt64();
  EXPECT_GE(last_send, previous.json.AsList()[1].AsInt64());
  EXPECT_LE(last_send, formed);

  // Threshold 0.5 s. Web: 100 and 300 satisfied, 600 tolerating, 2100
  // frustrated (score 2.5 / 4), then the error (score kept, total 5); 512
  // bytes in and 2048 out per counted request; CPU time a third of each
  // duration. The errors' records carry an exception and a warning. A
  // transaction's root call is an internal "PHP" component (the errors' call
  // failed). With three calls (a duration D) the root takes D - 2 * ((D - 2)
  // / 2) for itself, an inner "PHP" call and its query ("MYSQLI", SELECT on
  // orders, internal) (D - 2) / 2 each; with four (2100) the slot is 699,
  // root 3, and the inner call, the query and an external "http" call to
  // 127.0.0.1:8081 take 699 each. Databases: per name and key, then per key
  // over the names, per operation in lower case and over all, minimums and
  // maximums summed. Parameters count for every transaction of an active instance,
  // the dropped type-0 one too: a web one adds 3 "cart.items" and one
  // "cart.value" 59.9, a background one 17 "orders.imported" and one
  // "batch.seconds" 0.8.
  const std::string expected =
      "[" + std::to_string(last_send) + "," + std::to_string(formed) + ","
      R"([[{"ns":"transaction/http/shop/cart","name":"apdex"},[[50,50,50,1,1,1,0,0,0],)"
      R"({"bytes_in":[512,512,512,1],"bytes_out":[2048,2048,2048,1],)"
      R"("components":[{"ct":1,"error":0,"isExt":0,"name":"PHP","rt":50}],"cputime":16,"error_rt":0,)"
      R"("httpcode":{},"logmetric":{}}]],)"
      R"([{"ns":"transaction/http/shop/checkout","name":"apdex"},[[3100,100,2100,4,0.625,2,1,1,1],)"
      R"({"bytes_in":[2048,512,512,4],"bytes_out":[8192,2048,2048,4],)"
      R"("components":[{"ct":2,"error":0,"isExt":0,"name":"MYSQLI","rt":748},)"
      R"({"ct":7,"error":1,"isExt":0,"name":"PHP","rt":2353},)"
      R"({"ct":1,"error":0,"ip":"127.0.0.1","isExt":1,"name":"http","port":8081,"rt":699}],)"
      R"("cputime":1033,"error_rt":700,"httpcode":{"500":1},"logmetric":{"RuntimeException":1,"warning":1}}]],)"
      R"([{"ns":"","name":"apdex"},[[3150,150,2150,5,1.625,3,1,1,1],)"
      R"({"bytes_in":[2560,1024,1024,5],"bytes_out":[10240,4096,4096,5],)"
      R"("components":[{"ct":2,"error":0,"isExt":0,"name":"MYSQLI","rt":748},)"
      R"({"ct":8,"error":1,"isExt":0,"name":"PHP","rt":2403},)"
      R"({"ct":1,"error":0,"ip":"127.0.0.1","isExt":1,"name":"http","port":8081,"rt":699}],"cputime":1049,)"
      R"("error_rt":700,"httpcode":{"500":1},"logmetric":{"RuntimeException":1,"warning":1}}]],)"
      R"([{"ns":"transaction/bckgrnd/ImportOrders","name":"bckgrnd"},[[4000,1000,3000,2,1],)"
      R"({"components":[{"ct":1,"error":0,"isExt":0,"name":"MYSQLI","rt":499},)"
      R"({"ct":4,"error":1,"isExt":0,"name":"PHP","rt":3901}],)"
      R"("cputime":1333,"error_rt":400,"logmetric":{"RuntimeException":1,"warning":1}}]],)"
      R"([{"ns":"","name":"bckgrnd"},[[4000,1000,3000,2,1],)"
      R"({"components":[{"ct":1,"error":0,"isExt":0,"name":"MYSQLI","rt":499},)"
      R"({"ct":4,"error":1,"isExt":0,"name":"PHP","rt":3901}],)"
      R"("cputime":1333,"error_rt":400,"logmetric":{"RuntimeException":1,"warning":1}}]],)"
      R"([{"ns":"transaction/bckgrnd/ImportOrders","name":"db/SELECT/orders/dummy-db"},[499,499,499,1,0]],)"
      R"([{"ns":"transaction/http/shop/checkout","name":"db/SELECT/orders/dummy-db"},[748,49,699,2,0]],)"
      R"([{"ns":"","name":"db/SELECT/orders/dummy-db"},[1247,548,1198,3,0]],)"
      R"([{"ns":"","name":"db/select/all/dummy-db"},[1247,548,1198,3,0]],)"
      R"([{"ns":"","name":"db/all/all/dummy-db"},[1247,548,1198,3,0]],)"
      R"([{"ns":"appparam","name":"sum"},[[{"cart.items":18,"orders.imported":68}]]],)"
      R"([{"ns":"appparam","name":"average"},[[{"batch.seconds":[3.2,0.8,0.8,4],"cart.value":[359.4,59.9,59.9,6]}]]]]])";
  EXPECT_EQ(next.body, expected);
  EXPECT_EQ(next.body.find("NightlyCleanup"), std::string::npos);
}

TEST_F(APMSendTest, ThresholdFromADataAnswerRatesTheNextInterval) {
  StartAll();
  Register(0);
  const std::string name = "transaction/http/shop/checkout";
  NextBody(0);
  const std::size_t seen = Requests("/arh/data").size();

  // 1500 ms is tolerating at the connect answer's 0.5 s.
  SendInOrder({{"--duration-ms", "1500"}});
  const std::string processed = "\tProcessing server response for instance [" + shown_ + "]\n";
  const std::size_t answers = Count(Log(), processed);
  ASSERT_FALSE(stub_.Rescript(R"({"endpoints":{"/arh/data":{"body":{"data":{"response-code":920,
      "config_info":{"apdex.threshold":2}}}}}})"));
  const RecordedRequest rated_before = NextBody(seen);
  EXPECT_EQ(ApdexOf(rated_before, name), "[1500,1500,1500,1,0.5,0,1,0,0]");
  ASSERT_TRUE(LogHas(processed, answers + 1)) << Log();

  // The answer of that request set 2 s: the same duration now satisfies.
  SendInOrder({{"--duration-ms", "1500"}});
  const RecordedRequest rated_after = NextBody(seen + 1);
  EXPECT_EQ(ApdexOf(rated_after, name), "[1500,1500,1500,1,1,1,0,0,0]");
}

// Connect settings of the trace tests: web traces over 0.5 s are kept.
constexpr char kTraceSettings[] = R"({"endpoints":{"/arh/connect":{"body":{"data":{"response-code":911,
    "instance-info":{"instanceid":"{{instance_id}}"},
    "config_info":{"sql.capture.enabled":true,"transaction.trace.enabled":true,
                   "transaction.trace.threshold":0.5}}}}}})";

// The summary of a "/arh/trace" entry [summary, call tree].
const utiljson::Any& Summary(const utiljson::Any& entry) { return entry.AsList().at(0); }

TEST_F(APMSendTest, KeptTracesGoToTheTraceRequestErrorsAndExceptionsBeforeTheSlowOne) {
  // A cycle about every 4 seconds keeps the four transactions in one interval.
  StartAll(kTraceSettings, 2 * kPollingTicks);
  Register(0);
  const std::size_t seen = Requests("/arh/data").size();
  ASSERT_TRUE(RequestsReach("/arh/data", seen + 1)) << Log();
  SendInOrder({
      {"--trace-id", "fast", "--duration-ms", "100"},
      {"--trace-id", "slow", "--duration-ms", "900"},
      {"--trace-id", "failed", "--duration-ms", "100", "--error"},
      {"--trace-id", "thrown", "--duration-ms", "100", "--exception", "PriceListException"},
  });
  ASSERT_TRUE(RequestsReach("/arh/trace", 1)) << Log();

  const RecordedRequest trace = Requests("/arh/trace")[0];
  ASSERT_TRUE(trace.json.IsList() && trace.json.AsList().size() == 3) << trace.body;
  const utiljson::Any::ListType& body = trace.json.AsList();
  EXPECT_LE(body[0].AsInt64(), body[1].AsInt64()) << trace.body;
  EXPECT_LE(body[1].AsInt64(), trace.time_ms) << trace.body;
  const utiljson::Any::ListType& entries = body[2].AsList();
  ASSERT_EQ(entries.size(), 3u) << trace.body;
  struct Expected {
    std::string trace_id;
    int64_t duration;
    int64_t code;
    bool stack_trace;
    std::string exception;  // empty: no exception list
  };
  const Expected expected[] = {
      {"failed", 100, 500, true, "RuntimeException"},
      {"thrown", 100, 200, false, "PriceListException"},
      {"slow", 900, 200, false, ""},
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Expected& want = expected[i];
    SCOPED_TRACE(want.trace_id);
    ASSERT_TRUE(entries[i].IsList() && entries[i].AsList().size() == 2) << trace.body;
    const utiljson::Any& summary = Summary(entries[i]);
    ASSERT_NE(summary.Find("trace_id"), nullptr) << trace.body;
    EXPECT_EQ(summary.Find("trace_id")->AsString(), want.trace_id);
    EXPECT_EQ(summary.Find("t_name")->AsString(), "transaction/http/shop/checkout");
    EXPECT_EQ(summary.Find("r_time")->AsInt64(), want.duration);
    EXPECT_EQ(summary.Find("httpcode")->AsInt64(), want.code);
    EXPECT_EQ(summary.Find("err_st") != nullptr, want.stack_trace) << trace.body;
    const utiljson::Any* loginfo = summary.Find("loginfo");
    if (want.exception.empty()) {
      EXPECT_EQ(loginfo, nullptr) << trace.body;
    } else {
      ASSERT_TRUE(loginfo != nullptr && loginfo->IsList() && !loginfo->AsList().empty()) << trace.body;
      EXPECT_EQ(loginfo->AsList()[0].Find("err_clz")->AsString(), want.exception) << trace.body;
    }
    EXPECT_NE(summary.Find("int_components"), nullptr) << trace.body;
    EXPECT_NE(summary.Find("ext_components"), nullptr) << trace.body;
    const utiljson::Any& root = entries[i].AsList()[1];
    ASSERT_TRUE(root.IsList() && root.AsList().size() == 7) << trace.body;
  }
  EXPECT_EQ(trace.body.find("\"fast\""), std::string::npos) << trace.body;

  // The next interval keeps nothing: only the WARNING, no request.
  const std::size_t mark = service_->LogMark();
  EXPECT_TRUE(service_->WaitForLog("\tarh/trace request for [" + shown_ +
                                       "] error at forming json [no trace data available for this instance]\n",
                                   mark))
      << Log();
  EXPECT_EQ(Requests("/arh/trace").size(), 1u);
}

TEST_F(APMSendTest, CapturingAllTracesKeepsComponentsAndSendsNoTraces) {
  StartAll(kTraceSettings);
  Register(0);
  const std::size_t seen = Requests("/arh/data").size();
  ASSERT_TRUE(RequestsReach("/arh/data", seen + 1)) << Log();
  const std::string processed = "\tProcessing server response for instance [" + shown_ + "]\n";
  const std::size_t answers = Count(Log(), processed);
  ASSERT_FALSE(stub_.Rescript(R"({"endpoints":{"/arh/data":{"body":{"data":{"response-code":920,
      "config_info":{"capture.all.traces":true,"transaction.trace.enabled":true,
                     "transaction.trace.threshold":0.5}}}}}})"));
  ASSERT_TRUE(LogHas(processed, answers + 1)) << Log();
  // The cycle after that answer runs with its settings in force.
  const std::size_t before = Requests("/arh/data").size();
  ASSERT_TRUE(RequestsReach("/arh/data", before + 1)) << Log();

  // Slow and failed: without capturing all traces its trace would be kept.
  SendInOrder({{"--trace-id", "failed", "--duration-ms", "900", "--error"}});
  const RecordedRequest next = NextBody(Requests("/arh/data").size());
  EXPECT_NE(next.body.find(R"("components":[{"ct":1,"error":1,"isExt":0,"name":"PHP","rt":900}])"),
            std::string::npos)
      << next.body;
  NextBody(Requests("/arh/data").size());  // one more cycle
  EXPECT_TRUE(Requests("/arh/trace").empty());
  EXPECT_GE(Count(Log(), "\tarh/trace request for [" + shown_ +
                             "] error at forming json [no trace data available for this instance]\n"),
            2u)
      << Log();
}

TEST_F(APMSendTest, TangledCallTreeIsCountedWithoutItsTraceAndLaterTracesAreKept) {
  StartAll(kTraceSettings, 2 * kPollingTicks);
  Register(0);
  const std::size_t seen = Requests("/arh/data").size();
  ASSERT_TRUE(RequestsReach("/arh/data", seen + 1)) << Log();

  // Slow enough to be kept, but its two calls name each other as parent.
  agentsim::TransactionOptions slow;
  slow.spans = 2;
  slow.trace_id = "tangled";
  slow.duration_ms = 900;
  utiljson::Any tangled = Payload(slow);
  utiljson::Any::ListType& spans = tangled["apm"]["method_info"]["span_info"].MutableList();
  ASSERT_EQ(spans.size(), 2u);
  spans[0].Set("psi", spans[1].Find("si")->AsString());
  ASSERT_EQ(spans[1].Find("psi")->AsString(), spans[0].Find("si")->AsString());
  const std::size_t mark = service_->LogMark();
  SendPayload(tangled);
  SendInOrder({{"--trace-id", "failed", "--duration-ms", "100", "--error"}});

  // The walk from the first call comes back to it.
  std::vector<std::string> not_kept;
  for (const support::LogLine& line : support::ParseLog(Log(), mark)) {
    if (line.message.starts_with("Trace of transaction [")) not_kept.push_back(line.WithoutTime());
  }
  EXPECT_EQ(not_kept, std::vector<std::string>{"[WARNING]\tTrace of transaction [transaction/http/shop/checkout] "
                                               "not kept [span 0 reached twice]"});

  // The error's trace goes out; both transactions are counted (the error
  // among the errors), whichever cycles they fell into.
  ASSERT_TRUE(RequestsReach("/arh/trace", 1)) << Log();
  int64_t counted = 0;
  int64_t slowest = 0;
  ASSERT_TRUE(support::Eventually([&] {
    counted = 0;
    for (const RecordedRequest& body : Requests("/arh/data")) {
      if (!body.json.IsList() || body.json.AsList().size() != 3) continue;
      for (const utiljson::Any& entry : body.json.AsList()[2].AsList()) {
        const utiljson::Any::ListType& parts = entry.AsList();
        if (parts.size() != 2 || parts[0].Find("ns")->AsString() != "transaction/http/shop/checkout" ||
            parts[0].Find("name")->AsString() != "apdex") {
          continue;
        }
        const utiljson::Any::ListType& apdex = parts[1].AsList().at(0).AsList();
        counted += apdex.at(3).AsInt64() + apdex.at(8).AsInt64();
        slowest = std::max(slowest, apdex.at(2).AsInt64());
      }
    }
    return counted >= 2;
  })) << Log();
  EXPECT_EQ(counted, 2);
  EXPECT_EQ(slowest, 900);
  const std::vector<RecordedRequest> traces = Requests("/arh/trace");
  ASSERT_EQ(traces.size(), 1u);
  const utiljson::Any::ListType& entries = traces[0].json.AsList().at(2).AsList();
  ASSERT_EQ(entries.size(), 1u) << traces[0].body;
  EXPECT_EQ(Summary(entries[0]).Find("trace_id")->AsString(), "failed") << traces[0].body;
  EXPECT_TRUE(service_->Running());
}

TEST_F(APMSendTest, SumParameterBeyondTheLargestNumberDropsThatIntervalsBodyOnly) {
  StartAll("", 2 * kPollingTicks);
  Register(0);
  const std::size_t seen = Requests("/arh/data").size();
  ASSERT_TRUE(RequestsReach("/arh/data", seen + 1)) << Log();
  const std::size_t before = Requests("/arh/data").size();

  // Two transactions of 1e308 items: the interval's total is infinite.
  const std::size_t mark = service_->LogMark();
  for (int i = 1; i <= 2; ++i) {
    agentsim::TransactionOptions options;
    options.sequence = static_cast<uint64_t>(i);
    utiljson::Any payload = Payload(options);
    payload["apm"]["app_parameters"].Set("sum",
                                         utiljson::Any::ObjectType{{"cart.items", utiljson::Any::ListType{1e308}}});
    SendPayload(payload);
  }
  ASSERT_TRUE(LogLineAfter(mark, "[WARNING]\tarh/data request for [" + shown_ +
                                     "] error at forming json [json: unsupported value: +Inf]"))
      << Log();
  EXPECT_EQ(Requests("/arh/data").size(), before);

  // The next interval starts from nothing and is sent.
  SendInOrder({{"--duration-ms", "100"}});
  const RecordedRequest next = NextBody(before);
  EXPECT_EQ(ApdexOf(next, "transaction/http/shop/checkout"), "[100,100,100,1,1,1,0,0,0]");
  EXPECT_NE(next.body.find(R"([{"ns":"appparam","name":"sum"},[[{"cart.items":3}]]])"), std::string::npos)
      << next.body;
}

}  // namespace
