#include "cmd/updater/download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/updater/domains.h"
#include "pkg/utilstd/hash.h"
#include "pkg/utiltest/capture_log.h"
#include "pkg/utiltest/temp_root.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

// Records every request and answers with `answer`.
class FakeSender : public utilhttp::Sender {
 public:
  utilhttp::Response Send(const utilhttp::Request& request) override {
    requests.push_back(request);
    return answer;
  }
  std::vector<utilhttp::Request> requests;
  utilhttp::Response answer;
};

class DownloadTest : public ::testing::Test {
 protected:
  // A context whose configuration holds `key` and the on-premise settings,
  // with the names identified as start-up does.
  UpdaterContext& Context(std::string key, std::string host = "", int64_t port = 0, bool https = true) {
    ctx_ = std::make_unique<UpdaterContext>("/opt/relay", capture_.log(), sender_);
    ctx_->exporterconfiguration.License_key = std::move(key);
    ctx_->exporterconfiguration.Server_host = std::move(host);
    ctx_->exporterconfiguration.Server_port = port;
    ctx_->exporterconfiguration.Server_protocol_https = https;
    SetProductInfo(*ctx_);
    return *ctx_;
  }

  utiltest::CaptureLog capture_;
  FakeSender sender_;
  std::unique_ptr<UpdaterContext> ctx_;
};

TEST_F(DownloadTest, EditionNamesFromTheAccountKey) {
  struct Case {
    std::string key, product_info, download_package_name;
  };
  const std::vector<Case> cases = {
      {"abc123", "quillmet", "QLMTBrightQuay.msi"},
      {"eu_abc123", "quillmet", "QLMTBrightQuay.msi"},
      // The service's on-premise prefix, in any letter case.
      {"onpre-abc", "brackenhub", "BrackenHubBrightQuay.msi"},
      {"ONPRE-abc", "brackenhub", "BrackenHubBrightQuay.msi"},
      {"", "", ""},  // nothing read: the names stay empty
  };
  for (const Case& c : cases) {
    const int lines_before = capture_.Count("INFO", "Product identified as [" + c.product_info + "]");
    UpdaterContext& ctx = Context(c.key);
    EXPECT_EQ(ctx.PRODUCT_INFO, c.product_info) << c.key;
    EXPECT_EQ(ctx.DOWNLOAD_PACKAGE_NAME, c.download_package_name) << c.key;
    EXPECT_EQ(capture_.Count("INFO", "Product identified as [" + c.product_info + "]") - lines_before,
              c.key.empty() ? 0 : 1)
        << c.key;
  }
}

TEST_F(DownloadTest, PackageUrlsOfBothEditions) {
  const std::string path = "fernhollow/QLMTBrightQuay/windows/amd64/";
  struct Case {
    const char* name;
    std::string key, host;
    int64_t port;
    bool https;
    std::string package_url;
  };
  const std::vector<Case> cases = {
      {"cloud, default server", "abc", "", 0, true,
       std::string(kDefaultDownloadServer) + path + "QLMTBrightQuay.msi"},
      {"cloud, EU key", "EU_abc", "", 0, true, std::string(kDownloadServers[0].base_url) + path + "QLMTBrightQuay.msi"},
      {"cloud, ab_ key over http", "ab_abc", "", 0, true,
       std::string(kDownloadServers[6].base_url) + path + "QLMTBrightQuay.msi"},
      // The edition decides, not whether apm.host is set.
      {"cloud with apm.host set", "abc", "apm.corp.local", 8443, true,
       std::string(kDefaultDownloadServer) + path + "QLMTBrightQuay.msi"},
      {"on-premise bare host, https, 8443", "onpre-abc", "apm.corp.local", 8443, true,
       "https://apm.corp.local:8443/" + path + "BrackenHubBrightQuay.msi"},
      {"on-premise host with scheme", "onpre-abc", "http://apm.corp.local", 0, true,
       "http://apm.corp.local/" + path + "BrackenHubBrightQuay.msi"},
      {"on-premise host with its own port", "onpre-abc", "https://apm.corp.local:9443", 8443, false,
       "https://apm.corp.local:9443/" + path + "BrackenHubBrightQuay.msi"},
      {"on-premise host ending in a slash", "onpre-abc", "http://apm.corp.local/", 0, false,
       "http://apm.corp.local/" + path + "BrackenHubBrightQuay.msi"},
      // No usable server (StartDownload refuses it) rather than the cloud's.
      {"on-premise without apm.host", "onpre-abc", "", 0, true, "https://" + path + "BrackenHubBrightQuay.msi"},
  };
  for (const Case& c : cases) {
    UpdaterContext& ctx = Context(c.key, c.host, c.port, c.https);
    EXPECT_EQ(GetDownloadUrl(ctx, ctx.DOWNLOAD_PACKAGE_NAME), c.package_url) << c.name;
    EXPECT_EQ(GetDownloadUrl(ctx, ctx.DOWNLOAD_PACKAGE_NAME + ".sha256"), c.package_url + ".sha256") << c.name;
    EXPECT_EQ(capture_.Count("INFO", "server.host configuration is not valid"), 0) << c.name;
  }
}

