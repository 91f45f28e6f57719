// Custom metrics end to end: the agent-sim program sends payloads on the data
// port of a real service program, which aggregates them and posts one request
// per application key at the next polling cycle to a collector stub that
// records every request. The polling cycle is shortened (ticks of a few
// milliseconds).
//
// A case proves that something was not sent by sending a "sentinel"
// application key afterwards: once the sentinel's request has arrived, the
// service has run a polling cycle after the case's own payload.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/utiljson/json.h"
#include "pkg/utilstd/time.h"
#include "tests/support/support.h"
#include "tools/collector-stub/script.h"
#include "tools/collector-stub/stub_server.h"

namespace {

namespace fs = std::filesystem;
using support::LogLine;

constexpr char kPath[] = "/rrh/datalake/v1/metrics";
// Seconds of the polling interval, counted in the program's shortened ticks.
constexpr int kPollingTicks = 4;

// One request as the stub records it.
using Recorded = support::RecordedRequest;

std::string AppKey(const Recorded& r) {
  auto it = r.params.find("app.key");
  return it == r.params.end() ? "" : it->second;
}

// The "datalake" member with one application key per entry of `keys`, each
// given as the JSON text of its metric list.
std::string Datalake(const std::vector<std::pair<std::string, std::string>>& keys, bool data = true) {
  std::string json = std::string(R"({"data":)") + (data ? "true" : "false") + R"(,"values":[)";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) json += ",";
    json += R"({"appkey":")" + keys[i].first + R"(","metrics":)" + keys[i].second + "}";
  }
  return json + "]}";
}

std::string Count(const std::string& name, int value, const std::string& tags = "") {
  return R"({"metricname":")" + name + R"(","metrictype":"count","unittype":"count","raw":[)" +
         std::to_string(value) + "]" + (tags.empty() ? "" : R"(,"tags":)" + tags) + "}";
}

class CustomMetricsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    collectorstub::StubOptions stub_options;
    stub_options.record_path = (root_.path() / "requests.jsonl").string();
    stub_ = std::make_unique<collectorstub::StubServer>(stub_options);
    utilerror::Result<uint16_t> stub_port = stub_->Start();
    ASSERT_TRUE(stub_port.ok()) << stub_port.error().Message();

    support::ServiceSettings settings;
    settings.collector_port = *stub_port;
    settings.polling_interval = kPollingTicks;
    settings.log_level = "TRACE";  // warnings and the collector's replies too
    service_ = std::make_unique<support::ServiceProcess>(root_.path() / "root", settings);
    utilerror::Error err = service_->StartServing();
    ASSERT_FALSE(err) << err.Message();
    serving_mark_ = service_->LogMark();
  }

  void TearDown() override {
    if (service_) {
      std::optional<int> code = service_->Stop();
      EXPECT_EQ(code.value_or(-1), 0);
      EXPECT_EQ(service_->Log().find("[WARNING]\tCannot insert custom metrics data"), std::string::npos);
    }
    if (stub_) stub_->Stop();
  }

  // Runs agent-sim with `args` after "data --port <data port>"; its exit status.
  int AgentSim(std::vector<std::string> args) {
    std::vector<std::string> command = {"data", "--port", std::to_string(service_->settings().data_port)};
    command.insert(command.end(), args.begin(), args.end());
    return support::RunAgentSim(command, root_.path() / ("agent-" + std::to_string(++agent_runs_) + ".out")).exit_code;
  }

  // Sends a payload whose "datalake" member is `datalake`, without an APM
  // record unless `with_apm`.
  void SendDatalake(const std::string& datalake, bool with_apm = false) {
    const fs::path file = root_.path() / ("datalake-" + std::to_string(++files_) + ".json");
    support::WriteFile(file, datalake);
    std::vector<std::string> args = {"--datalake", file.string()};
    if (!with_apm) args.push_back("--no-apm");
    ASSERT_EQ(AgentSim(args), 0);
  }

  std::vector<Recorded> Requests() { return support::ReadRecordedRequests(root_.path() / "requests.jsonl", kPath); }

  std::vector<Recorded> RequestsFor(const std::string& app_key) {
    std::vector<Recorded> all = Requests();
    std::erase_if(all, [&](const Recorded& r) { return AppKey(r) != app_key; });
    return all;
  }

  // Waits for the first request of `app_key`.
  std::optional<Recorded> WaitForRequest(const std::string& app_key) {
    std::optional<Recorded> found;
    support::Eventually([&] {
      std::vector<Recorded> got = RequestsFor(app_key);
      if (!got.empty()) found = got.front();
      return found.has_value();
    });
    return found;
  }

  // Sends the sentinel key and waits for its request: a polling cycle has run
  // after everything sent before.
  void PassAPollingCycle() {
    const std::string key = "sentinel-" + std::to_string(++sentinels_);
    SendDatalake(Datalake({{key, "[" + Count("s", 1) + "]"}}));
    ASSERT_TRUE(WaitForRequest(key).has_value()) << service_->Log();
  }

  // Log lines since the service started serving that begin with `start`
  // ("[LEVEL]\tmessage", no time stamp).
  std::size_t LinesStarting(const std::string& start) {
    std::size_t n = 0;
    for (const LogLine& line : support::ParseLog(service_->Log(), serving_mark_)) {
      n += line.WithoutTime().starts_with(start);
    }
    return n;
  }
  // Waits until at least `n` such lines were written (the log is written in
  // the background); their number then.
  std::size_t WaitForLines(const std::string& start, std::size_t n) {
    support::Eventually([&] { return LinesStarting(start) >= n; });
    return LinesStarting(start);
  }

  utiltest::TempRoot root_;
  std::unique_ptr<collectorstub::StubServer> stub_;
  std::unique_ptr<support::ServiceProcess> service_;
  std::size_t serving_mark_ = 0;
  int files_ = 0;
  int agent_runs_ = 0;
  int sentinels_ = 0;
};

