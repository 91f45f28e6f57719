#include "pkg/utilhttp/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/utilhttp/test_server.h"
#include "pkg/utiltest/system.h"
#include "pkg/utiltest/temp_root.h"

namespace utilhttp {
namespace {

namespace fs = std::filesystem;

using utiltest::ReadFile;
using utiltest::WriteFile;

Request Get(const std::string& api) {
  Request r;
  r.Request_type = "GET";
  r.Api = api;
  r.Time_out = 5;
  return r;
}

std::optional<URL> MustParse(const std::string& text) {
  auto url = URL::Parse(text);
  EXPECT_TRUE(url.ok()) << url.error().Message();
  return url.ok() ? std::optional<URL>(*url) : std::nullopt;
}

TEST(CanonicalHeaderKeyTest, CapitalisesEachWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"}, {"METADATA-FLAVOR", "Metadata-Flavor"}, {"x-api-KEY", "X-Api-Key"},
      {"metadata", "Metadata"},         {"a--b", "A--B"},                       {"bad name", "bad name"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CanonicalHeaderKey(in), out) << in;
}

TEST(SendRequestTest, InvalidRequestsAreNotSent) {
  TestServer server([](const ReceivedRequest&) { return HttpAnswer(200, "x"); });
  struct Case {
    std::string name;
    Request request;
    std::string error;
  };
  Request no_type = Get(server.Url("/"));
  no_type.Request_type = "";
  Request no_host = Get("");
  no_host.Url = MustParse("/just/a/path");
  Request relative = Get("");
  relative.Url = MustParse("relative/path");
  Request nothing = Get("");
  Request bad_header = Get(server.Url("/"));
  bad_header.Headers["x-evil"] = "a\r\nInjected: yes";
  const Case cases[] = {
      {"empty method", no_type, "request type not set"},
      {"url without host", no_host, "not a valid HTTP request uri (/just/a/path)"},
      {"relative url", relative, "parse \"relative/path\": invalid URI for request"},
      {"neither api nor url", nothing, "parse \"\": empty url"},
      {"header with line break", bad_header, "invalid header field value for \"X-Evil\""},
      {"not http", Get("ftp://127.0.0.1/package"), "unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = SendRequest(c.request);
    EXPECT_EQ(response.Code, 0);
    EXPECT_EQ(response.Err.Message(), c.error);
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(SendRequestTest, UrlFormsTheAddressWhenApiIsEmpty) {
  TestServer server([](const ReceivedRequest&) { return HttpAnswer(200, "from url"); });
  Request request = Get("");
  request.Url = MustParse(server.Url("/via/url?a=1"));
  Response response = SendRequest(request);
  ASSERT_FALSE(response.Err) << response.Err.Message();
  EXPECT_EQ(response.Body, "from url");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/via/url?a=1");
}

TEST(SendRequestTest, OnlyStatus200IsSuccess) {
  struct Case {
    int status;
    std::string body;
    bool success;
  };
  const Case cases[] = {
      {200, "payload", true}, {200, "", true},        {201, "created", false}, {204, "", false},
      {404, "missing", false}, {500, "boom", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer server([&](const ReceivedRequest&) { return HttpAnswer(c.status, c.body); });
    Response response = SendRequest(Get(server.Url("/")));
    EXPECT_EQ(response.Code, c.status);
    if (c.success) {
      EXPECT_FALSE(response.Err) << response.Err.Message();
      EXPECT_EQ(response.Body, c.body);
    } else {
      EXPECT_EQ(response.Err.Message(), "response code not OK (" + std::to_string(c.status) + ")");
      EXPECT_EQ(response.Body, "");
    }
  }
}

TEST(SendRequestTest, SendsMethodBodyAndCanonicalHeaders) {
  TestServer server([](const ReceivedRequest&) { return HttpAnswer(200, "{}", {{"x-request-id", "abc"}}); });
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    std::string content_type;
    std::map<std::string, std::string> headers;
    std::optional<std::string> want_content_type;
    std::map<std::string, std::string> want_headers;
  };
  const Case cases[] = {
      {"json post", "POST", "{\"a\":1}", "application/json", {{"metadata-flavor", "Google"}}, "application/json",
       {{"Metadata-Flavor", "Google"}}},
      {"header replaces content type", "POST", "x", "application/json", {{"content-type", "text/plain"}},
       "text/plain", {}},
      {"post without content type", "POST", "raw", "", {}, std::nullopt, {}},
      {"empty post", "POST", "", "", {}, std::nullopt, {{"Content-Length", "0"}}},
      {"get", "GET", "", "", {{"METADATA", "true"}}, std::nullopt, {{"Metadata", "true"}}},
      {"put", "PUT", "data", "text/plain", {}, "text/plain", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = Get(server.Url("/arh/data?license.key=k"));
    request.Request_type = c.method;
    request.Body = c.body;
    request.Content_type = c.content_type;
    request.Headers = c.headers;
    Response response = SendRequest(request);
    ASSERT_FALSE(response.Err) << response.Err.Message();
    EXPECT_EQ(response.Body, "{}");
    EXPECT_EQ(response.Headers["X-Request-Id"], "abc");

    ReceivedRequest got = server.Requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/arh/data?license.key=k");
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("Content-Type"), c.want_content_type);
    EXPECT_EQ(got.Header("User-Agent"), std::nullopt);
    EXPECT_EQ(got.Header("Expect"), std::nullopt);
    for (const auto& [name, value] : c.want_headers) {
      bool found = false;
      for (const auto& [sent_name, sent_value] : got.headers) {
        if (sent_name == name) {  // exact, canonical spelling on the wire
          found = true;
          EXPECT_EQ(sent_value, value);
        }
      }
      EXPECT_TRUE(found) << name;
    }
  }
}

void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value == nullptr ? "" : value);  // "" removes it
#else
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
#endif
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    SetEnv(name, value.c_str());
  }
  ~ScopedEnv() { SetEnv(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SendRequestTest, EnvironmentProxyIsIgnored) {
  TestServer server([](const ReceivedRequest&) { return HttpAnswer(200, "direct"); });
  std::string dead = "http://127.0.0.1:" + std::to_string(UnusedPort());
  ScopedEnv e1("http_proxy", dead), e2("HTTP_PROXY", dead), e3("https_proxy", dead), e4("HTTPS_PROXY", dead),
      e5("ALL_PROXY", dead), e6("all_proxy", dead);
  Response response = SendRequest(Get(server.Url("/direct")));
  ASSERT_FALSE(response.Err) << response.Err.Message();
  EXPECT_EQ(response.Body, "direct");
  EXPECT_EQ(server.Requests().at(0).target, "/direct");
}

TEST(SendRequestTest, GivenProxyCarriesTheRequest) {
  TestServer target([](const ReceivedRequest&) { return HttpAnswer(200, "target"); });
  TestServer proxy([](const ReceivedRequest&) { return HttpAnswer(200, "proxied"); });
  ScopedEnv no_proxy("NO_PROXY", "127.0.0.1,localhost"), no_proxy_lower("no_proxy", "127.0.0.1,localhost");

  // The target is named as a remote collector would be; only the proxy
  // resolves it (here: nobody does, ".invalid" never resolves).
  const std::string api = "http://collector.invalid:" + std::to_string(target.Port()) + "/collector?x=1";
  Request request = Get(api);
  request.Proxy = MustParse("http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.Port()));
  Response response = SendRequest(request);
  ASSERT_FALSE(response.Err) << response.Err.Message();
  EXPECT_EQ(response.Body, "proxied");
  EXPECT_TRUE(target.Requests().empty());
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, api);
  // "user:p@ss" in base64.
  EXPECT_EQ(proxy.Requests()[0].Header("Proxy-Authorization"), "Basic dXNlcjpwQHNz");

  Request dead = Get(target.Url("/"));
  dead.Proxy = MustParse("http://127.0.0.1:" + std::to_string(UnusedPort()));
  Response failed = SendRequest(dead);
  EXPECT_EQ(failed.Code, 0);
  EXPECT_TRUE(failed.Err);
  EXPECT_TRUE(target.Requests().empty());
}

TEST(SendRequestTest, SelfSignedCertificateNeedsSkipVerify) {
  utiltest::TempRoot dir;
  auto tls = MakeSelfSignedCertificate((dir / "tls").string());
  if (!tls && utiltest::kWindows) GTEST_SKIP() << "the test server has no TLS in the Windows build";
  ASSERT_TRUE(tls) << "openssl could not create a certificate";
  TestServer server([](const ReceivedRequest&) { return HttpAnswer(200, "secure"); }, tls);

  Response verified = SendRequest(Get(server.Url("/")));
  EXPECT_EQ(verified.Code, 0);
  EXPECT_NE(verified.Err.Message().find("certificate"), std::string::npos) << verified.Err.Message();

  Request skip = Get(server.Url("/"));
  skip.Insecure_skip_verify = true;
  Response skipped = SendRequest(skip);
  ASSERT_FALSE(skipped.Err) << skipped.Err.Message();
  EXPECT_EQ(skipped.Body, "secure");
}

TEST(SendRequestTest, FollowsUpToTenRedirects) {
  // "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers.
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/no-location") return HttpAnswer(302, "");
    int n = std::stoi(r.target.substr(5));
    if (n == 0) return HttpAnswer(200, "arrived");
    return HttpAnswer(n % 2 ? 302 : 301, "moved", {{"Location", "/hop/" + std::to_string(n - 1)}});
  });
  Response ten = SendRequest(Get(server.Url("/hop/10")));
  ASSERT_FALSE(ten.Err) << ten.Err.Message();
  EXPECT_EQ(ten.Code, 200);
  EXPECT_EQ(ten.Body, "arrived");

  Response eleven = SendRequest(Get(server.Url("/hop/11")));
  EXPECT_EQ(eleven.Code, 0);
  EXPECT_TRUE(eleven.Err);

  Response unfollowed = SendRequest(Get(server.Url("/no-location")));
  EXPECT_EQ(unfollowed.Code, 302);
  EXPECT_EQ(unfollowed.Err.Message(), "response code not OK (302)");
}

TEST(RedirectTargetTest, ResolvesLocationAgainstTheAnsweringUrl) {
  const URL from = *MustParse("http://collector.test:8080/arh/data/get?a=1");
  const std::pair<std::string, std::string> cases[] = {
      {"https://other.test/x?y=2", "https://other.test/x?y=2"},
      {"//mirror.test/p", "http://mirror.test/p"},
      {"/hop/9", "http://collector.test:8080/hop/9"},
      {"/", "http://collector.test:8080/"},
      {"next?b=2", "http://collector.test:8080/arh/data/next?b=2"},
      {"?b=2", "http://collector.test:8080/arh/data/get?b=2"},
  };
  for (const auto& [location, want] : cases) {
    utilerror::Result<URL> got = RedirectTarget(from, location);
    ASSERT_TRUE(got.ok()) << location << ": " << got.error().Message();
    EXPECT_EQ(got->String(), want) << location;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"ftp://files.test/package", "unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
  };
  for (const auto& [location, error] : refused) {
    utilerror::Result<URL> got = RedirectTarget(from, location);
    ASSERT_FALSE(got.ok()) << location;
    EXPECT_EQ(got.error().Message(), error);
  }
}

TEST(SendRequestTest, CompressedAnswerIsInflated) {
  static const unsigned char kGzip[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb,
                                        0x48, 0xcd, 0xc9, 0xc9, 0x57, 0x48, 0xce, 0xcf, 0x2d, 0x28, 0x4a,
                                        0x2d, 0x2e, 0x4e, 0x4d, 0x51, 0x28, 0xcf, 0x2f, 0xca, 0x49, 0x01,
                                        0x00, 0xa1, 0x2d, 0x94, 0x53, 0x16, 0x00, 0x00, 0x00};
  std::string compressed(reinterpret_cast<const char*>(kGzip), sizeof(kGzip));
  // Compressed only for a client that offers gzip, as servers do.
  TestServer server([&](const ReceivedRequest& r) {
    const auto offered = r.Header("Accept-Encoding");
    if (!offered || offered->find("gzip") == std::string::npos) return HttpAnswer(200, "hello compressed world");
    return HttpAnswer(200, compressed, {{"Content-Encoding", "gzip"}});
  });
  Response response = SendRequest(Get(server.Url("/")));
  ASSERT_FALSE(response.Err) << response.Err.Message();
  EXPECT_EQ(response.Body, "hello compressed world");
  // Wine's WinHTTP refuses the decompression option, so the client offers
  // nothing there; every real system offers gzip.
  if (!utiltest::UnderWine()) {
    auto offered = server.Requests().at(0).Header("Accept-Encoding");
    ASSERT_TRUE(offered);
    EXPECT_NE(offered->find("gzip"), std::string::npos);
  }
}

TEST(SendRequestTest, NoAnswerGivesCodeZero) {
  TestServer silent([](const ReceivedRequest& r) {
    r.WaitForStop();
    return std::string();
  });
  TestServer hangs_up([](const ReceivedRequest&) { return std::string(); });

  Request slow = Get(silent.Url("/"));
  slow.Time_out = 1;
  Response timed_out = SendRequest(slow);
  EXPECT_EQ(timed_out.Code, 0);
  EXPECT_NE(timed_out.Err.Message().find("timed out"), std::string::npos) << timed_out.Err.Message();

  // Time_out 0 falls back to the sender's default limit.
  Request default_limit = Get(silent.Url("/"));
  default_limit.Time_out = 0;
  Response defaulted = SystemSender(std::chrono::milliseconds(300)).Send(default_limit);
  EXPECT_EQ(defaulted.Code, 0);
  EXPECT_NE(defaulted.Err.Message().find("timed out"), std::string::npos) << defaulted.Err.Message();

  Response closed = SendRequest(Get(hangs_up.Url("/")));
  EXPECT_EQ(closed.Code, 0);
  EXPECT_TRUE(closed.Err);

  Response refused = SendRequest(Get("http://127.0.0.1:" + std::to_string(UnusedPort()) + "/"));
  EXPECT_EQ(refused.Code, 0);
  EXPECT_TRUE(refused.Err);
  silent.Stop();
}

TEST(SendRequestTest, BrokenBodyAfterStatus200KeepsTheCode) {
  TestServer server([](const ReceivedRequest&) {
    return HttpAnswer(200, "only part", {{"Content-Length", "100"}});
  });
  Response response = SendRequest(Get(server.Url("/")));
  EXPECT_EQ(response.Code, 200);
  EXPECT_TRUE(response.Err);
  EXPECT_EQ(response.Body, "only part");
}

TEST(SendRequestTest, DownloadStreamsTheBodyIntoTheFile) {
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  TestServer server([&](const ReceivedRequest& r) {
    if (r.target == "/empty") return HttpAnswer(200, "");
    return HttpAnswer(200, big);
  });
  utiltest::TempRoot dir;
  std::string target = (dir / "package.msi").string();
  WriteFile(target, "old content that is longer than nothing");

  Request request = Get(server.Url("/package"));
  request.Download_response = true;
  request.Download_location = target;
  Response response = SendRequest(request);
  ASSERT_FALSE(response.Err) << response.Err.Message();
  EXPECT_EQ(response.Code, 200);
  EXPECT_EQ(response.Body, "");
  EXPECT_TRUE(ReadFile(target) == big);

  request.Api = server.Url("/empty");
  Response empty = SendRequest(request);
  ASSERT_FALSE(empty.Err) << empty.Err.Message();
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(SendRequestTest, DownloadFailures) {
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/missing") return HttpAnswer(404, "not here");
    if (r.target == "/broken") return HttpAnswer(200, "partial", {{"Content-Length", "1000"}});
    return HttpAnswer(200, "package");
  });
  utiltest::TempRoot dir;
  std::string existing = (dir / "existing.msi").string();
  WriteFile(existing, "keep me");
  struct Case {
    std::string name;
    std::string path;
    std::string location;
    int code;
    std::string error_prefix;
    std::optional<std::string> file_after;  // nullopt: the file must not exist
  };
  const Case cases[] = {
      {"404 keeps an existing file", "/missing", existing, 404, "response code not OK (404)", "keep me"},
      {"404 creates no file", "/missing", (dir / "new.msi").string(), 404, "response code not OK (404)", std::nullopt},
      {"file cannot be created", "/ok", (dir / "no/such/dir/p.msi").string(), 200,
       "error creating file for package [open " + (dir / "no/such/dir/p.msi").string() + ": no such file or directory]",
       std::nullopt},
      {"body cut short", "/broken", (dir / "broken.msi").string(), 200, "error saving package [", "partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = Get(server.Url(c.path));
    request.Download_response = true;
    request.Download_location = c.location;
    Response response = SendRequest(request);
    EXPECT_EQ(response.Code, c.code);
    EXPECT_EQ(response.Err.Message().substr(0, c.error_prefix.size()), c.error_prefix) << response.Err.Message();
    EXPECT_EQ(response.Body, "");
    if (c.file_after) {
      EXPECT_EQ(ReadFile(c.location), *c.file_after);
    } else {
      EXPECT_FALSE(fs::exists(c.location));
    }
  }
}

TEST(SendRequestTest, ManyThreadsSendAtOnce) {
  TestServer server([](const ReceivedRequest& r) { return HttpAnswer(200, r.body); });
  constexpr int kThreads = 16;
  std::vector<Response> responses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Request request = Get(server.Url("/echo"));
      request.Request_type = "POST";
      request.Body = "body " + std::to_string(i);
      responses[i] = SendRequest(request);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_FALSE(responses[i].Err) << responses[i].Err.Message();
    EXPECT_EQ(responses[i].Body, "body " + std::to_string(i));
  }
}

}  // namespace
}  // namespace utilhttp