TEST_F(DownloadTest, UnparsableHostIsLoggedAtInfoAndUsedAsWritten) {
  UpdaterContext& ctx = Context("onpre-abc", "apm.corp.local:notaport", 8443, true);
  EXPECT_EQ(GetStaticServerHost(ctx), "https://apm.corp.local:notaport");
  EXPECT_EQ(capture_.Count("INFO", "server.host configuration is not valid [parse \"https://apm.corp.local:notaport\""), 1);
  EXPECT_EQ(capture_.Count("WARNING", ""), 0);
}

TEST_F(DownloadTest, DownloadIsOneStreamedGetWithTheConfiguredConnection) {
  UpdaterContext& ctx = Context("onpre-abc", "127.0.0.1", 8080, false);
  ctx.exporterconfiguration.Insecure_skip_verify = true;
  ctx.exporterconfiguration.Proxy = configuration::ParseProxyURL("http://u:p%40ss@127.0.0.1:3128").value();
  ASSERT_TRUE(StartDownload(ctx, "BrackenHubBrightQuay.msi", "/opt/relay/update/BrackenHubBrightQuay.msi",
                            kExporterPackage));
  ASSERT_EQ(sender_.requests.size(), 1u);
  const utilhttp::Request& r = sender_.requests[0];
  EXPECT_EQ(r.Request_type, "GET");
  EXPECT_EQ(r.Time_out, kDownloadTimeoutSeconds);
  EXPECT_EQ(r.Api, "http://127.0.0.1:8080/fernhollow/QLMTBrightQuay/windows/amd64/BrackenHubBrightQuay.msi");
  EXPECT_TRUE(r.Download_response);
  EXPECT_EQ(r.Download_location, "/opt/relay/update/BrackenHubBrightQuay.msi");
  EXPECT_TRUE(r.Body.empty());
  EXPECT_TRUE(r.Content_type.empty());
  EXPECT_TRUE(r.Headers.empty());
  EXPECT_TRUE(r.Insecure_skip_verify);
  ASSERT_TRUE(r.Proxy.has_value());
  EXPECT_EQ(r.Proxy->Host(), "127.0.0.1:3128");
  EXPECT_EQ(r.Proxy->Password(), "p@ss");
  EXPECT_EQ(capture_.Count("INFO", "Downloading EXPORTER package"), 1);
  EXPECT_EQ(capture_.Count("WARNING", ""), 0);
}

TEST_F(DownloadTest, OnPremiseWithoutHostRequestsNothing) {
  // The URL would name the product folder as a host: never looked up.
  UpdaterContext& ctx = Context("onpre-abc", "", 8443, true);
  EXPECT_FALSE(StartDownload(ctx, ctx.DOWNLOAD_PACKAGE_NAME, "/tmp/p.msi", kExporterPackage));
  EXPECT_TRUE(sender_.requests.empty());
  EXPECT_EQ(capture_.Count("WARNING", "Download request was unsuccessful [no download server: apm.host is empty]"), 1);
}

