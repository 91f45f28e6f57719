#include "internal/exporter/configuration/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace configuration {
namespace {

ExporterConfiguration OnPremise(std::string host, int64_t port, bool https) {
  ExporterConfiguration config;
  config.License_key = "onpre-key";
  config.Server_host = std::move(host);
  config.Server_port = port;
  config.Server_protocol_https = https;
  return config;
}

TEST(OnPremiseServerBaseTest, SchemeAndPort) {
  struct Case {
    const char* name;
    ExporterConfiguration config;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"bare host, https, port", OnPremise("apm.corp.local", 8443, true), "https://apm.corp.local:8443"},
      {"bare host, http, port", OnPremise("apm.corp.local", 8443, false), "http://apm.corp.local:8443"},
      {"scheme given: no second one", OnPremise("http://apm.corp.local", 0, true), "http://apm.corp.local"},
      {"https given with https off", OnPremise("https://apm.corp.local", 0, false), "https://apm.corp.local"},
      {"own port wins over apm.port", OnPremise("https://apm.corp.local:9443", 8443, true),
       "https://apm.corp.local:9443"},
      {"port 0: none added", OnPremise("apm.corp.local", 0, true), "https://apm.corp.local"},
      {"host:port without scheme", OnPremise("127.0.0.1:9000", 8080, false), "http://127.0.0.1:9000"},
      // Only a lower-case "http" counts as a scheme already given.
      {"upper-case scheme is a host", OnPremise("HTTP://apm.corp.local", 0, false), "http://HTTP://apm.corp.local"},
      {"empty host", OnPremise("", 8080, true), "https://:8080"},
  };
  for (const Case& c : cases) {
    ServerBase base = OnPremiseServerBase(c.config);
    EXPECT_EQ(base.url, c.url) << c.name;
    EXPECT_FALSE(base.parse_error) << c.name << ": " << base.parse_error.Message();
  }
}

TEST(OnPremiseServerBaseTest, UnparsableHostComesBackWithTheError) {
  ServerBase base = OnPremiseServerBase(OnPremise("apm.corp.local:notaport", 8443, true));
  EXPECT_EQ(base.url, "https://apm.corp.local:notaport");  // no port appended
  ASSERT_TRUE(base.parse_error);
  EXPECT_NE(base.parse_error.Message().find("apm.corp.local:notaport"), std::string::npos)
      << base.parse_error.Message();
}

TEST(ApplyConnectionSettingsTest, ProxyAndCertificateSetting) {
  ExporterConfiguration config;
  config.Insecure_skip_verify = true;
  utilhttp::Request request;
  request.Proxy = utilhttp::URL::Parse("http://left.over:1").value();
  EXPECT_FALSE(ApplyConnectionSettings(config, request));
  EXPECT_TRUE(request.Insecure_skip_verify);
  EXPECT_FALSE(request.Proxy.has_value()) << "no configured proxy: direct";

  config.Insecure_skip_verify = false;
  config.Proxy = ParseProxyURL("http://user:p@ss@127.0.0.1:3128").value();
  EXPECT_FALSE(ApplyConnectionSettings(config, request));
  EXPECT_FALSE(request.Insecure_skip_verify);
  ASSERT_TRUE(request.Proxy.has_value());
  EXPECT_EQ(request.Proxy->Host(), "127.0.0.1:3128");
  EXPECT_EQ(request.Proxy->Username(), "user");
  EXPECT_EQ(request.Proxy->Password(), "p@ss");
}

TEST(ApplyConnectionSettingsTest, ProxyTheHttpLayerRefusesIsAnError) {
  ExporterConfiguration config;
  ProxyURL bad;
  bad.url = "http://[::1";
  config.Proxy = bad;
  utilhttp::Request request;
  EXPECT_TRUE(ApplyConnectionSettings(config, request));
  EXPECT_FALSE(request.Proxy.has_value());
}

}  // namespace
}  // namespace configuration
