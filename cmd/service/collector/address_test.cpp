#include "cmd/service/collector/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/service/collector/domains.h"
#include "pkg/utiltest/capture_log.h"

namespace collector {
namespace {

configuration::ExporterConfiguration Config(std::string key, std::string host = "", int64_t port = 0,
                                            bool https = true) {
  configuration::ExporterConfiguration config;
  config.License_key = std::move(key);
  config.Server_host = std::move(host);
  config.Server_port = port;
  config.Server_protocol_https = https;
  return config;
}

TEST(GetHostTest, FromConfiguration) {
  struct Case {
    const char* name;
    configuration::ExporterConfiguration config;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"no host: domain of the key", Config("EU_key"), std::string(kRegionalCollectors[0].base_url)},
      {"bare host, http, port", Config("k", "collector.local", 8443, false), "http://collector.local:8443"},
      {"bare host, https, port", Config("k", "collector.local", 8443, true), "https://collector.local:8443"},
      {"host with scheme and port keeps its port", Config("k", "https://collector.local:9443", 8443),
       "https://collector.local:9443"},
      {"host with scheme, port 0", Config("k", "http://collector.local", 0), "http://collector.local"},
      {"bare host, port 0", Config("k", "collector.local", 0, true), "https://collector.local"},
      {"scheme decides even with https off", Config("k", "https://collector.local", 0, false),
       "https://collector.local"},
      {"ip address", Config("k", "127.0.0.1", 8080, false), "http://127.0.0.1:8080"},
      {"host with port, no scheme", Config("k", "127.0.0.1:9000", 8080, false), "http://127.0.0.1:9000"},
  };
  for (const Case& c : cases) {
    utiltest::CaptureLog capture;
    EXPECT_EQ(GetAPMHost(c.config, capture.log()), c.base) << c.name;
    EXPECT_EQ(GetCMHost(c.config, capture.log()), c.base) << c.name;
    EXPECT_EQ(capture.Count("WARNING", ""), 0) << c.name;
  }
}

TEST(GetHostTest, UnparsableHostIsUsedAsWritten) {
  utiltest::CaptureLog capture;
  configuration::ExporterConfiguration config = Config("k", "collector.local:notaport", 8443, true);
  EXPECT_EQ(GetAPMHost(config, capture.log()), "https://collector.local:notaport");
  EXPECT_EQ(capture.Count("WARNING", "server.host configuration is not valid ["), 1);
}

TEST(CreateUrlTest, QueryForms) {
  utiltest::CaptureLog capture;
  configuration::ExporterConfiguration config = Config("abc123secret", "http://127.0.0.1:8080");
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {CreateAPMUrl(config, capture.log(), "/arh/connect", ""),
       "http://127.0.0.1:8080/arh/connect?license.key=abc123secret"},
      {CreateAPMUrl(config, capture.log(), "/arh/data", "inst-9"),
       "http://127.0.0.1:8080/arh/data?instance_id=inst-9&license.key=abc123secret"},
      {CreateCMUrl(config, capture.log(), "/rrh/datalake/v1/metrics", "app-7"),
       "http://127.0.0.1:8080/rrh/datalake/v1/metrics?app.key=app-7&license.key=abc123secret"},
      {CreateCMUrl(config, capture.log(), "/rrh/datalake/v1/metrics", ""),
       "http://127.0.0.1:8080/rrh/datalake/v1/metrics?app.key=&license.key=abc123secret"},
      // Values are inserted as they are.
      {CreateAPMUrl(config, capture.log(), "/arh/trace", "a b&c"),
       "http://127.0.0.1:8080/arh/trace?instance_id=a b&c&license.key=abc123secret"},
      {CreateAPMUrl(Config("jp_key"), capture.log(), "/arh/connect", ""),
       std::string(kRegionalCollectors[4].base_url) + "/arh/connect?license.key=jp_key"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace collector
