#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <simdjson.h>

#include <asio.hpp>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/agent-sim/load.h"
#include "tools/agent-sim/port_client.h"
#include "tools/agent-sim/status_request.h"
#include "tools/agent-sim/transaction.h"

namespace agentsim {
namespace {

using asio::ip::tcp;

// Decodes with OpenSSL, independently of our encoder; fails on bad input.
bool DecodeBase64(const std::string& text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  std::string buf(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  buf.resize(len);
  out = buf;
  return true;
}

std::vector<std::string> Keys(simdjson::dom::object object) {
  std::vector<std::string> keys;
  for (auto field : object) keys.emplace_back(field.key);
  return keys;
}

// --- payloads --------------------------------------------------------------------

TEST(TransactionTest, DataLineIsBase64OfJsonWithTheWireKeys) {
  const struct {
    TransactionKind kind;
    const char* type;
    int spans;
    bool error;
  } cases[] = {
      {TransactionKind::kWeb, "PHP", 4, false},   {TransactionKind::kWeb, "python", 7, true},
      {TransactionKind::kBackground, "PHP", 1, false}, {TransactionKind::kBackground, "PHP", 30, true},
      {TransactionKind::kWeb, "PHP", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " spans=" + std::to_string(c.spans) + (c.error ? " error" : ""));
    TransactionOptions options;
    options.kind = c.kind;
    options.application_type = c.type;
    options.spans = c.spans;
    options.error = c.error;
    options.instance_id = "inst-1";
    options.end_time_ms = 1700000000000;
    options.duration_ms = 300;
    const std::string line = BuildDataLine(options);
    ASSERT_EQ(line.back(), '\n');
    ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line only";
    std::string json;
    ASSERT_TRUE(DecodeBase64(line.substr(0, line.size() - 1), json));
    EXPECT_EQ(json, BuildDataPayloadJson(options));

    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(json).get(root), simdjson::SUCCESS) << json;
    const auto apm = root["apm"];
    EXPECT_EQ(bool(apm["data"]), true);
    EXPECT_EQ(int64_t(apm["type"]), 0);
    EXPECT_EQ(Keys(apm.get_object()), (std::vector<std::string>{"data", "type", "application_info", "transaction_info",
                                                                 "method_info", "app_parameters", "nvm"}));
    EXPECT_EQ(Keys(apm["application_info"].get_object()),
              (std::vector<std::string>{"instance_id", "application_name", "application_type"}));
    EXPECT_EQ(std::string_view(apm["application_info"]["instance_id"]), "inst-1");

    const auto txn = apm["transaction_info"];
    EXPECT_EQ(Keys(txn.get_object()),
              (std::vector<std::string>{"async", "transaction_type", "dt_count", "httpcode", "bytes_in", "bytes_out",
                                        "e_time", "thread_id", "s_time", "cputime", "memalloc", "http_host", "t_name",
                                        "http_method_name", "http_query_str", "trace_id", "session_id", "thread_name",
                                        "custom_params", "http_headers", "http_input_params",
                                        "bckgrnd_input_params"}));
    const bool web = c.kind == TransactionKind::kWeb;
    EXPECT_EQ(int64_t(txn["transaction_type"]), web ? 1 : 0);
    EXPECT_EQ(int64_t(txn["httpcode"]), web ? (c.error ? 500 : 200) : 0);
    EXPECT_EQ(int64_t(txn["e_time"]) - int64_t(txn["s_time"]), 300);
    EXPECT_EQ(std::string_view(txn["trace_id"]).size(), 32u);
    EXPECT_EQ(std::string_view(txn["t_name"]), web ? "/shop/checkout" : "ImportOrders");
    for (const char* list : {"custom_params"}) {
      for (auto field : txn[list].get_object()) EXPECT_TRUE(field.value.is_array()) << field.key;
    }

    // Spans: all wire keys, one root, every parent present, children inside parents.
    simdjson::dom::array spans = apm["method_info"]["span_info"].get_array();
    ASSERT_EQ(spans.size(), static_cast<size_t>(c.spans));
    std::map<std::string, std::pair<int64_t, int64_t>> times;
    int roots = 0;
    int externals = 0;
    for (simdjson::dom::element span : spans) {
      EXPECT_EQ(Keys(span.get_object()),
                (std::vector<std::string>{"ar", "ex", "if", "ie", "pn", "md", "st", "et", "fn", "cn", "si", "psi", "qs",
                                          "hn", "dn", "dt", "mst", "ei"}));
      times[std::string(std::string_view(span["si"]))] = {int64_t(span["st"]), int64_t(span["et"])};
      if (std::string_view(span["psi"]).empty()) ++roots;
      if (int64_t(span["ex"]) == 1) ++externals;
      for (simdjson::dom::element frame : span["mst"].get_array()) {
        simdjson::dom::array f = frame.get_array();
        ASSERT_EQ(f.size(), 4u);
        EXPECT_TRUE(f.at(0).is_string() && f.at(1).is_string() && f.at(2).is_string() && f.at(3).is_int64());
      }
      for (simdjson::dom::element e : span["ei"].get_array()) {
        EXPECT_EQ(Keys(e.get_object()),
                  (std::vector<std::string>{"err_clz", "filename", "linenumber", "level", "time", "str"}));
      }
    }
    EXPECT_EQ(roots, c.spans > 0 ? 1 : 0);
    EXPECT_EQ(int64_t(txn["dt_count"]), externals);
    EXPECT_EQ(times.size(), static_cast<size_t>(c.spans)) << "span ids are unique";
    for (simdjson::dom::element span : spans) {
      const std::string parent = std::string(std::string_view(span["psi"]));
      if (parent.empty()) continue;
      ASSERT_TRUE(times.count(parent)) << "unknown parent " << parent;
      EXPECT_GE(int64_t(span["st"]), times[parent].first);
      EXPECT_LE(int64_t(span["et"]), times[parent].second);
    }
    if (c.spans > 0) {
      const auto first_span = spans.at(0);
      EXPECT_EQ(int64_t(first_span["ie"]), c.error ? 1 : 0);
      EXPECT_EQ(first_span["ei"].get_array().size(), c.error ? 1u : 0u);
    }
    EXPECT_EQ(Keys(apm["app_parameters"].get_object()), (std::vector<std::string>{"sum", "average"}));
    EXPECT_TRUE(root["datalake"].error() == simdjson::NO_SUCH_FIELD);
  }
}

TEST(TransactionTest, OptionsShapeThePayload) {
  TransactionOptions options;
  options.end_time_ms = 1700000000000;
  const std::string base = BuildDataPayloadJson(options);
  EXPECT_EQ(base, BuildDataPayloadJson(options)) << "equal options give equal bytes";
  options.sequence = 2;
  EXPECT_NE(base, BuildDataPayloadJson(options));

  options.async = 1;
  options.trace_id = "trace-fixed";
  options.rum_appkey = "rum-key";
  options.custom_metrics = true;
  options.name = "/api/orders";
  const std::string json = BuildDataPayloadJson(options);
  simdjson::dom::parser parser;
  simdjson::dom::element root = parser.parse(json);
  const auto txn = root["apm"]["transaction_info"];
  EXPECT_EQ(int64_t(txn["async"]), 1);
  EXPECT_EQ(std::string_view(txn["trace_id"]), "trace-fixed");
  EXPECT_EQ(std::string_view(txn["t_name"]), "/api/orders");
  EXPECT_EQ(std::string_view(txn["http_headers"]["X-QUILLMET-RUM-APPKEY"]), "rum-key");
  EXPECT_EQ(bool(root["datalake"]["data"]), true);
  simdjson::dom::array values = root["datalake"]["values"];
  ASSERT_EQ(values.size(), 1u);
  for (simdjson::dom::element metric : values.at(0)["metrics"].get_array()) {
    EXPECT_EQ(Keys(metric.get_object()),
              (std::vector<std::string>{"metricname", "metrictype", "unit", "unittype", "timestamp", "raw", "tags"}));
  }
}

TEST(TransactionTest, ExceptionClassOnTheFirstInternalCallWithoutFailing) {
  struct Case {
    int spans;
    size_t raising;  // index of the span with the record
  };
  for (const Case& c : {Case{4, 1}, Case{8, 1}, Case{1, 0}}) {
    SCOPED_TRACE("spans=" + std::to_string(c.spans));
    TransactionOptions options;
    options.end_time_ms = 1700000000000;
    options.spans = c.spans;
    options.exception_class = "PriceListException";
    const std::string json = BuildDataPayloadJson(options);
    simdjson::dom::parser parser;
    simdjson::dom::element root = parser.parse(json);
    EXPECT_EQ(int64_t(root["apm"]["transaction_info"]["httpcode"]), 200);
    simdjson::dom::array spans = root["apm"]["method_info"]["span_info"];
    for (size_t i = 0; i < spans.size(); ++i) {
      simdjson::dom::element span = spans.at(i);
      EXPECT_EQ(int64_t(span["ie"]), 0);
      EXPECT_EQ(int64_t(span["if"]), 0);
      simdjson::dom::array records = span["ei"];
      if (i != c.raising) {
        EXPECT_EQ(records.size(), 0u) << i;
        continue;
      }
      EXPECT_EQ(std::string_view(span["psi"]).empty(), i == 0);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(std::string_view(records.at(0)["err_clz"]), "PriceListException");
      EXPECT_EQ(span["mst"].get_array().size(), 1u);  // the record's stack
    }
  }
}

TEST(LinesTest, PayloadWithoutAPMOrWithGivenCustomMetrics) {
  TransactionOptions options;
  options.end_time_ms = 1700000000000;
  options.apm = false;
  EXPECT_EQ(BuildDataPayloadJson(options), "{}");
  options.custom_metrics = true;
  simdjson::dom::parser parser;
  simdjson::dom::element root = parser.parse(BuildDataPayloadJson(options));
  EXPECT_TRUE(root["apm"].error() == simdjson::NO_SUCH_FIELD);
  EXPECT_EQ(bool(root["datalake"]["data"]), true);

  options.datalake_json = R"({"data":false,"values":[{"appkey":"given"}]})";
  EXPECT_EQ(BuildDataPayloadJson(options), R"({"datalake":{"data":false,"values":[{"appkey":"given"}]}})");
  options.apm = true;
  root = parser.parse(BuildDataPayloadJson(options));
  EXPECT_EQ(bool(root["apm"]["data"]), true);
  EXPECT_EQ(std::string_view(root["datalake"]["values"].at(0)["appkey"]), "given");
}

TEST(TransactionTest, TransactionTypeFollowsTheKindUnlessGiven) {
  struct Case {
    TransactionKind kind;
    int type;  // option
    int64_t sent;
  };
  const Case cases[] = {{TransactionKind::kWeb, -1, 1},
                        {TransactionKind::kBackground, -1, 0},
                        {TransactionKind::kBackground, 2, 2},
                        {TransactionKind::kWeb, 0, 0}};
  for (const Case& c : cases) {
    TransactionOptions options;
    options.kind = c.kind;
    options.transaction_type = c.type;
    simdjson::dom::parser parser;
    simdjson::dom::element root = parser.parse(BuildDataPayloadJson(options));
    EXPECT_EQ(int64_t(root["apm"]["transaction_info"]["transaction_type"]), c.sent) << c.type;
  }
}

TEST(TransactionTest, LetterTagsAreDistinctLettersOnly) {
  EXPECT_EQ(LetterTag(0), "aaa");
  EXPECT_EQ(LetterTag(1), "aab");
  EXPECT_EQ(LetterTag(26), "aba");
  EXPECT_EQ(LetterTag(26 * 26 * 26), "baaa");
  std::set<std::string> tags;
  for (uint64_t i = 0; i < 2000; ++i) {
    const std::string tag = LetterTag(i);
    EXPECT_EQ(tag.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << tag;
    tags.insert(tag);
  }
  EXPECT_EQ(tags.size(), 2000u);
}

TEST(LinesTest, StatusAndMessageLines) {
  StatusOptions status;
  status.application_name = "My Shop";
  status.environment = {{"php.version", "8.2"}};
  const std::string line = BuildStatusLine(status);
  ASSERT_EQ(line.back(), '\n');
  simdjson::dom::parser parser;
  simdjson::dom::element root = parser.parse(line.substr(0, line.size() - 1));
  EXPECT_EQ(Keys(root.get_object()), (std::vector<std::string>{"connect_info", "misc_info"}));
  const auto agent = root["connect_info"]["agent_info"];
  EXPECT_EQ(Keys(agent.get_object()),
            (std::vector<std::string>{"agent.version", "agent.version.info", "application.name", "application.type",
                                      "fqdn", "host.type", "hostname", "port", "hostlicense.apply"}));
  EXPECT_EQ(std::string_view(agent["application.name"]), "My Shop");
  EXPECT_EQ(int64_t(agent["port"]), 80);
  EXPECT_EQ(std::string_view(root["connect_info"]["environment"]["php.version"]), "8.2");
  EXPECT_EQ(std::string_view(root["misc_info"]["txn.name"]), "/shop/checkout");

  EXPECT_EQ(BuildMessageLine("agent started"), "message:agent started\n");
  EXPECT_EQ(BuildMessageLine("two\r\nlines"), "message:two  lines\n");
  EXPECT_EQ(BuildMessageLine(""), "message:\n");
}

// --- a tiny agent-port listener -----------------------------------------------------

// Accepts connections one at a time, reads one line from each, answers with
// `reply` (may be empty) and closes; or, with hold_open, never closes.
class LineListener {
 public:
  explicit LineListener(std::string reply, bool hold_open = false)
      : reply_(std::move(reply)), hold_open_(hold_open), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Serve(); });
  }
  ~LineListener() {
    stop_ = true;
    std::error_code ec;
    tcp::socket poke(io_);
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::map<std::string, int> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int LineCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& [line, count] : lines_) n += count;
    return n;
  }

 private:
  void Serve() {
    std::vector<tcp::socket> held;
    while (!stop_) {
      tcp::socket socket(io_);
      std::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) break;
      asio::streambuf buffer;
      asio::read_until(socket, buffer, '\n', ec);
      if (ec) continue;  // the stop poke, or a client that gave up
      std::string data(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++lines_[data.substr(0, data.find('\n') + 1)];
      }
      if (hold_open_) {
        held.push_back(std::move(socket));
        continue;
      }
      if (!reply_.empty()) asio::write(socket, asio::buffer(reply_), ec);
      socket.close(ec);
    }
  }

  std::string reply_;
  bool hold_open_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, int> lines_;
  std::thread thread_;
};