TEST_F(DownloadTest, FailedDownloadsAreLoggedAndNotRetried) {
  UpdaterContext& ctx = Context("abc");
  sender_.answer.Code = 404;
  sender_.answer.Err = utilerror::Error("response code not OK (404)");
  EXPECT_FALSE(DownloadPackage(ctx, "https://download.example/x.msi", "/tmp/x.msi"));
  EXPECT_EQ(sender_.requests.size(), 1u);
  EXPECT_EQ(capture_.Count("WARNING", "Download request was unsuccessful [response code not OK (404)]"), 1);
  EXPECT_EQ(capture_.Count("DEV", "Post request to [https://download.example/x.msi]"), 1);

  // A configured proxy the HTTP layer cannot take: nothing is sent at all.
  configuration::ProxyURL unusable;
  unusable.url = "http://[::1";
  ctx.exporterconfiguration.Proxy = unusable;
  EXPECT_FALSE(DownloadPackage(ctx, "https://download.example/x.msi", "/tmp/x.msi"));
  EXPECT_EQ(sender_.requests.size(), 1u);
  EXPECT_EQ(capture_.Count("WARNING", "Download request was unsuccessful [parse \"http://[::1\""), 1);
}

class VerifyChecksumTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    utiltest::WriteFile(root_ / name, content);
    return (root_ / name).string();
  }
  utiltest::TempRoot root_;
};

TEST_F(VerifyChecksumTest, ChecksumFileForms) {
  const std::string package_bytes(300000, 'p');
  const std::string package = Write("QLMTBrightQuay.msi", package_bytes);
  const std::string digest = utilstd::HashCodeToHex(utilstd::Sha256(package_bytes));
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string checksum_file;
    std::string error;  // empty: verifies
  };
  const std::vector<Case> cases = {
      {"digest, two blanks, name", digest + "  QLMTBrightQuay.msi\n", ""},
      {"digest, tab, name", digest + "\tQLMTBrightQuay.msi", ""},
      {"digest only", digest, ""},
      {"digest and line feed", digest + "\n", ""},
      {"leading blanks", "  \n" + digest + " x", ""},
      {"anything after two words", digest + " QLMTBrightQuay.msi trailing words\n" + std::string(10000, 'z'), ""},
      {"other file name is not looked at", digest + " other.msi", ""},
      {"upper case", upper + "  QLMTBrightQuay.msi\n", "checksum mismatch [" + digest + "," + upper + "]"},
      {"empty", "", "checksum mismatch [" + digest + ",]"},
      {"blanks only", " \n\t ", "checksum mismatch [" + digest + ",]"},
      {"other digest", std::string(64, '0') + " x",
       "checksum mismatch [" + digest + "," + std::string(64, '0') + "]"},
      {"digest glued to the name", digest + "*QLMTBrightQuay.msi",
       "checksum mismatch [" + digest + "," + digest + "*QLMTBrightQuay.msi]"},
  };
  for (const Case& c : cases) {
    const std::string checksum = Write("QLMTBrightQuay.msi.sha256", c.checksum_file);
    utilerror::Error err = VerifyChecksum(package, checksum);
    EXPECT_EQ(err.Message(), c.error) << c.name;
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty()) << c.name;
  }
}

TEST_F(VerifyChecksumTest, TruncatedPackageFailsWithBothDigests) {
  const std::string whole(1 << 20, 'w');
  const std::string checksum = Write("p.msi.sha256", utilstd::HashCodeToHex(utilstd::Sha256(whole)) + "  p.msi\n");
  const std::string package = Write("p.msi", whole.substr(0, whole.size() / 2));
  utilerror::Error err = VerifyChecksum(package, checksum);
  EXPECT_EQ(err.Message(), "checksum mismatch [" + utilstd::HashCodeToHex(utilstd::Sha256(whole.substr(0, whole.size() / 2))) +
                               "," + utilstd::HashCodeToHex(utilstd::Sha256(whole)) + "]");
}

TEST_F(VerifyChecksumTest, MissingFilesAreErrors) {
  const std::string package = Write("p.msi", "content");
  const std::string checksum = Write("p.msi.sha256", utilstd::HashCodeToHex(utilstd::Sha256("content")));
  const std::string absent = (root_ / "absent").string();
  EXPECT_EQ(VerifyChecksum(absent, checksum).Message(), "open " + absent + ": No such file or directory");
  EXPECT_EQ(VerifyChecksum(package, absent).Message(), "open " + absent + ": No such file or directory");
  EXPECT_FALSE(VerifyChecksum(package, checksum));
}

}  // namespace
}  // namespace updater