// The body's time stamp and the body with it replaced by "T".
std::pair<int64_t, std::string> SplitTimeStamp(const std::string& body) {
  const std::string key = R"("time_stamp":)";
  std::size_t at = body.find(key);
  if (at == std::string::npos) return {0, body};
  at += key.size();
  std::size_t end = at;
  while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
  const int64_t t = std::stoll(body.substr(at, end - at));
  std::string rest = body.substr(0, at) + "T" + body.substr(end);
  // Every further time stamp must be the same.
  const std::string same = key + body.substr(at, end - at);
  for (std::size_t p; (p = rest.find(same)) != std::string::npos;) rest.replace(p + key.size(), end - at, "T");
  return {t, rest};
}

const char kAgentSimBody[] =
    R"({"values":[{"time_stamp":T,"tags":{"region":"test"},"numeric_data":[)"
    R"({"name":"checkout.time","type":"histogram","unit":"ms","sum":420,"count":2,"p0":120,"p50":120,"p95":300,"p99":300,"p100":300},)"
    R"({"name":"orders.placed","type":"count","sum":1,"count":1}]}]})";

TEST_F(CustomMetricsTest, AgentSimMetricsArePostedOnceAtTheNextCycle) {
  const int64_t before = utilstd::GetCurrentTimeInUnixMilli();
  ASSERT_EQ(AgentSim({"--custom-metrics", "--no-apm"}), 0);
  std::optional<Recorded> request = WaitForRequest("agent-sim-app");
  const int64_t after = utilstd::GetCurrentTimeInUnixMilli();
  ASSERT_TRUE(request.has_value()) << service_->Log();
  EXPECT_EQ(request->query, "app.key=agent-sim-app&license.key=" + service_->settings().license_key);
  auto [t, body] = SplitTimeStamp(request->body);
  EXPECT_EQ(body, kAgentSimBody);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);

  PassAPollingCycle();
  EXPECT_EQ(RequestsFor("agent-sim-app").size(), 1u) << "nothing is sent twice";
}

TEST_F(CustomMetricsTest, SamePayloadBesideAnAPMRecord) {
  ASSERT_EQ(AgentSim({"--custom-metrics"}), 0);
  std::optional<Recorded> request = WaitForRequest("agent-sim-app");
  ASSERT_TRUE(request.has_value()) << service_->Log();
  EXPECT_EQ(SplitTimeStamp(request->body).second, kAgentSimBody);
}