TEST(PortClientTest, ExchangesOneLinePerConnection) {
  LineListener status("{\"instance.status\":910}");
  PortClient client;
  auto reply = client.Exchange({"127.0.0.1", status.port()}, "{\"q\":1}\n", std::chrono::milliseconds(5000));
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->reply, "{\"instance.status\":910}");

  LineListener data("");
  reply = client.Exchange({"127.0.0.1", data.port()}, "QUJD\n", std::chrono::milliseconds(5000));
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->reply, "");
  EXPECT_EQ(data.Lines(), (std::map<std::string, int>{{"QUJD\n", 1}}));
}

TEST(PortClientTest, ReportsFailures) {
  PortClient client;
  // A port nobody listens on: take a free one and release it.
  uint16_t closed_port = 0;
  {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  auto refused = client.Exchange({"127.0.0.1", closed_port}, "x\n", std::chrono::milliseconds(2000));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("connect"), std::string::npos) << refused.error().Message();

  LineListener silent("", /*hold_open=*/true);
  auto held = client.Exchange({"127.0.0.1", silent.port()}, "x\n", std::chrono::milliseconds(100));
  ASSERT_FALSE(held.ok());
  EXPECT_NE(held.error().Message().find("no close"), std::string::npos) << held.error().Message();
  // Not waiting for the close succeeds at once.
  EXPECT_TRUE(client.Exchange({"127.0.0.1", silent.port()}, "y\n", std::chrono::milliseconds(2000), false).ok());

  for (const char* host : {"10.0.0.1", "192.168.1.1", "0.0.0.0", "not-an-address"}) {
    auto off = client.Exchange({host, 9}, "x\n", std::chrono::milliseconds(100));
    ASSERT_FALSE(off.ok()) << host;
    EXPECT_NE(off.error().Message().find("loopback"), std::string::npos) << host;
  }
}

