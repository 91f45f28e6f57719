#include "internal/apm/inputdata/transactiondata/componentdetails.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apm/inputdata/transactiondata/expressions_testing.h"

namespace transactiondata {
namespace {

TEST(HostInfoTest, ParsesByAgentTypeAndComponent) {
  struct Case {
    const char* agent;
    const char* component;
    const char* info;
    int64_t port_before;
    const char* host;
    int64_t port;
    int64_t host_type;
  };
  const Case cases[] = {
      {"php", "MySQL", "db1 : 3307", 0, "db1", 3307, 1},
      {"php", "pdo", "mysql:host=10.0.0.5;dbname=shop", 0, "10.0.0.5", 3306, 2},
      {"php", "postgres", "host=pg port=6543 dbname=x", 0, "pg", 6543, 1},
      {"php", "http", "https://10.1.1.1:8443/v1", 0, "10.1.1.1", 8443, 2},
      {"php", "http", "https://10.1.1.1/v1", 0, "10.1.1.1", 443, 2},
      {"python", "redis", "cache:6380", 0, "cache:6380", 6379, 1},
      {"java", "mysql", "10.0.0.1:3306", 0, "10.0.0.1:3306", 0, 2},
      {"java", "mysql", "db1:3306", 0, "db1:3306", 0, 1},
      {"dotnet", "http", "http://api.test:9000/", 0, "http://api.test:9000/", 0, 1},
      // Agent types compared without regard to case.
      {"PHP_Windows", "mysqli", "db2:3308", 0, "db2", 3308, 1},
      {"Python", "HTTP", "http://api.test:9000/x", 0, "api.test", 9000, 1},
      // A port the agent sent wins; the host is still parsed.
      {"php", "mysql", "db1:3307", 3310, "db1", 3310, 1},
      // No separator: the information stays, blanks included; the default port.
      {"php", "mysql", "db 1", 0, "db 1", 3306, 1},
      // A port that is not a number counts as none.
      {"php", "mysql", "db1:abc", 0, "db1", 3306, 1},
      {"php", "redis", "cache:", 0, "cache", 6379, 1},
      {"php", "memcache", "mc:x", 0, "mc", 1121, 1},
      {"php", "memcached", "mc", 0, "mc", 1121, 1},
      {"php", "mssql", "sqlhost , 1444", 0, "sqlhost", 1444, 1},
      {"php", "mssql", "sqlhost:1444", 0, "sqlhost:1444", 1433, 1},
      {"php", "postgres", "dbname=x", 0, "dbname=x", 5432, 1},
      {"php", "postgres", "host=10.2.0.1\tport=x", 0, "10.2.0.1", 5432, 2},
      {"php", "pdo", "pgsql:host=pg;port=6000", 0, "pg", 6000, 1},
      {"php", "pdo", "mysql : host = db ; port = 3310", 0, "db", 3310, 1},
      {"php", "pdo", "sqlite:/tmp/x.db", 0, "sqlite:/tmp/x.db", 0, 1},  // no default for sqlite or pdo
      {"php", "pdo", "no separator", 0, "no separator", 0, 1},
      {"php", "http", "http://svc.test/path", 0, "svc.test", 80, 1},
      {"php", "http", "ftp://files.test/x", 0, "files.test", 21, 1},
      {"php", "http", "https://[fe80:0:0:0:0:0:0:1]:8443/", 0, "fe80:0:0:0:0:0:0:1", 8443, 2},
      // A short IPv6 form is no address to the expressions.
      {"php", "http", "http://[::1]:8080/", 0, "::1", 8080, 1},
      // Without "//" the text before ":" is a scheme and there is no host.
      {"php", "http", "localhost:8080", 0, "", 80, 1},
      {"php", "http", "http://svc.test:abc/", 0, "http://svc.test:abc/", 80, 1},  // the URL does not parse
      {"php", "http", "https://svc.test:99999999999999999999/", 0, "svc.test", 443, 1},  // port out of range
      {"python", "mysql", "db1:3307", 0, "db1:3307", 3306, 1},
      {"php", "cassandra", "10.0.0.9", 0, "10.0.0.9", 9042, 2},
      {"php", "Oracle", "ora", 0, "ora", 1521, 1},
      {"php", "mongodb", "mongo:27017", 0, "mongo:27017", 0, 1},
      {"php", "mysql", "999.1.1.1:3306", 0, "999.1.1.1", 3306, 2},  // the expression also finds 99.1.1.1
  };
  auto expressions = CompileExpressions();
  for (const Case& c : cases) {
    SpanInfo span;
    span.Component = c.component;
    span.Componentinfohost = c.info;
    span.Componentinfoport = c.port_before;
    GetHostInfo(span, HostParserFor(c.agent), *expressions);
    const std::string what = std::string(c.agent) + " " + c.component + " " + c.info;
    EXPECT_EQ(*span.Componentinfohost, c.host) << what;
    EXPECT_EQ(span.Componentinfoport, c.port) << what;
    EXPECT_EQ(span.Hosttype, c.host_type) << what;
  }
}

TEST(HostInfoTest, TheHostTypeTestsTheParsedHost) {
  auto expressions = CompileExpressions();
  SpanInfo span;
  span.Component = "postgres";
  span.Componentinfohost = "host=pg hostaddr=10.0.0.1";
  GetHostInfo(span, HostParser::kPhp, *expressions);
  EXPECT_EQ(*span.Componentinfohost, "pg");
  EXPECT_EQ(span.Hosttype, 1);
}

TEST(DefaultPortTest, KnowsTheUsualComponents) {
  struct Case {
    const char* component;
    int64_t port;
  };
  const Case cases[] = {{"mysql", 3306},  {"MYSQLI", 3306}, {"mssql", 1433},   {"Postgres", 5432},
                        {"cassandra", 9042}, {"oci", 1521}, {"oracle", 1521}, {"redis", 6379},
                        {"memcache", 1121}, {"memcached", 1121}, {"http", 0}, {"", 0}, {"pgsql", 0}};
  for (const Case& c : cases) EXPECT_EQ(GetDefaultPort(c.component), c.port) << c.component;
}

TEST(IpAddressTest, FindsAddressesAnywhereInTheText) {
  auto expressions = CompileExpressions();
  for (const char* text : {"10.0.0.5", "db@192.168.1.20:3306", "2001:db8:0:0:0:0:2:1", "[fe80:0:0:0:0:0:0:1]"}) {
    EXPECT_TRUE(IsValidIpAddress(text, *expressions)) << text;
  }
  for (const char* text : {"db1", "10.0.0", "2001:db8::1", "", "v1.2.3"}) {
    EXPECT_FALSE(IsValidIpAddress(text, *expressions)) << text;
  }
}

// Addresses, near misses and the awkward pieces in random order.
TEST(IpAddressTest, ScanGivesWhatTheExpressionsGive) {
  auto expressions = CompileExpressions();
  std::vector<std::string_view> pieces = AwkwardPieces();
  for (std::string_view piece : {"1", "9", "25", "255", "256", "199", "249", "250", "01", "00", "100", "1000", "300",
                                 "0.", "10.", ".1", "..", ":", "::", "a", "f", "F", "g", "ab", "abcd", "abcde", "0:",
                                 "fe80:", "db8:", "ffff", "127.0.0.1", "10.0.0", "1:2:3:4:5:6:7",
                                 "1:2:3:4:5:6:7:8"}) {
    pieces.push_back(piece);
  }
  std::mt19937 rng(2026);
  // Numbers and hex groups joined by dots or colons, with a piece or two
  // before and after: the groups between the separators decide.
  const std::vector<std::string_view> numbers = {"0",   "1",   "01",  "9",   "10",  "99",  "100", "199", "200",
                                                 "249", "250", "255", "256", "260", "300", "999", "1000"};
  const std::vector<std::string_view> hex = {"0", "f", "db8", "ffff", "fffff", "12345", "g", "", "FE80", "a1"};
  const auto joined = [&rng](const std::vector<std::string_view>& groups, std::string_view separator, int most) {
    std::string text;
    const int count = std::uniform_int_distribution<int>(2, most)(rng);
    for (int k = 0; k < count; ++k) {
      if (k > 0) text += separator;
      text += groups[std::uniform_int_distribution<std::size_t>(0, groups.size() - 1)(rng)];
    }
    return text;
  };
  int found[2] = {0, 0};  // by the IPv4 and the IPv6 expression
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    switch (i % 3) {
      case 0: text = RandomText(rng, pieces, 16); break;
      case 1: text = RandomText(rng, pieces, 2) + joined(numbers, ".", 5) + RandomText(rng, pieces, 2); break;
      default: text = RandomText(rng, pieces, 2) + joined(hex, ":", 9) + RandomText(rng, pieces, 2); break;
    }
    bool want = false;
    for (std::size_t k = 0; k < expressions->Internet_protocol_regexes.size() && !want; ++k) {
      want = re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()),
                                    *expressions->Internet_protocol_regexes[k]);
      found[k] += want ? 1 : 0;
    }
    ASSERT_EQ(IsValidIpAddress(text, *expressions), want) << testing::PrintToString(text);
  }
  // The texts hold addresses of both kinds often.
  EXPECT_GT(found[0], 2000);
  EXPECT_GT(found[1], 2000);
}

}  // namespace
}  // namespace transactiondata
