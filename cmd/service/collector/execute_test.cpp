#include "cmd/service/collector/execute.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/utiltest/capture_log.h"

namespace collector {
namespace {

class FakeSender : public utilhttp::Sender {
 public:
  utilhttp::Response Send(const utilhttp::Request& request) override {
    requests.push_back(request);
    return answer;
  }
  utilhttp::Response answer;
  std::vector<utilhttp::Request> requests;
};

utilhttp::Response Answer(int code, std::string body, std::string error = "") {
  utilhttp::Response r;
  r.Code = code;
  r.Body = std::move(body);
  if (!error.empty()) r.Err = utilerror::Error(std::move(error));
  return r;
}

configuration::ExporterConfiguration Config() {
  configuration::ExporterConfiguration config;
  config.License_key = "abcdefghijkl";
  config.Server_host = "http://127.0.0.1:8080";
  return config;
}

const char* kUrl = "http://127.0.0.1:8080/arh/data?instance_id=inst&license.key=abcdefghijkl";
const char* kMaskedDev = "Post request to [http://127.0.0.1:8080/arh/data?instance_id=inst&license.key=abcdef***] with data: {\"a\":1}";

TEST(ExecuteTest, SuccessReturnsTheBody) {
  utiltest::CaptureLog capture;
  FakeSender sender;
  sender.answer = Answer(200, R"({"data":{}})");
  configuration::ExporterConfiguration config = Config();
  config.Insecure_skip_verify = true;

  APMResponse response = ExecuteAPMUrl(sender, config, capture.log(), kUrl, R"({"a":1})", "/arh/data");
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(response.body, R"({"data":{}})");

  ASSERT_EQ(sender.requests.size(), 1u);
  const utilhttp::Request& request = sender.requests[0];
  EXPECT_EQ(request.Request_type, "POST");
  EXPECT_EQ(request.Content_type, "application/json");
  EXPECT_EQ(request.Body, R"({"a":1})");
  EXPECT_EQ(request.Api, kUrl);
  EXPECT_EQ(request.Time_out, kCollectorRequestTimeoutSeconds);
  EXPECT_TRUE(request.Insecure_skip_verify);
  EXPECT_FALSE(request.Proxy.has_value());
  EXPECT_FALSE(request.Download_response);
  EXPECT_TRUE(request.Headers.empty());

  capture.Flush();
  std::vector<utiltest::LogLine> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_EQ(lines[0].message, "/arh/data request was successful [7 bytes sent]");
  EXPECT_EQ(lines[1].level, "DEV");
  EXPECT_EQ(lines[1].message, kMaskedDev);
}

TEST(ExecuteTest, EmptyBodyIsStillASuccess) {
  utiltest::CaptureLog capture;
  FakeSender sender;
  sender.answer = Answer(200, "");
  std::optional<std::string> body =
      ExecuteCustomMetricsUrl(sender, Config(), capture.log(), kUrl, "{}", "/rrh/datalake/v1/metrics");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "");
}

TEST(ExecuteTest, FailuresReturnNothing) {
  struct Case {
    utilhttp::Response answer;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {Answer(201, "", "response code not OK (201)"), "/arh/data request was unsuccessful [response code not OK (201)]"},
      {Answer(0, "", "Could not connect"), "/arh/data request was unsuccessful [Could not connect]"},
  };
  for (const Case& c : cases) {
    utiltest::CaptureLog capture;
    FakeSender sender;
    sender.answer = c.answer;
    APMResponse response = ExecuteAPMUrl(sender, Config(), capture.log(), kUrl, R"({"a":1})", "/arh/data");
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.body, "");
    EXPECT_FALSE(ExecuteCustomMetricsUrl(sender, Config(), capture.log(), kUrl, R"({"a":1})", "/arh/data"));
    capture.Flush();
    std::vector<utiltest::LogLine> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].level, "WARNING");
    EXPECT_EQ(lines[0].message, c.warning);
    EXPECT_EQ(lines[1].level, "DEV");
    EXPECT_EQ(lines[1].message, kMaskedDev);
  }
}

TEST(ExecuteTest, UsesTheConfiguredProxy) {
  utiltest::CaptureLog capture;
  FakeSender sender;
  sender.answer = Answer(200, "ok");
  configuration::ExporterConfiguration config = Config();
  config.Proxy = configuration::ParseProxyURL("http://127.0.0.1:3128").value();
  ExecuteAPMUrl(sender, config, capture.log(), kUrl, "{}", "/arh/connect");
  ASSERT_EQ(sender.requests.size(), 1u);
  ASSERT_TRUE(sender.requests[0].Proxy.has_value());
  EXPECT_EQ(sender.requests[0].Proxy->Host(), "127.0.0.1:3128");
}

TEST(MaskLicenseKeyTest, KeepsSixCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"http://h/arh/connect?license.key=abcdefghij", "http://h/arh/connect?license.key=abcdef***"},
      {"http://h/p?instance_id=i&license.key=abc", "http://h/p?instance_id=i&license.key=abc***"},
      {"http://h/p?app.key=&license.key=", "http://h/p?app.key=&license.key=***"},
      {"http://h/p?license.key=abcdefgh&more=secret", "http://h/p?license.key=abcdef***"},
      {"http://h/p?instance_id=license.key", "http://h/p?instance_id=license.key"},
      {"http://h/p", "http://h/p"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskLicenseKeyInUrl(c.in), c.out) << c.in;
  EXPECT_EQ(MaskLicenseKey("abcdefghij"), "abcdef***");
}

}  // namespace
}  // namespace collector