// --- load ----------------------------------------------------------------------------

TEST(LoadTest, CountModeSendsExactlyCountLines) {
  LineListener listener("{\"instance.status\":911}");
  LoadOptions options;
  options.target = {"127.0.0.1", listener.port()};
  options.concurrency = 4;
  options.count = 60;
  options.payloads = {"a\n", "b\n", "c\n"};
  options.expect_reply = true;
  const LoadReport report = RunLoad(options);
  EXPECT_EQ(report.requests, 60);
  EXPECT_EQ(report.ok, 60);
  EXPECT_EQ(report.errors, 0);
  EXPECT_EQ(report.empty_replies, 0);
  EXPECT_EQ(report.latency_us.size(), 60u);
  EXPECT_TRUE(std::is_sorted(report.latency_us.begin(), report.latency_us.end()));
  EXPECT_EQ(listener.Lines(), (std::map<std::string, int>{{"a\n", 20}, {"b\n", 20}, {"c\n", 20}}));

  simdjson::dom::parser parser;
  simdjson::dom::element summary = parser.parse(FormatLoadSummary("status", options, report));
  EXPECT_EQ(std::string_view(summary["kind"]), "status");
  EXPECT_EQ(int64_t(summary["requests"]), 60);
  EXPECT_EQ(int64_t(summary["ok"]), 60);
  EXPECT_EQ(int64_t(summary["concurrency"]), 4);
  EXPECT_EQ(int64_t(summary["latency_us"]["max"]), report.latency_us.back());
  EXPECT_LE(int64_t(summary["latency_us"]["p50"]), int64_t(summary["latency_us"]["p99"]));
}

