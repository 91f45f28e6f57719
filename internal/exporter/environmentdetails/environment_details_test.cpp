#include "internal/exporter/environmentdetails/environment_details.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "internal/exporter/environmentdetails/build_target.h"
#include "pkg/utilhttp/test_server.h"

namespace environmentdetails {
namespace {

const std::string kAwsPath = "/latest/meta-data/instance-id";
const std::string kGcpPath = "/computeMetadata/v1/instance/id";
const std::string kAzurePath = "/metadata/instance/compute/vmId?api-version=2017-08-01&format=text";
const std::string kRootPath = "/";
const std::string kBase = "http://metadata.test";

// Answers from a table of path -> response; records every request.
class FakeSender : public utilhttp::Sender {
 public:
  explicit FakeSender(std::map<std::string, utilhttp::Response> answers) : answers_(std::move(answers)) {}

  utilhttp::Response Send(const utilhttp::Request& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    std::string path = request.Api.substr(kBase.size());
    auto it = answers_.find(path);
    if (it != answers_.end()) return it->second;
    utilhttp::Response refused;
    refused.Err = utilerror::Error("connection refused");
    return refused;
  }

  std::vector<utilhttp::Request> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  std::map<std::string, utilhttp::Response> answers_;
  std::mutex mu_;
  std::vector<utilhttp::Request> requests_;
};

utilhttp::Response Ok(std::string body) {
  utilhttp::Response r;
  r.Code = 200;
  r.Body = std::move(body);
  return r;
}

utilhttp::Response NotOk(int code) {
  utilhttp::Response r;
  r.Code = code;
  r.Err = utilerror::Error("response code not OK (" + std::to_string(code) + ")");
  return r;
}

ProbeSettings Settings(std::string base, int seconds = 5) {
  ProbeSettings s;
  s.base_url = std::move(base);
  s.timeout = std::chrono::seconds(seconds);
  return s;
}

TEST(DetectCloudInfoTest, FirstAnswerInPreferenceOrderWins) {
  struct Case {
    std::string name;
    std::map<std::string, utilhttp::Response> answers;
    CloudInfo want;
  };
  const Case cases[] = {
      {"aws and other", {{kAwsPath, Ok("i-0abc")}, {kRootPath, Ok("index")}}, {true, "AWS", "i-0abc"}},
      {"only other", {{kRootPath, Ok("latest\n")}}, {true, "CLOUD", ""}},
      {"nothing answers", {}, {}},
      {"404 is no answer", {{kAwsPath, NotOk(404)}, {kGcpPath, NotOk(404)}}, {}},
      {"gcp before azure",
       {{kGcpPath, Ok("4242")}, {kAzurePath, Ok("vm-1")}, {kRootPath, Ok("")}},
       {true, "GCP", "4242"}},
      {"azure", {{kAwsPath, NotOk(500)}, {kAzurePath, Ok("02aab8a4-74ef")}}, {true, "AZURE", "02aab8a4-74ef"}},
      {"empty body still answers", {{kAwsPath, Ok("")}, {kGcpPath, Ok("id")}}, {true, "AWS", ""}},
      {"id is not trimmed", {{kAwsPath, Ok(" i-1 \n")}}, {true, "AWS", " i-1 \n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSender sender(c.answers);
    EXPECT_EQ(DetectCloudInfo(sender, Settings(kBase)), c.want);
    EXPECT_EQ(sender.Requests().size(), 4u);
  }
}

TEST(DetectCloudInfoTest, ProbesAskEachProviderItsOwnWay) {
  FakeSender sender({});
  DetectCloudInfo(sender, Settings(kBase, 5));
  std::map<std::string, std::map<std::string, std::string>> want = {
      {kBase + kAwsPath, {}},
      {kBase + kGcpPath, {{"Metadata-Flavor", "Google"}}},
      {kBase + kAzurePath, {{"Metadata", "true"}}},
      {kBase + kRootPath, {}},
  };
  std::map<std::string, std::map<std::string, std::string>> got;
  for (const auto& r : sender.Requests()) {
    got[r.Api] = r.Headers;
    EXPECT_EQ(r.Request_type, "GET");
    EXPECT_EQ(r.Time_out, 5);
    EXPECT_FALSE(r.Proxy.has_value());
    EXPECT_FALSE(r.Insecure_skip_verify);
    EXPECT_FALSE(r.Download_response);
    EXPECT_TRUE(r.Body.empty());
  }
  EXPECT_EQ(got, want);
}

// Holds every probe until all four are in flight.
class BarrierSender : public utilhttp::Sender {
 public:
  utilhttp::Response Send(const utilhttp::Request&) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++arrived_;
    cv_.notify_all();
    bool all = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_ == 4; });
    if (!all) all_in_flight_ = false;
    return Ok("id");
  }
  bool AllInFlight() const { return all_in_flight_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool all_in_flight_ = true;
};

TEST(DetectCloudInfoTest, ProbesRunInParallel) {
  BarrierSender sender;
  CloudInfo info = DetectCloudInfo(sender, Settings(kBase));
  EXPECT_TRUE(sender.AllInFlight());
  EXPECT_EQ(info, (CloudInfo{true, "AWS", "id"}));
}

TEST(DetectCloudInfoTest, DisabledProbingSendsNothing) {
  FakeSender sender({{kAwsPath, Ok("i-1")}});
  EXPECT_EQ(DetectCloudInfo(sender, Settings("")), CloudInfo{});
  EXPECT_TRUE(sender.Requests().empty());
}

TEST(MetadataBaseUrlTest, ReadsTheVariable) {
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, "http://169.254.169.254"},
      {"", "http://169.254.169.254"},
      {"none", ""},
      {"http://127.0.0.1:8099", "http://127.0.0.1:8099"},
      {"http://127.0.0.1:8099//", "http://127.0.0.1:8099"},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(MetadataBaseUrl(value), want) << (value ? value : "(unset)");
  }
}