TEST_F(CustomMetricsTest, DataFalseIsIgnored) {
  SendDatalake(Datalake({{"quiet-app", "[" + Count("c", 1) + "]"}}, false));
  PassAPollingCycle();
  EXPECT_TRUE(RequestsFor("quiet-app").empty());
  EXPECT_EQ(WaitForLines("[INFO]\tProcessing CustomMetrics Data", 1), 1u) << "the sentinel's only";
}

TEST_F(CustomMetricsTest, OneRequestPerApplicationKey) {
  const std::string tagged = "[" + Count("a", 1, R"({"t":"1"})") + "," + Count("a", 2, R"({"t":"2"})") + "," +
                             Count("b", 3, R"({"t":"2"})") + "," + Count("a", 4) + "]";
  const std::string nameless = R"([{"metrictype":"count","unittype":"count","raw":[1]}])";
  SendDatalake(Datalake({{"tags-app", tagged}, {"nameless-app", nameless}}));
  std::optional<Recorded> tags_request = WaitForRequest("tags-app");
  std::optional<Recorded> nameless_request = WaitForRequest("nameless-app");
  ASSERT_TRUE(tags_request.has_value() && nameless_request.has_value()) << service_->Log();
  EXPECT_EQ(nameless_request->body, R"({"values":null})");

  auto [t, body] = SplitTimeStamp(tags_request->body);
  EXPECT_GT(t, 0);
  EXPECT_EQ(support::Count(body, R"("time_stamp":T,)"), 3u) << "one time stamp for the whole body: " << body;
  for (const std::string& group : {
           std::string(R"({"time_stamp":T,"tags":{"t":"1"},"numeric_data":[{"name":"a","type":"count","sum":1,"count":1}]})"),
           std::string(R"({"time_stamp":T,"numeric_data":[{"name":"a","type":"count","sum":4,"count":1}]})")}) {
    EXPECT_NE(body.find(group), std::string::npos) << body;
  }
  EXPECT_NE(body.find(R"({"time_stamp":T,"tags":{"t":"2"},"numeric_data":[)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"({"name":"b","type":"count","sum":3,"count":1})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"({"name":"a","type":"count","sum":2,"count":1})"), std::string::npos) << body;
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(CustomMetricsTest, KeyThatCannotBeSentFailsAlone) {
  const std::string infinite = R"([{"metricname":"big","metrictype":"count","unit":"TB","unittype":"size","raw":[1e308]}])";
  SendDatalake(Datalake({{"infinite-app", infinite},
                         {"blank app", "[" + Count("c", 1) + "]"},
                         {"fine-app", "[" + Count("c", 2) + "]"}}));
  ASSERT_TRUE(WaitForRequest("fine-app").has_value()) << service_->Log();
  PassAPollingCycle();
  EXPECT_TRUE(RequestsFor("infinite-app").empty());
  EXPECT_TRUE(RequestsFor("blank app").empty());
  EXPECT_EQ(WaitForLines("[WARNING]\tCustom metrics error at forming json [json: unsupported value: +Inf]", 1), 1u)
      << service_->Log();
  EXPECT_EQ(WaitForLines("[WARNING]\t/rrh/datalake/v1/metrics request was unsuccessful [", 1), 1u) << service_->Log();
  EXPECT_EQ(LinesStarting("[WARNING]\t"), 2u) << service_->Log();
}

TEST_F(CustomMetricsTest, UnsuccessfulRequestIsNotResent) {
  utilerror::Result<collectorstub::Script> script =
      collectorstub::ParseScript(R"({"endpoints":{"/rrh/datalake/v1/metrics":{"status":500}}})");
  ASSERT_TRUE(script.ok());
  stub_->Answers().Install(*script);
  SendDatalake(Datalake({{"refused-app", "[" + Count("c", 1) + "]"}}));
  std::optional<Recorded> request = WaitForRequest("refused-app");
  ASSERT_TRUE(request.has_value()) << service_->Log();
  EXPECT_EQ(request->status, 500);
  PassAPollingCycle();
  EXPECT_EQ(RequestsFor("refused-app").size(), 1u);
  EXPECT_EQ(WaitForLines("[WARNING]\t/rrh/datalake/v1/metrics request was unsuccessful [response code not OK (500)]", 2),
            2u)
      << "the key's and the sentinel's";
}

}  // namespace
