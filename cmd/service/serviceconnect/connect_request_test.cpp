#include "cmd/service/serviceconnect/connect_request.h"

#include <gtest/gtest.h>

namespace serviceconnect {
namespace {

using environmentdetails::CloudInfo;
using environmentdetails::EnvironmentDetails;

TEST(FormArhConnectJson, HostTypeCloudIdAndEnvironment) {
  const EnvironmentDetails aws("/opt/relay", "linux", "amd64", CloudInfo{true, "AWS", "i-0abc"});
  const EnvironmentDetails plain("/opt/relay", "linux", "amd64", CloudInfo{});
  struct Case {
    const char* name;
    std::string host_type;
    const EnvironmentDetails* environment;
    std::string want_agent_info;
  };
  const std::string head =
      R"({"agent.version":"2.1","agent.version.info":"2.1 build 7","application.name":"Shop","application.type":"PHP","fqdn":"web01.local",)";
  const Case cases[] = {
      {"docker in lower case on a cloud host is kept", "docker", &aws,
       head + R"("host.type":"docker","hostname":"web01","service.version":"1.0.2.0","port":80,"hostlicense.apply":true})"},
      {"other host type on AWS becomes AWS with the id", "VM", &aws,
       head +
           R"("host.type":"AWS","hostname":"web01","cloud.instance.id":"i-0abc","service.version":"1.0.2.0","port":80,"hostlicense.apply":true})"},
      {"no cloud: no cloud id key", "VM", &plain,
       head + R"("host.type":"VM","hostname":"web01","service.version":"1.0.2.0","port":80,"hostlicense.apply":true})"},
  };
  for (const Case& c : cases) {
    ConnectRequest request;
    ASSERT_FALSE(utiljson::Unmarshal(
        R"({"agent_info":{"agent.version":"2.1","agent.version.info":"2.1 build 7","application.name":"Shop",
            "application.type":"PHP","fqdn":"web01.local","host.type":")" +
            c.host_type + R"(","hostname":"web01","service.version":"9.9","port":80,"hostlicense.apply":true},
            "environment":{"exporter_ostype":"agent's","runtime":"8.2"}})",
        request));
    auto json = FormArhConnectJson(request, *c.environment);
    ASSERT_TRUE(json.ok()) << c.name;
    EXPECT_EQ(*json, R"({"agent_info":)" + c.want_agent_info +
                         R"(,"environment":{"exporter_installpath":"/opt/relay","exporter_osarch":"amd64","exporter_ostype":"linux","runtime":"8.2"}})")
        << c.name;
  }
}

TEST(FormArhConnectJson, AgentWithoutEnvironmentGetsTheThreeKeys) {
  ConnectRequest request;
  ASSERT_FALSE(utiljson::Unmarshal(R"({"agent_info":{"hostname":"h"},"environment":null})", request));
  auto json = FormArhConnectJson(request, EnvironmentDetails("C:\\relay", "windows", "amd64", CloudInfo{}));
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("environment":{"exporter_installpath":"C:\\relay","exporter_osarch":"amd64","exporter_ostype":"windows"})"),
            std::string::npos)
      << *json;
}

}  // namespace
}  // namespace serviceconnect
