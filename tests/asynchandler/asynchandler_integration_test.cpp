// Transactions that agents send in parts, through the real service program:
// the agent simulator registers an instance (host 127.0.0.1, port 0: always
// active) and parts go to the data port as the agents send them; the
// assembled transactions are read from the service log and from the
// "/arh/data" bodies the collector stub records. The supervision tick is
// 20 ms and the polling interval 99 ticks, so a cycle runs about every 2 s.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/utiljson/json.h"
#include "tests/support/support.h"
#include "tools/agent-sim/port_client.h"
#include "tools/agent-sim/transaction.h"

namespace {

using support::Count;
using support::RecordedRequest;

constexpr int kPollingTicks = 99;
// A window of a few hundred milliseconds: the parts of one transaction are
// sent well within it.
constexpr int kShortWindowMs = 900;
// Longer than the test waits for anything: assemblies stay open.
constexpr int kLongWindowMs = 10 * 60 * 1000;

// Byte counts recorded, so that the assembled bytes_in shows in the data body.
constexpr char kConnectSettings[] = R"({"endpoints":{"/arh/connect":{"body":{"data":{"response-code":911,
    "instance-info":{"instanceid":"{{instance_id}}"},
    "config_info":{"capture.http.network.bytes":true}}}}}})";
// The same with every span reported as a flat record.
constexpr char kConnectCaptureAll[] = R"({"endpoints":{"/arh/connect":{"body":{"data":{"response-code":911,
    "instance-info":{"instanceid":"{{instance_id}}"},
    "config_info":{"capture.http.network.bytes":true,"capture.all.traces":true}}}}}})";

std::string DroppedParent(const std::string& trace_id) {
  return "\tTransaction [" + trace_id + "] dropped because it's parent was not found in past 2 minutes\n";
}
std::string Processing(const std::string& name) { return "\tProcessing transaction [" + name + "]\n"; }

// One part: `async`, `spans` spans, the name and trace id given; `sequence`
// keeps span ids apart between parts.
struct SentPart {
  int async;
  int spans;
  std::string name;
  std::string trace_id;
  uint64_t sequence;
  bool error = false;  // code 500, the root span failed
};

// The apdex entry [figures, details] of transaction `ns` in a data body, or null.
const utiljson::Any* ApdexEntry(const RecordedRequest& request, const std::string& ns) {
  if (!request.json.IsList() || request.json.AsList().size() != 3 || !request.json.AsList()[2].IsList()) return nullptr;
  for (const utiljson::Any& entry : request.json.AsList()[2].AsList()) {
    const utiljson::Any::ListType& parts = entry.AsList();
    if (parts.size() != 2) continue;
    const utiljson::Any* entry_ns = parts[0].Find("ns");
    const utiljson::Any* name = parts[0].Find("name");
    if (entry_ns != nullptr && entry_ns->AsString() == ns && name != nullptr && name->AsString() == "apdex") {
      return &parts[1];
    }
  }
  return nullptr;
}

std::string Text(const utiljson::Any* value) {
  if (value == nullptr) return "absent";
  utilerror::Result<std::string> text = utiljson::Marshal(*value);
  return text.ok() ? *text : text.error().Message();
}

class AsyncAssemblyProgramTest : public ::testing::Test {
 protected:
  void StartAll(int window_ms, const char* connect_script = kConnectSettings) {
    utilerror::Result<int> stub_port = stub_.Start(connect_script);
    ASSERT_TRUE(stub_port.ok()) << stub_port.error().Message();
    support::ServiceSettings settings;
    settings.collector_port = *stub_port;
    settings.polling_interval = kPollingTicks;
    settings.log_level = "DEBUG";
    service_ = std::make_unique<support::ServiceProcess>(root_, settings);
    utilerror::Error err = service_->StartServing({.arguments = {"--async-window-ms", std::to_string(window_ms)},
                                                   .environment = {"APM_CONNECT_RETRY_PAUSE_MS=20"}});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(LogHas("Service status communication started listening")) << Log();
    Register();
  }

  std::string Log() const { return service_->Log(); }
  bool LogHas(const std::string& text, std::size_t times = 1) {
    return support::Eventually([&] { return Count(Log(), text) >= times; });
  }

  // Registers the instance of host 127.0.0.1 with application port 0.
  void Register() {
    utilerror::Result<std::string> id = support::RegisterInstance(*service_, 0, root_);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    id_ = *id;
  }

