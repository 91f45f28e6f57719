#include "tools/collector-stub/http_message.h"

#include <gtest/gtest.h>

namespace collectorstub {
namespace {

using Kind = ParseOutcome::Kind;

struct CompleteCase {
  const char* name;
  std::string input;
  std::string method, path, query, body;
  size_t consumed;  // 0: whole input
};

TEST(ParseRequestTest, CompleteRequests) {
  const std::string chunked_head = "POST /arh/data HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const CompleteCase cases[] = {
      {"get", "GET /x?a=1 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/x", "a=1", "", 0},
      {"content-length", "POST /arh/connect?license.key=k HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST",
       "/arh/connect", "license.key=k", "hello", 0},
      {"bare line feeds", "POST /p HTTP/1.0\nContent-Length: 2\n\nok", "POST", "/p", "", "ok", 0},
      {"leading empty lines", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", "GET", "/", "", "", 0},
      {"absolute target", "GET http://127.0.0.1:9/a/b?q HTTP/1.1\r\n\r\n", "GET", "/a/b", "q", "", 0},
      {"absolute target without path", "GET http://127.0.0.1:9 HTTP/1.1\r\n\r\n", "GET", "/", "", "", 0},
      {"chunked with extension and trailer",
       chunked_head + "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n", "POST", "/arh/data", "",
       "hello world", 0},
      {"chunked upper-case hex", chunked_head + "A\r\n0123456789\r\n0\r\n\r\n", "POST", "/arh/data", "",
       "0123456789", 0},
      {"pipelined: first only", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", "GET", "/a", "", "", 19},
      {"repeated equal content-length", "POST /p HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nab", "POST", "/p", "",
       "ab", 0},
  };
  for (const CompleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseOutcome out = ParseRequest(c.input, ParseLimits{});
    ASSERT_EQ(out.kind, Kind::kComplete) << out.error;
    EXPECT_EQ(out.request.method, c.method);
    EXPECT_EQ(out.request.path, c.path);
    EXPECT_EQ(out.request.query, c.query);
    EXPECT_EQ(out.request.body, c.body);
    EXPECT_EQ(out.consumed, c.consumed == 0 ? c.input.size() : c.consumed);
  }
}

TEST(ParseRequestTest, IncompleteInputWaitsForMore) {
  const std::string full =
      "POST /arh/data HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody";
  // Every proper prefix is incomplete; the header block is known once it ended.
  const size_t head_end = full.find("\r\n\r\n") + 4;
  for (size_t n = 0; n < full.size(); ++n) {
    const ParseOutcome out = ParseRequest(std::string_view(full).substr(0, n), ParseLimits{});
    ASSERT_EQ(out.kind, Kind::kIncomplete) << n;
    EXPECT_EQ(out.headers_complete, n >= head_end) << n;
    if (n >= head_end) {
      EXPECT_TRUE(out.request.ExpectsContinue());
      EXPECT_EQ(out.bytes_wanted, full.size());
    }
  }
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  for (size_t n = 0; n < chunked.size(); ++n) {
    EXPECT_EQ(ParseRequest(std::string_view(chunked).substr(0, n), ParseLimits{}).kind, Kind::kIncomplete) << n;
  }
  EXPECT_EQ(ParseRequest(chunked, ParseLimits{}).kind, Kind::kComplete);
}

TEST(ParseRequestTest, MalformedRequestsAreRefused) {
  ParseLimits small;
  small.max_header_bytes = 64;
  small.max_body_bytes = 8;
  const struct {
    const char* name;
    std::string input;
    int status;
  } cases[] = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"missing version", "GET /\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", 505},
      {"relative target", "GET foo HTTP/1.1\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n  c\r\n\r\n", 400},
      {"bad content-length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"negative content-length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"conflicting content-length", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"gzip transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk without line end", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", 400},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(100, 'a'), 431},
      {"body too large", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n", 413},
      {"chunked body too large", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseOutcome out = ParseRequest(c.input, small);
    ASSERT_EQ(out.kind, Kind::kError);
    EXPECT_EQ(out.error_status, c.status) << out.error;
  }
}

TEST(HttpRequestTest, KeepAliveFollowsVersionAndConnectionHeader) {
  const struct {
    std::string input;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: Upgrade, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    const ParseOutcome out = ParseRequest(c.input, ParseLimits{});
    ASSERT_EQ(out.kind, Kind::kComplete);
    EXPECT_EQ(out.request.KeepAlive(), c.keep_alive) << c.input;
  }
}

TEST(HttpResponseTest, SerializesStatusHeadersAndBody) {
  HttpResponse response;
  response.status = 503;
  response.headers = {{"Content-Type", "application/json"}, {"Content-Length", "999"}, {"X-A", "b"}};
  response.body = "{}";
  EXPECT_EQ(SerializeResponse(response, true),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nX-A: b\r\n"
            "Content-Length: 2\r\nConnection: keep-alive\r\n\r\n{}");
  EXPECT_EQ(SerializeResponse(response, false, /*head_only=*/true),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nX-A: b\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n");
}

TEST(QueryTest, SplitsAndDecodes) {
  const HeaderList pairs = SplitQuery("instance_id=a%2Fb&license.key=k&&flag");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"instance_id", "a%2Fb"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(PercentDecode("a%2Fb%zz%4"), "a/b%zz%4");
}

}  // namespace
}  // namespace collectorstub

namespace collectorstub {
namespace {

// Mutated and cut requests never break the parser: it answers one of its
// three outcomes, and a complete request never claims more bytes than given.
TEST(ParseRequestTest, SurvivesMutatedInput) {
  const std::string seeds[] = {
      "POST /arh/data?instance_id=i HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nbody",
      "POST /arh/trace HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4;x\r\nabcd\r\n0\r\nT: v\r\n\r\n",
      "GET http://127.0.0.1/download/a.msi HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
  };
  ParseLimits limits;
  limits.max_header_bytes = 256;
  limits.max_body_bytes = 64;
  uint64_t state = 12345;
  const auto next = [&state]() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  };
  static constexpr char kBytes[] = {'\r', '\n', ':', ' ', '0', 'f', ';', '-', '\0', '\x7f', '\xff', 'A', '9'};
  for (int round = 0; round < 20000; ++round) {
    std::string input = seeds[next() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const size_t pos = next() % input.size();
      switch (next() % 4) {
        case 0: input[pos] = kBytes[next() % std::size(kBytes)]; break;
        case 1: input.insert(pos, 1, kBytes[next() % std::size(kBytes)]); break;
        case 2: input.erase(pos, 1 + next() % 8); break;
        case 3: input.resize(pos); break;
      }
    }
    const ParseOutcome out = ParseRequest(input, limits);
    if (out.kind == ParseOutcome::Kind::kComplete) {
      ASSERT_LE(out.consumed, input.size());
      ASSERT_LE(out.request.body.size(), limits.max_body_bytes);
    } else if (out.kind == ParseOutcome::Kind::kError) {
      ASSERT_GE(out.error_status, 400);
      ASSERT_LT(out.error_status, 600);
    }
  }
}

}  // namespace
}  // namespace collectorstub