// A loopback metadata service that imitates one provider, including the
// header checks the real services make.
std::string ImitateProvider(const std::string& provider, const utilhttp::ReceivedRequest& r) {
  using utilhttp::HttpAnswer;
  if (r.method != "GET") return HttpAnswer(405, "");
  if (provider == "aws" && r.target == kAwsPath) return HttpAnswer(200, "i-0123456789abcdef0");
  if (provider == "gcp" && r.target == kGcpPath) {
    if (r.Header("Metadata-Flavor") != "Google") return HttpAnswer(403, "missing header");
    return HttpAnswer(200, "7318947493028134", {{"Metadata-Flavor", "Google"}});
  }
  if (provider == "azure" && r.target == kAzurePath) {
    if (r.Header("Metadata") != "true") return HttpAnswer(400, "bad request");
    return HttpAnswer(200, "02aab8a4-74ef-476e-8182-f6d2ba4166a6");
  }
  if (provider != "none" && r.target == kRootPath) return HttpAnswer(200, "metadata\n");
  return HttpAnswer(404, "not found");
}

TEST(DetectCloudInfoTest, AgainstLoopbackMetadataServices) {
  const std::pair<std::string, CloudInfo> cases[] = {
      {"aws", {true, "AWS", "i-0123456789abcdef0"}},
      {"gcp", {true, "GCP", "7318947493028134"}},
      {"azure", {true, "AZURE", "02aab8a4-74ef-476e-8182-f6d2ba4166a6"}},
      {"other", {true, "CLOUD", ""}},
      {"none", {}},
  };
  utilhttp::SystemSender sender;
  for (const auto& [provider, want] : cases) {
    SCOPED_TRACE(provider);
    utilhttp::TestServer server([p = provider](const utilhttp::ReceivedRequest& r) { return ImitateProvider(p, r); });
    EXPECT_EQ(DetectCloudInfo(sender, Settings(server.Url(""))), want);
    EXPECT_EQ(server.Requests().size(), 4u);
  }
}

TEST(DetectCloudInfoTest, SilentServiceIsNotACloud) {
  utilhttp::TestServer silent([](const utilhttp::ReceivedRequest& r) {
    r.WaitForStop();
    return std::string();
  });
  utilhttp::SystemSender sender;
  EXPECT_EQ(DetectCloudInfo(sender, Settings(silent.Url(""), 1)), CloudInfo{});
  silent.Stop();
}

TEST(InitEnvironmentDetailsTest, CombinesHostFactsAndCloud) {
  FakeSender sender({{kRootPath, Ok("")}});
  EnvironmentDetails details = InitEnvironmentDetails(sender, Settings(kBase), "/opt/relay/bin");
  EXPECT_EQ(details.GetInstallPath(), "/opt/relay/bin");
  EXPECT_EQ(details.GetOperatingSystem(), BuildOperatingSystem());
  EXPECT_EQ(details.GetSystemArchitecture(), BuildArchitecture());
  EXPECT_TRUE(details.GetIsCloudInstance());
  EXPECT_EQ(details.GetCloudInstanceType(), "CLOUD");
  EXPECT_EQ(details.GetCloudInstanceId(), "");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(BuildOperatingSystem(), "linux");
  EXPECT_EQ(BuildArchitecture(), "amd64");
#endif
  EXPECT_FALSE(ExecutableDirectory().empty());
}

}  // namespace
}  // namespace environmentdetails
