/*
 * Checks the status exchange without a socket: queries go straight into Handle(), and the outcome
 * is compared with the exact reply text and the expected connect decision. Further tests pass
 * outcomes to StartConnect() and look at the wait list, the number of launches and the log.
 * Instances are known either by registering them in the store or by writing a file into the conf
 * directory.
 */
#include "cmd/service/statuschannel/status_exchange.h"

#include "cmd/service/statuschannel/test_support.h"

namespace statuschannel {
namespace {

using testing::ExchangeFixture;
using testing::Query;

// The general settings and those for "checkout" share no key, so a reply shows which of the two
// blocks it was built from.
const std::string kAnswer =
    R"({"data":{"response-code":911,"instance-info":{"instanceid":"inst-0123456789abcdef"},
        "config_info":{"webtransaction.rum.key":"rum-all","webtransaction.naming.use.requesturl":true},
        "transaction_specific_config":[{"transactions":["checkout"],"config_info":{"fernhollow.log.level":"DEBUG"}}]}})";

class ExchangeTest : public ExchangeFixture {};

TEST_F(ExchangeTest, WhichAnswerAndWhetherToConnect) {
  struct Case {
    const char* name;
    std::function<void(ExchangeTest&)> setup;
    std::string line;
    std::string reply;  // empty: none
    bool connect;
  };
  const std::string k = "\"license.key\":\"abcdef1234567890\"";
  const std::string default_tail =
      ",\"webtransaction.naming.use.requesturl\":false,\"transaction.trace.sql.stacktrace.threshold\":0,"
      "\"webtransaction.rum.key\":\"\"}";
  // Expected default reply for a code: empty id and settings, but the real license key.
  auto def = [&](int code) {
    return R"({"fernhollow.log.level":"","instance.id":"","instance.status":)" + std::to_string(code) + "," + k +
           default_tail;
  };
  // DEBUG comes from the "checkout" block, while the requesturl flag is false and the rum key
  // empty despite the general block. The transaction's settings therefore replace the general ones
  // as a whole and are not merged with them.
  const std::string from_memory =
      R"({"fernhollow.log.level":"DEBUG","instance.id":"inst-0123456789abcdef","instance.status":911,)" + k +
      R"(,"webtransaction.naming.use.requesturl":false,"transaction.trace.sql.stacktrace.threshold":0,"webtransaction.rum.key":""})";
  // Returns a setup step that writes the content under the identifier's file name. It runs after
  // SetUp(), so the file appears while the store already exists.
  auto file = [](const char* content) {
    return [content](ExchangeTest& t) { std::ofstream(t.root_ / "conf" / "PHP-MyShop-web01-80.json") << content; };
  };
  const Case cases[] = {
      {"not JSON", nullptr, "hello", "", false},
      {"wrong kind", nullptr, R"({"connect_info":[]})", "", false},
      {"no hostname", nullptr, Query("1.0", ""), def(910), false},
      {"unknown", nullptr, Query(), def(910), true},
      {"registered, same version", [](ExchangeTest& t) { t.Register("1.0", kAnswer); }, Query("1.0"), from_memory,
       false},
      {"registered, other version", [](ExchangeTest& t) { t.Register("1.0", kAnswer); }, Query("2.0"), from_memory,
       true},
      {"file with 900", file(R"({"data":{"response-code":900}})"), Query(), def(900), false},
      {"file with 911", file(R"({"data":{"response-code":911}})"), Query(), def(911), true},
      {"unreadable file", file("garbage"), Query(), def(901), true},
  };
  // Rebuilds the fixture by hand so that no registration or file from one case reaches the next.
  // The framework's own SetUp() before the body and TearDown() after it keep the calls paired.
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    if (c.setup) c.setup(*this);
    StatusOutcome out = exchange_->Handle(c.line);
    // A missing reply compares as an empty string, which is what the two unparsable lines expect.
    EXPECT_EQ(out.reply.value_or(""), c.reply) << c.name;
    EXPECT_EQ(out.connect, c.connect) << c.name;
    if (c.connect) {
      EXPECT_EQ(out.information.Instance_identifier, "PHP-MyShop-web01-80") << c.name;
      EXPECT_EQ(out.information.Fqdn, "web01.local") << c.name;
      EXPECT_EQ(out.request.Environment.count("runtime"), 1u) << c.name;
    }
  }
}