TEST(LoadTest, DurationModeAndErrorsAreCounted) {
  LineListener listener("");
  LoadOptions options;
  options.target = {"127.0.0.1", listener.port()};
  options.concurrency = 2;
  options.duration = std::chrono::milliseconds(100);
  options.payloads = {"line\n"};
  const LoadReport report = RunLoad(options);
  EXPECT_GT(report.ok, 0);
  EXPECT_EQ(report.errors, 0);
  EXPECT_EQ(listener.LineCount(), report.ok);

  // A status listener that answers nothing: counted as empty replies.
  options.duration = std::chrono::milliseconds(0);
  options.count = 5;
  options.expect_reply = true;
  EXPECT_EQ(RunLoad(options).empty_replies, 5);

  // Nobody listening: every exchange is an error.
  uint16_t closed_port = 0;
  {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  options.target.port = closed_port;
  const LoadReport refused = RunLoad(options);
  EXPECT_EQ(refused.requests, 5);
  EXPECT_EQ(refused.errors, 5);
  EXPECT_FALSE(refused.first_error.empty());
  EXPECT_EQ(Percentile(refused.latency_us, 50), 0);

  options.count = 0;  // neither count nor duration: nothing is sent
  EXPECT_EQ(RunLoad(options).requests, 0);
}

TEST(LoadTest, PercentileIsNearestRank) {
  const std::vector<int64_t> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const struct {
    double p;
    int64_t expected;
  } cases[] = {{0, 1}, {10, 1}, {50, 5}, {90, 9}, {99, 10}, {100, 10}};
  for (const auto& c : cases) EXPECT_EQ(Percentile(values, c.p), c.expected) << c.p;
  EXPECT_EQ(Percentile({7}, 99), 7);
}

}  // namespace
}  // namespace agentsim