  // Sends parts one after another, each on its own connection, as agents do.
  void SendParts(const std::vector<SentPart>& parts) {
    agentsim::Target target;
    target.port = static_cast<uint16_t>(service_->settings().data_port);
    for (const SentPart& part : parts) {
      agentsim::PortClient client;
      utilerror::Result<agentsim::ExchangeResult> sent =
          client.Exchange(target, agentsim::BuildDataLine(Options(part)), support::kPatience);
      ASSERT_TRUE(sent.ok()) << sent.error().Message();
    }
  }
  agentsim::TransactionOptions Options(const SentPart& part) const {
    agentsim::TransactionOptions options;
    options.instance_id = id_;
    options.async = part.async;
    options.spans = part.spans;
    options.name = part.name;
    options.trace_id = part.trace_id;
    options.sequence = part.sequence;
    options.error = part.error;
    return options;
  }
  // The span ids of a part, in the order the agent lists them.
  std::vector<std::string> SpanIds(const SentPart& part) const {
    utiljson::Any payload;
    EXPECT_FALSE(utiljson::Unmarshal(agentsim::BuildDataPayloadJson(Options(part)), payload));
    std::vector<std::string> ids;
    const utiljson::Any* apm = payload.Find("apm");
    const utiljson::Any* method = apm != nullptr ? apm->Find("method_info") : nullptr;
    const utiljson::Any* spans = method != nullptr ? method->Find("span_info") : nullptr;
    if (spans == nullptr || !spans->IsList()) return ids;
    for (const utiljson::Any& span : spans->AsList()) ids.push_back(span.Find("si")->AsString());
    return ids;
  }

  std::vector<RecordedRequest> DataBodies() const { return stub_.Requests("/arh/data", id_); }

  utiltest::TempRoot root_;
  utiltest::TempRoot stub_folder_{"stub"};
  support::CollectorStub stub_{stub_folder_};
  std::unique_ptr<support::ServiceProcess> service_;
  std::string id_;
};

TEST_F(AsyncAssemblyProgramTest, PartsAreProcessedAsOneTransactionAfterTheWindow) {
  StartAll(kShortWindowMs);
  // Start right after a cycle, so that the parts are processed in the next one.
  const std::size_t cycles = DataBodies().size();
  ASSERT_TRUE(support::Eventually([&] { return DataBodies().size() > cycles; })) << Log();
  const std::size_t mark = service_->LogMark();

  SendParts({
      // Three spans and a name first, then the identity part: one
      // transaction named after the identity part, bytes counted twice.
      {2, 3, "/async/a", "trace-ab", 1},
      {1, 2, "/async/b", "trace-ab", 2},
      // A failed first span decides the error flag, whatever the code.
      {2, 1, "/async/c", "trace-cd", 3, true},
      {1, 2, "/async/d", "trace-cd", 4},
      // A later part's code 500 replaces the identity part's 200.
      {1, 2, "/async/e", "trace-ef", 5},
      {3, 1, "/async/f", "trace-ef", 6, true},
      // Nothing carries the identity: dropped.
      {2, 2, "/async/orphan", "trace-orphan", 7},
      {3, 1, "/async/orphan", "trace-orphan", 8},
  });
  ASSERT_TRUE(service_->WaitForLog(DroppedParent("trace-orphan"), mark)) << Log();
  for (const char* name : {"/async/b", "/async/d", "/async/e"}) {
    ASSERT_TRUE(service_->WaitForLog("\tTransaction [transaction/http" + std::string(name) + "] processed\n", mark))
        << name << "\n" << Log().substr(mark);
  }
  // A cycle after the last of them.
  const std::size_t sent = DataBodies().size();
  ASSERT_TRUE(support::Eventually([&] { return DataBodies().size() > sent; })) << Log();

  const std::string since = Log().substr(mark);
  for (const char* name : {"/async/b", "/async/d", "/async/e"}) EXPECT_EQ(Count(since, Processing(name)), 1u) << name;
  for (const char* name : {"/async/a", "/async/c", "/async/f", "/async/orphan"}) {
    EXPECT_EQ(since.find(Processing(name)), std::string::npos) << name;
  }
  EXPECT_EQ(Count(since, "dropped because it's parent was not found"), 1u) << since;
  EXPECT_EQ(Count(since, "\tTransaction [/async/d] marked as error transaction\n"), 1u) << since;
  EXPECT_EQ(since.find("\tTransaction [/async/b] marked as error transaction\n"), std::string::npos);

  // The bodies since the parts were sent hold the three assembled
  // transactions, each once.
  std::string bodies;
  const utiljson::Any* ab = nullptr;
  const utiljson::Any* cd = nullptr;
  const utiljson::Any* ef = nullptr;
  const std::vector<RecordedRequest> requests = DataBodies();
  for (std::size_t i = cycles; i < requests.size(); ++i) {
    bodies += requests[i].body + "\n";
    ab = ab != nullptr ? ab : ApdexEntry(requests[i], "transaction/http/async/b");
    cd = cd != nullptr ? cd : ApdexEntry(requests[i], "transaction/http/async/d");
    ef = ef != nullptr ? ef : ApdexEntry(requests[i], "transaction/http/async/e");
  }
  ASSERT_TRUE(ab != nullptr && cd != nullptr && ef != nullptr) << bodies;
  // [figures, details]; the figures end with the transaction count and the
  // error count. One transaction of five spans (a database call among them),
  // 512 bytes in from each part.
  EXPECT_EQ(Text(&ab->AsList()[0].AsList()[3]), "1") << bodies;
  EXPECT_EQ(Text(&ab->AsList()[0].AsList()[8]), "0") << bodies;
  EXPECT_EQ(Text(ab->AsList()[1].Find("bytes_in")), "[1024,1024,1024,1]") << bodies;
  EXPECT_EQ(Text(ab->AsList()[1].Find("httpcode")), "{}") << bodies;
  const utiljson::Any* components = ab->AsList()[1].Find("components");
  ASSERT_TRUE(components != nullptr && components->IsList()) << bodies;
  int64_t spans = 0;
  for (const utiljson::Any& component : components->AsList()) spans += component.Find("ct")->AsInt64();
  EXPECT_EQ(spans, 5) << bodies;
  EXPECT_EQ(Text(&cd->AsList()[0].AsList()[8]), "1") << "one error transaction\n" << bodies;
  EXPECT_EQ(Text(cd->AsList()[1].Find("httpcode")), "{}") << bodies;
  EXPECT_EQ(Text(ef->AsList()[1].Find("httpcode")), R"({"500":1})") << bodies;
  for (const char* name : {"/async/a", "/async/c", "/async/f", "/async/orphan"}) {
    EXPECT_EQ(bodies.find("transaction/http" + std::string(name) + "\""), std::string::npos) << name;
  }
}