// The first query is invalid for lack of a host name and the second meets a file with 900, so two
// different branches write replies to the log. The full key must appear nowhere in it, just
// "abcdef***".
TEST_F(ExchangeTest, LogsWithTheKeyMasked) {
  exchange_->Handle(Query("1.0", ""));
  std::ofstream(root_ / "conf" / "PHP-MyShop-web01-80.json") << R"({"data":{"response-code":900}})";
  exchange_->Handle(Query());
  const std::string log = LogText();
  EXPECT_NE(log.find("Service Returned: {\"fernhollow.log.level\":\"\",\"instance.id\":\"\",\"instance.status\":910,"
                     "\"license.key\":\"abcdef***\""),
            std::string::npos);
  EXPECT_EQ(log.find("abcdef1234567890"), std::string::npos);
  EXPECT_NE(log.find("Invalid status request from application"), std::string::npos);
  EXPECT_NE(log.find("Requesting status of {\"connect_info\""), std::string::npos);
  EXPECT_NE(log.find("Instance is in deleted state, kindly delete PHP-MyShop-web01-80 in conf folder to activate "
                     "instance"),
            std::string::npos);
}

// Both queries are handled before either connect starts, so both outcomes ask for one. The wait
// list has to settle it: the first is admitted and launched, the second finds the identifier
// waiting.
TEST_F(ExchangeTest, SecondQueryWhileConnectingStartsNothing) {
  StatusOutcome first = exchange_->Handle(Query());
  StatusOutcome second = exchange_->Handle(Query());
  exchange_->StartConnect(first);
  exchange_->StartConnect(second);
  EXPECT_EQ(Launched(), 1u);
  EXPECT_TRUE(wait_list_.Contains("PHP-MyShop-web01-80"));
  const std::string log = LogText();
  EXPECT_NE(log.find("Sending connect request to server"), std::string::npos);
  EXPECT_NE(log.find("Waiting for connect response from server"), std::string::npos);
}

TEST_F(ExchangeTest, FullWaitListAnswers910AndStartsNoConnect) {
  // Fills the list to its limit with other identifiers, so the next Admit() is refused for lack of
  // room and not as a duplicate.
  for (size_t i = 0; i < serviceconnect::kMaxWaitingConnects; ++i) {
    ASSERT_EQ(wait_list_.Admit("PHP-Other-web01-" + std::to_string(i)), serviceconnect::Admission::kAdded);
  }
  StatusOutcome outcome = exchange_->Handle(Query());
  EXPECT_NE(outcome.reply.value_or("").find("\"instance.status\":910"), std::string::npos);
  exchange_->StartConnect(outcome);
  EXPECT_EQ(Launched(), 0u);
  EXPECT_FALSE(wait_list_.Contains("PHP-MyShop-web01-80"));
  const std::string log = LogText();
  const size_t at = log.find("Connect wait list is full with 10000 instances, no connect request for [PHP-MyShop-web01-80]");
  ASSERT_NE(at, std::string::npos) << log;
  // Goes back from the message to the start of its line and compares the 10 characters of
  // "[WARNING]" and the tab. On the first line rfind() gives npos, and adding 1 wraps to 0, the
  // start of the text.
  EXPECT_EQ(log.compare(log.rfind('\n', at) + 1, 10, "[WARNING]\t"), 0);
  EXPECT_EQ(log.find("Sending connect request to server"), std::string::npos);
}

}  // namespace
}  // namespace statuschannel
