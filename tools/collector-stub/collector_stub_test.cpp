#include <curl/curl.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/utiltest/temp_root.h"
#include "tools/collector-stub/file_server.h"
#include "tools/collector-stub/recorder.h"
#include "tools/collector-stub/script.h"
#include "tools/collector-stub/stub_server.h"

namespace collectorstub {
namespace {

namespace fs = std::filesystem;

using Element = simdjson::simdjson_result<simdjson::dom::element>;

std::string S(Element e) {
  std::string_view v;
  return e.get(v) == simdjson::SUCCESS ? std::string(v) : std::string("<not a string>");
}
int64_t I(Element e) {
  int64_t v = -999999;
  return e.get(v) == simdjson::SUCCESS ? v : -999999;
}
double D(Element e) {
  double v = -999999;
  return e.get(v) == simdjson::SUCCESS ? v : -999999;
}

// --- small clients ---------------------------------------------------------

struct CurlReply {
  long status = 0;
  std::string body;
  CURLcode code = CURLE_OK;
  std::string local;  // local port used, to tell reused connections apart
};

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Upload {
  std::string data;
  size_t pos = 0;
};

size_t Feed(char* buffer, size_t size, size_t count, void* in) {
  auto* upload = static_cast<Upload*>(in);
  const size_t n = std::min(size * count, std::min<size_t>(7, upload->data.size() - upload->pos));
  std::memcpy(buffer, upload->data.data() + upload->pos, n);
  upload->pos += n;
  return n;
}

class Client {
 public:
  Client() : curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }

  // method "GET", "HEAD", "POST" (body sent with a length) or "CHUNKED" (POST
  // with a chunked body).
  CurlReply Do(const std::string& method, const std::string& url, const std::string& body = "",
               std::vector<std::string> headers = {}, bool verify = true) {
    CurlReply reply;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    if (!verify) {
      curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 20000L);
    Upload upload{body, 0};
    if (method == "POST") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      headers.push_back("Content-Type: application/json");
    } else if (method == "CHUNKED") {
      curl_easy_setopt(curl_, CURLOPT_POST, 1L);
      curl_easy_setopt(curl_, CURLOPT_READFUNCTION, Feed);
      curl_easy_setopt(curl_, CURLOPT_READDATA, &upload);
      headers.push_back("Transfer-Encoding: chunked");
    } else if (method == "HEAD") {
      curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    }
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    reply.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    long local_port = 0;
    curl_easy_getinfo(curl_, CURLINFO_LOCAL_PORT, &local_port);
    reply.local = std::to_string(local_port);
    curl_slist_free_all(list);
    return reply;
  }

 private:
  CURL* curl_;
};

// Sends raw bytes and reads until the server closes.
std::string RawExchange(uint16_t port, const std::string& bytes) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(bytes));
  std::string reply;
  std::error_code ec;
  char buf[4096];
  for (;;) {
    const size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec) break;
    reply.append(buf, n);
  }
  return reply;
}

using utiltest::ReadFile;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "files");
  }
  void TearDown() override {
    server_.reset();
  }

  void StartServer(bool tls = false) {
    StubOptions options;
    options.tls = tls;
    options.record_path = (dir_ / "record.jsonl").string();
    options.files_dir = dir_ / "files";
    server_ = std::make_unique<StubServer>(options);
    auto port = server_->Start();
    ASSERT_TRUE(port.ok()) << port.error().Message();
    port_ = *port;
  }

  std::string Url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }

  simdjson::dom::element Parse(const std::string& text) {
    docs_.emplace_back(text);
    parsers_.emplace_back(std::make_unique<simdjson::dom::parser>());
    simdjson::dom::element element;
    EXPECT_EQ(parsers_.back()->parse(docs_.back()).get(element), simdjson::SUCCESS) << text;
    return element;
  }

  static std::string ConnectBody(const std::string& app, int port) {
    return R"({"agent_info":{"agent.version":"1.0","application.name":")" + app +
           R"(","application.type":"PHP","hostname":"web01","port":)" + std::to_string(port) +
           R"(},"environment":{}})";
  }

  utiltest::TempRoot dir_;
  std::unique_ptr<StubServer> server_;
  uint16_t port_ = 0;
  Client client_;
  std::list<simdjson::padded_string> docs_;
  std::vector<std::unique_ptr<simdjson::dom::parser>> parsers_;
};

// --- default answers ---------------------------------------------------------