// With every span reported, the assembled transaction's records hold the
// spans of its parts in the order the parts arrived.
TEST_F(AsyncAssemblyProgramTest, AssembledSpansAreReportedInPartOrder) {
  StartAll(kShortWindowMs, kConnectCaptureAll);
  const SentPart first{2, 3, "/async/a", "trace-spans", 1};
  const SentPart second{1, 2, "/async/b", "trace-spans", 2};
  std::vector<std::string> expected = SpanIds(first);
  for (std::string& id : SpanIds(second)) expected.push_back(std::move(id));
  ASSERT_EQ(expected.size(), 5u);
  SendParts({first, second});

  std::vector<RecordedRequest> bodies;
  ASSERT_TRUE(support::Eventually([&] { return !(bodies = stub_.Requests("/arh/trace_spans")).empty(); }))
      << Log();
  std::vector<std::string> reported;
  for (const RecordedRequest& body : bodies) {
    ASSERT_TRUE(body.json.IsList()) << body.body;
    for (const utiljson::Any& record : body.json.AsList()) {
      EXPECT_EQ(record.Find("trace_id")->AsString(), "trace-spans") << body.body;
      reported.push_back(record.Find("span_id")->AsString());
    }
  }
  EXPECT_EQ(reported, expected) << bodies[0].body;
}

TEST_F(AsyncAssemblyProgramTest, StopDiscardsOpenAssembliesAndExitsPromptly) {
  StartAll(kLongWindowMs);
  const std::size_t mark = service_->LogMark();
  SendParts({
      {2, 2, "/async/open-1", "trace-open-1", 1},
      {1, 2, "/async/open-1", "trace-open-1", 2},
      {1, 1, "/async/open-2", "trace-open-2", 3},
  });
  // Every part has reached the assembly once its decoded line is in the log.
  ASSERT_TRUE(service_->WaitForLog("\tAPM data present\n", mark)) << Log();
  ASSERT_TRUE(support::Eventually([&] { return Count(Log().substr(mark), "\tAPM data present\n") == 3; })) << Log();

  // Long before any window ends.
  const std::optional<int> code = service_->Stop();
  ASSERT_TRUE(code.has_value()) << "the service did not end after SIGTERM";
  EXPECT_EQ(*code, 0);
  const std::vector<support::LogLine> lines = support::ParseLog(Log(), mark);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3].WithoutTime(), "[INFO]\tStopping service");
  EXPECT_EQ(lines[lines.size() - 2].WithoutTime(), "[INFO]\tAsynchronous transactions not processed at stop [2]");
  EXPECT_EQ(lines.back().WithoutTime(), "[INFO]\tSTOPPED");
  EXPECT_EQ(Log().find("\tProcessing transaction [/async/open"), std::string::npos);
}

}  // namespace
