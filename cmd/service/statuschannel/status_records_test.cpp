#include "cmd/service/statuschannel/status_records.h"

#include <gtest/gtest.h>

namespace statuschannel {
namespace {

TEST(InstanceIdentifier, JoinsAndRemovesBlanks) {
  serviceconnect::AgentInfo a;
  a.Application_name = "My Shop";
  a.Application_type = "PHP";
  a.Hostname = "web01";
  a.Port = 80;
  EXPECT_EQ(FormInstanceIdentifier(a), "PHP-MyShop-web01-80");
  a.Application_name = " a\tb ";
  EXPECT_EQ(FormInstanceIdentifier(a), "PHP-a\tb-web01-80");  // only byte 32 is removed
}

TEST(StatusReply, KeysInOrderWithoutLineEnd) {
  response::ConfigInfo settings = response::Default_server_config_info();
  settings.Webtransaction_naming_use_requesturl = true;  // never passed on
  settings.Webtransaction_rum_key = "rum-1";
  settings.Transaction_trace_sql_stacktrace_threshold = 2.5;
  struct Case {
    const char* name;
    utilerror::Result<std::string> reply;
    std::string want;
  };
  const Case cases[] = {
      {"known", FormStatusResponse("inst-1", 911, settings, "key<1>"),
       R"({"fernhollow.log.level":"WARNING","instance.id":"inst-1","instance.status":911,"license.key":"key\u003c1\u003e","webtransaction.naming.use.requesturl":false,"transaction.trace.sql.stacktrace.threshold":2.5,"webtransaction.rum.key":"rum-1"})"},
      {"default", GetDefaultStatusResponse(910, "abc"),
       R"({"fernhollow.log.level":"","instance.id":"","instance.status":910,"license.key":"abc","webtransaction.naming.use.requesturl":false,"transaction.trace.sql.stacktrace.threshold":0,"webtransaction.rum.key":""})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.reply.ok()) << c.name;
    EXPECT_EQ(*c.reply, c.want) << c.name;
  }
}

TEST(StatusRequest, ValidNeedsNameTypeAndHost) {
  struct Case {
    std::string json;
    bool valid;
  };
  const Case cases[] = {
      {R"({"connect_info":{"agent_info":{"application.name":"a","application.type":"PHP","hostname":"h"}}})", true},
      {R"({"connect_info":{"agent_info":{"application.name":"a","application.type":"PHP"}}})", false},
      {R"({"connect_info":{"agent_info":{"application.type":"PHP","hostname":"h"}}})", false},
      {R"({"connect_info":{"agent_info":{"application.name":"a","hostname":"h"}}})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    StatusPayload p;
    ASSERT_FALSE(utiljson::Unmarshal(c.json, p)) << c.json;
    EXPECT_EQ(IsValidStatusRequest(p), c.valid) << c.json;
  }
}

}  // namespace
}  // namespace statuschannel