TEST_F(StubTest, DefaultAnswersOfEveryEndpoint) {
  StartServer();
  // Connect: 911, an id per instance (same instance -> same id), default settings.
  const CurlReply a1 = client_.Do("POST", Url("/arh/connect?license.key=k"), ConnectBody("Shop", 80));
  const CurlReply a2 = client_.Do("POST", Url("/arh/connect?license.key=k"), ConnectBody("Shop", 80));
  const CurlReply b = client_.Do("POST", Url("/arh/connect?license.key=k"), ConnectBody("Shop", 81));
  ASSERT_EQ(a1.status, 200);
  const auto data = Parse(a1.body)["data"];
  EXPECT_EQ(I(data["response-code"]), 911);
  const std::string id_a = S(data["instance-info"]["instanceid"]);
  EXPECT_EQ(D(data["config_info"]["apdex.threshold"]), 0.5);
  EXPECT_EQ(S(data["config_info"]["fernhollow.log.level"]), "WARNING");
  EXPECT_EQ(D(data["config_info"]["transaction.trace.threshold"]), 2.0);
  const std::string id_a2 = S(Parse(a2.body)["data"]["instance-info"]["instanceid"]);
  const std::string id_b = S(Parse(b.body)["data"]["instance-info"]["instanceid"]);
  EXPECT_FALSE(id_a.empty());
  EXPECT_EQ(id_a, id_a2);
  EXPECT_NE(id_a, id_b);
  EXPECT_NE(id_a.substr(0, 12), id_b.substr(0, 12)) << "ids are told apart by their first 12 characters";

  const struct {
    std::string path;
    long status;
    std::string body;
  } cases[] = {
      {"/arh/data?instance_id=i&license.key=k", 200, R"({"data":{"response-code":911}})"},
      {"/arh/trace?instance_id=i&license.key=k", 200, R"({"data":{"response-code":911}})"},
      {"/arh/agent_config_update?instance_id=i&license.key=k", 200, R"({"data":{"response-code":911}})"},
      {"/arh/health_check?instance_id=i&license.key=k", 200, R"({"data":{"response-code":911}})"},
      {"/arh/trace_spans?license.key=k", 200, "{}"},
      {"/rrh/datalake/v1/metrics?app.key=&license.key=k", 200, "{}"},
      {"/no/such/endpoint", 404, R"({"error":"no such endpoint"})"},
  };
  for (const auto& c : cases) {
    const CurlReply r = client_.Do("POST", Url(c.path), "{}");
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  EXPECT_EQ(client_.Do("GET", Url("/arh/data")).status, 405);
  EXPECT_EQ(server_->TotalRequests(), 3u + std::size(cases) + 1);
  EXPECT_EQ(server_->RequestCounts().at("/arh/connect"), 3u);
}

// --- scripts -----------------------------------------------------------------

TEST_F(StubTest, ScriptedSequenceRepeatsLastAnswerAndDelays) {
  StartServer();
  auto script = ParseScript(R"({"endpoints":{
      "/arh/connect":[{"status":500,"body":"down","repeat":2},
                      {"body":{"data":{"response-code":920,"instance-info":{"instanceid":"{{instance_id}}"}}},
                       "headers":{"X-Stub":"yes"}}],
      "/arh/data":{"status":200,"body":"seq {{seq}} for {{instance_id}}","delay_ms":150,
                   "headers":{"Content-Type":"text/plain"}}}})");
  ASSERT_TRUE(script.ok()) << script.error().Message();
  server_->Answers().Install(std::move(*script));

  std::vector<long> statuses;
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    const CurlReply r = client_.Do("POST", Url("/arh/connect?license.key=k"), ConnectBody("Shop", 80));
    statuses.push_back(r.status);
    bodies.push_back(r.body);
  }
  EXPECT_EQ(statuses, (std::vector<long>{500, 500, 200, 200}));
  EXPECT_EQ(bodies[0], "down");
  EXPECT_EQ(bodies[2], bodies[3]);
  const auto data = Parse(bodies[2])["data"];
  EXPECT_EQ(I(data["response-code"]), 920);
  EXPECT_EQ(S(data["instance-info"]["instanceid"]).substr(0, 4), "stub");

  const auto start = std::chrono::steady_clock::now();
  const CurlReply delayed = client_.Do("POST", Url("/arh/data?instance_id=abc&license.key=k"), "{}");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(delayed.body, "seq 5 for abc");
  EXPECT_GE(waited, std::chrono::milliseconds(150)) << "the answer came before its delay";
  // Paths the script does not name keep their defaults.
  EXPECT_EQ(client_.Do("POST", Url("/arh/trace?instance_id=i"), "{}").body, R"({"data":{"response-code":911}})");
}

TEST_F(StubTest, ControlEndpointChangesAnswersOnTheFly) {
  StartServer();
  // Replace, merge, revert to default, and refuse a bad script.
  EXPECT_EQ(client_.Do("POST", Url("/_stub/script"), R"({"endpoints":{"/arh/data":{"status":503}}})").status, 200);
  EXPECT_EQ(client_.Do("POST", Url("/arh/data"), "{}").status, 503);
  EXPECT_EQ(client_.Do("POST", Url("/_stub/script?merge=1"), R"({"endpoints":{"/arh/trace":{"status":502}}})").status,
            200);
  EXPECT_EQ(client_.Do("POST", Url("/arh/data"), "{}").status, 503);
  EXPECT_EQ(client_.Do("POST", Url("/arh/trace"), "{}").status, 502);
  EXPECT_EQ(client_.Do("POST", Url("/_stub/script"), R"({"endpoints":{"/arh/trace":{"status":504}}})").status, 200);
  EXPECT_EQ(client_.Do("POST", Url("/arh/data"), "{}").status, 200) << "a replacing script forgets other paths";
  EXPECT_EQ(client_.Do("POST", Url("/arh/trace"), "{}").status, 504);

  const CurlReply bad = client_.Do("POST", Url("/_stub/script"), R"({"endpoints":{"/arh/trace":{"status":"x"}}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("status"), std::string::npos);
  EXPECT_EQ(client_.Do("POST", Url("/arh/trace"), "{}").status, 504) << "a refused script changes nothing";

  const CurlReply counts = client_.Do("GET", Url("/_stub/counts"));
  EXPECT_EQ(counts.body, R"({"total":6,"paths":{"/arh/data":3,"/arh/trace":3}})");
  EXPECT_EQ(client_.Do("POST", Url("/_stub/reset"), "").status, 200);
  EXPECT_EQ(client_.Do("GET", Url("/_stub/counts")).body, R"({"total":0,"paths":{}})");
  EXPECT_EQ(client_.Do("POST", Url("/arh/trace"), "{}").status, 200);
}

TEST_F(StubTest, DroppedAnswerClosesWithoutReply) {
  StartServer();
  server_->Answers().Install(*ParseScript(R"({"endpoints":{"/arh/data":[{"drop":true},{"status":200}]}})"));
  const CurlReply dropped = client_.Do("POST", Url("/arh/data"), "{}");
  EXPECT_NE(dropped.code, CURLE_OK);
  EXPECT_EQ(client_.Do("POST", Url("/arh/data"), "{}").status, 200);
  const auto lines = Lines(ReadFile(dir_ / "record.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(I(Parse(lines[0])["status"]), 0);
}

TEST_F(StubTest, TruncatedAnswerSendsPartOfTheBodyAndCloses) {
  StartServer();
  server_->Answers().Install(
      *ParseScript(R"({"endpoints":{"/arh/data":[{"body":"0123456789","truncate_body":4},{"status":200}]}})"));
  const CurlReply cut = client_.Do("POST", Url("/arh/data"), "{}");
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.body, "0123");
  EXPECT_EQ(client_.Do("POST", Url("/arh/data"), "{}").status, 200);
}

TEST_F(StubTest, TlsStubServesOnlyClientsThatSkipVerification) {
  StartServer(/*tls=*/true);
  const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/arh/data";
  EXPECT_EQ(client_.Do("POST", url, "{}").code, CURLE_PEER_FAILED_VERIFICATION);
  const CurlReply skipped = client_.Do("POST", url, "{}", {}, /*verify=*/false);
  EXPECT_EQ(skipped.code, CURLE_OK);
  EXPECT_EQ(skipped.status, 200);
  EXPECT_EQ(skipped.body, R"({"data":{"response-code":911}})");
  EXPECT_NE(client_.Do("POST", Url("/arh/data"), "{}").code, CURLE_OK);  // no plain HTTP
}

TEST(ScriptTest, RefusesMalformedScripts) {
  const struct {
    const char* script;
    const char* message_part;
  } cases[] = {
      {"[1]", "object"},
      {"{\"endpoints\":[]}", "endpoints"},
      {"{\"endpoints\":{\"arh/data\":{}}}", "start with /"},
      {"{\"endpoints\":{\"/a\":{\"status\":99}}}", "status"},
      {"{\"endpoints\":{\"/a\":{\"delay_ms\":-1}}}", "delay_ms"},
      {"{\"endpoints\":{\"/a\":{\"truncate_body\":-1}}}", "truncate_body"},
      {"{\"endpoints\":{\"/a\":{\"repeat\":0}}}", "repeat"},
      {"{\"endpoints\":{\"/a\":{\"headers\":{\"X\":\"a\\r\\nB: c\"}}}}", "header"},
      {"{\"endpoints\":{\"/a\":[{\"bogus\":1}]}}", "/a[0]"},
      {"{\"endpoint\":{}}", "unknown member"},
      {"{not json", "not JSON"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseScript(c.script);
    ASSERT_FALSE(parsed.ok()) << c.script;
    EXPECT_NE(parsed.error().Message().find(c.message_part), std::string::npos)
        << c.script << " -> " << parsed.error().Message();
  }
}

// --- recording -----------------------------------------------------------------

TEST_F(StubTest, RecordsEveryRequestAsJsonLines) {
  StartServer();
  client_.Do("POST", Url("/arh/data?instance_id=a%2Fb&license.key=k"), R"({"x":"<&>"})",
             {"X-Extra: one", "X-Extra: two"});
  client_.Do("CHUNKED", Url("/arh/trace_spans?license.key=k"), "chunked body text spread over several chunks");
  client_.Do("POST", Url("/arh/trace?instance_id=i"), std::string("\xff\x00\x01", 3));
  client_.Do("GET", Url("/_stub/counts"));  // control requests are not recorded

  const auto lines = Lines(ReadFile(dir_ / "record.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  const auto first = Parse(lines[0]);
  EXPECT_EQ(I(first["seq"]), 1);
  EXPECT_EQ(S(first["method"]), "POST");
  EXPECT_EQ(S(first["path"]), "/arh/data");
  EXPECT_EQ(S(first["query"]), "instance_id=a%2Fb&license.key=k");
  EXPECT_EQ(S(first["params"]["instance_id"]), "a/b");
  EXPECT_EQ(S(first["params"]["license.key"]), "k");
  EXPECT_EQ(S(first["headers"]["content-type"]), "application/json");
  EXPECT_EQ(S(first["headers"]["x-extra"]), "one, two");
  EXPECT_EQ(S(first["body"]), R"({"x":"<&>"})");
  EXPECT_EQ(I(first["status"]), 200);
  EXPECT_GT(I(first["time_ms"]), 0);
  EXPECT_EQ(S(first["remote"]).substr(0, 10), "127.0.0.1:");
  EXPECT_NE(lines[0].find("\\u003c\\u0026\\u003e"), std::string::npos) << lines[0];

  const auto second = Parse(lines[1]);
  EXPECT_EQ(S(second["body"]), "chunked body text spread over several chunks");
  EXPECT_EQ(S(second["headers"]["transfer-encoding"]), "chunked");

  const auto third = Parse(lines[2]);
  EXPECT_TRUE(third["body"].error() != simdjson::SUCCESS);
  EXPECT_EQ(S(third["body_base64"]), "/wAB");
}

TEST_F(StubTest, KeepAliveAndExpectContinue) {
  StartServer();
  // libcurl reuses the connection for both requests; the second one asks for
  // "100 Continue" before sending its body.
  const CurlReply first = client_.Do("POST", Url("/arh/data"), "{}");
  const std::string big(200000, 'x');
  const CurlReply second = client_.Do("POST", Url("/arh/trace"), big, {"Expect: 100-continue"});
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(first.local, second.local) << "connection was not kept open";
  const auto lines = Lines(ReadFile(dir_ / "record.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(S(Parse(lines[1])["body"]).size(), big.size());
  EXPECT_EQ(S(Parse(lines[0])["remote"]), S(Parse(lines[1])["remote"]));
}

// --- robustness ----------------------------------------------------------------

TEST_F(StubTest, MalformedAndPipelinedRawRequests) {
  StartServer();
  const std::string garbage = RawExchange(port_, std::string("\x00\x01\x02 junk\r\n\r\n", 12));
  EXPECT_EQ(garbage.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << garbage;
  EXPECT_NE(garbage.find("Connection: close"), std::string::npos);
  const std::string too_big = RawExchange(port_, "POST /arh/data HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n");
  EXPECT_EQ(too_big.rfind("HTTP/1.1 413", 0), 0u) << too_big;
  // A client that goes away half way leaves the server unharmed.
  {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(socket, asio::buffer(std::string("POST /arh/data HTTP/1.1\r\nContent-Length: 50\r\n\r\nabc")));
  }
  // Two pipelined requests on one connection get two answers in order.
  const std::string both = RawExchange(port_,
                                       "POST /arh/data HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"
                                       "GET /arh/connect HTTP/1.1\r\nConnection: close\r\n\r\n");
  const size_t first = both.find("HTTP/1.1 200 OK");
  const size_t second = both.find("HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(first, std::string::npos) << both;
  EXPECT_NE(second, std::string::npos) << both;
  EXPECT_LT(first, second);
  EXPECT_EQ(client_.Do("POST", Url("/arh/data"), "{}").status, 200) << "server stopped answering";
}

TEST(StubServerTest, RefusesNonLoopbackAddresses) {
  for (const char* host : {"0.0.0.0", "10.1.2.3", "::", "example.invalid"}) {
    StubOptions options;
    options.host = host;
    StubServer server(options);
    EXPECT_FALSE(server.Start().ok()) << host;
  }
  EXPECT_TRUE(IsLoopbackHost("127.0.0.2"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_TRUE(IsLoopbackHost("localhost"));
}

// --- files ---------------------------------------------------------------------

TEST_F(StubTest, ServesFilesForDownloads) {
  const std::string package = std::string("MSI\0package bytes", 17);
  {
    std::ofstream(dir_ / "files" / "QLMTBrightQuay.msi", std::ios::binary) << package;
    std::ofstream(dir_ / "files" / "QLMTBrightQuay.msi.sha256") << "abc  QLMTBrightQuay.msi\n";
    fs::create_directories(dir_ / "files" / "sub");
    std::ofstream(dir_ / "files" / "sub" / "a.txt") << "nested";
    std::ofstream(dir_ / "secret.txt") << "outside";
  }
  StartServer();
  const CurlReply msi = client_.Do("GET", Url("/fernhollow/QLMTBrightQuay/windows/amd64/QLMTBrightQuay.msi"));
  EXPECT_EQ(msi.status, 200);
  EXPECT_EQ(msi.body, package);
  EXPECT_EQ(client_.Do("GET", Url("/download/QLMTBrightQuay.msi.sha256")).body, "abc  QLMTBrightQuay.msi\n");
  EXPECT_EQ(client_.Do("GET", Url("/sub/a.txt")).body, "nested");
  EXPECT_EQ(client_.Do("HEAD", Url("/sub/a.txt")).status, 200);
  EXPECT_EQ(client_.Do("GET", Url("/missing.msi")).status, 404);
  // Traversal, sent raw because clients tidy such paths themselves.
  const std::string escaped = RawExchange(port_, "GET /../secret.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(escaped.find("outside"), std::string::npos) << escaped;
  const std::string encoded = RawExchange(port_, "GET /%2e%2e/secret.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(encoded.find("outside"), std::string::npos) << encoded;
  // A scripted answer for a download path wins over the file.
  server_->Answers().Install(
      *ParseScript(R"({"endpoints":{"/download/QLMTBrightQuay.msi":{"status":200,"body":"truncated"}}})"));
  EXPECT_EQ(client_.Do("GET", Url("/download/QLMTBrightQuay.msi")).body, "truncated");
}

TEST(FileServerTest, NeverResolvesOutsideTheFolder) {
  utiltest::TempRoot dir;
  fs::create_directories(dir / "root");
  std::ofstream(dir / "outside.txt") << "x";
  std::ofstream(dir / "root" / "in.txt") << "y";
  fs::create_symlink(dir / "outside.txt", dir / "root" / "link.txt");
  EXPECT_TRUE(ResolveFile(dir / "root", "/in.txt").has_value());
  for (const char* path : {"/../outside.txt", "/%2E%2E/outside.txt", "/link.txt", "/a\\..\\outside.txt", "/",
                           "/in.txt%00"}) {
    EXPECT_FALSE(ResolveFile(dir / "root", path).has_value()) << path;
  }
  EXPECT_FALSE(ResolveFile("", "/in.txt").has_value());
}

}  // namespace
}  // namespace collectorstub
