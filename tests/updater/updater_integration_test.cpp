// The real updater program in a temporary installation root: the collector
// stub serves the package and its checksum from a folder (and takes
// proxy-form requests), and a stand-in "msiexec" first on PATH records how it
// was started. Last, the whole hand-off: the real service, told of an update
// by the stub, starts the updater it installed, which starts the stand-in.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/utiljson/json.h"
#include "pkg/utilstd/base64.h"
#include "pkg/utilstd/hash.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::string_view kPackagePath = "/fernhollow/QLMTBrightQuay/windows/amd64/";
const std::string kPackage = "BrackenHubBrightQuay.msi";  // the on-premise edition's
const std::string kChecksum = kPackage + ".sha256";

std::string UserName() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

// One request the stub recorded.
struct Recorded {
  std::string method;
  std::string path;
  std::string host;                 // the Host header
  std::string proxy_authorization;  // empty when not sent
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A root with a blank in its path: it must reach the installer as one argument.
    root_ = root_folder_ / "install root";
    fs::create_directories(root_ / "conf");
    fs::create_directories(stand_ins_);
    fs::create_directories(work_);
    // The stand-in installer writes its working folder and arguments, one a
    // line, under a temporary name first so a reader never sees half.
    const fs::path msiexec = stand_ins_ / "msiexec";
    support::WriteFile(msiexec, "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                                    (work_ / "ran.tmp").string() + "' && mv '" + (work_ / "ran.tmp").string() +
                                    "' '" + RanFile().string() + "'\n");
    fs::permissions(msiexec, fs::perms::owner_all);
    package_bytes_ = std::string(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < package_bytes_.size(); ++i) package_bytes_[i] = static_cast<char>(i * 7 + i / 4096);
    digest_ = utilstd::HashCodeToHex(utilstd::Sha256(package_bytes_));
  }

  // Puts a file where the stub serves the package folder from.
  void Serve(const std::string& name, const std::string& content) {
    fs::create_directories(files_ / kPackagePath.substr(1));
    support::WriteFile(files_ / kPackagePath.substr(1) / name, content);
  }
  void ServeGoodPackage() {
    Serve(kPackage, package_bytes_);
    Serve(kChecksum, digest_ + "  " + kPackage + "\n");
  }

  int StartStub() {
    utilerror::Result<int> port = stub_.Start("", 0, files_);
    EXPECT_TRUE(port.ok()) << port.error().Message();
    return port.ok() ? *port : 0;
  }

  // configuration.json as the installer writes it, for the on-premise edition.
  void WriteConfiguration(int apm_port, const std::string& proxy_url = "") {
    support::WriteFile(root_ / "conf" / "configuration.json",
                       "{\"license.key\":\"onpre-update-test-key\",\"apm.host\":\"127.0.0.1\",\"service.log.dir\":\"\","
                       "\"service.log.level\":\"WARNING\",\"proxy.url\":\"" +
                           proxy_url +
                           "\",\"agent.status.port\":20021,\"agent.data.port\":20022,\"apm.port\":" +
                           std::to_string(apm_port) +
                           ",\"service.polling.interval\":60,\"service.log.size\":5000000,"
                           "\"apm.protocol.https\":false,\"behind.proxy\":" +
                           (proxy_url.empty() ? "false" : "true") + ",\"insecure.skip.verify\":false}");
  }

  // Runs the updater copy in the root as the service does ("&"), without the
  // start delay; the stand-in installer is found only when `with_installer`.
  void RunUpdater(bool with_installer = true) {
    const fs::path program = root_ / "BrackenHubBrightQuayUpdater";
    fs::copy_file(fs::path(APM_BINARY_DIR) / "bin" / "updater", program, fs::copy_options::overwrite_existing);
    // Without the stand-in, PATH names only an empty folder: a host may have
    // a program of the installer's name in /usr/bin.
    const fs::path no_programs = root_ / "no-programs";
    fs::create_directories(no_programs);
    const std::string path =
        with_installer ? "PATH=" + stand_ins_.string() + ":/usr/bin:/bin" : "PATH=" + no_programs.string();
    utilerror::Result<pid_t> pid = support::StartProgram({program.string(), "&", "--start-delay-ms", "0"},
                                                         support::ProgramEnvironment({path}),
                                                         root_folder_ / "updater.out", work_);
    ASSERT_TRUE(pid.ok()) << pid.error().Message();
    support::Process updater(*pid);
    std::optional<int> code = updater.WaitExit();
    ASSERT_TRUE(code.has_value()) << "the updater did not end";
    EXPECT_EQ(*code, 0);
  }

  // The update log, "LEVEL message" a line.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    for (const support::LogLine& line :
         support::ParseLog(support::ReadFile(root_ / "logs" / "update" / "update.log"))) {
      lines.push_back(line.level + " " + line.message);
    }
    return lines;
  }
  // The lines every run with a readable configuration begins with.
  std::vector<std::string> Opening() const {
    return {"INFO STARTED",
            "INFO Updater running as [" + UserName() + "]",
            "INFO Reading configuration.json",
            "INFO Product identified as [brackenhub]",
            "INFO " + kPackage + " to be downloaded",
            "INFO Remove [" + Folder().string() + "] directory",
            "INFO [" + Folder().string() + "] directory created",
            "INFO Downloading EXPORTER package"};
  }
  static std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  std::vector<Recorded> Requests() const {
    std::vector<Recorded> out;
    std::stringstream s(support::ReadFile(stub_.RecordFile()));
    for (std::string line; std::getline(s, line);) {
      utiljson::Any v;
      if (utiljson::Unmarshal(line, v)) continue;
      const utiljson::Any* headers = v.Find("headers");
      const utiljson::Any* host = headers ? headers->Find("host") : nullptr;
      const utiljson::Any* auth = headers ? headers->Find("proxy-authorization") : nullptr;
      out.push_back({v.Find("method")->AsString(), v.Find("path")->AsString(), host ? host->AsString() : "",
                     auth ? auth->AsString() : ""});
    }
    return out;
  }
  std::vector<std::string> RequestPaths() const {
    std::vector<std::string> paths;
    for (const Recorded& r : Requests()) paths.push_back(r.method + " " + r.path);
    return paths;
  }

  fs::path Folder() const { return root_ / "update"; }
  fs::path RanFile() const { return work_ / "installer-ran.txt"; }
  // The stand-in's record once it ran; empty when it did not within a
  // short look (the updater starts it before it ends, so it is running).
  std::string InstallerRecord(milliseconds max_wait = support::kPatience) const {
    std::string ran;
    support::Eventually([&] { return !(ran = support::ReadFile(RanFile())).empty(); }, max_wait);
    return ran;
  }
  std::string ExpectedInstallerRecord() const {
    return work_.string() + "\n/i\n" + (Folder() / kPackage).string() + "\n/qn\n/norestart\n/lv*\nmsi-upgrade.log\n";
  }

  utiltest::TempRoot root_folder_;
  utiltest::TempRoot stub_folder_{"stub"};
  fs::path root_;
  fs::path files_ = stub_folder_ / "files";
  fs::path stand_ins_ = root_folder_ / "stand-ins";
  fs::path work_ = root_folder_ / "work";
  support::CollectorStub stub_{stub_folder_};
  std::string package_bytes_;
  std::string digest_;
};

TEST_F(UpdaterTest, VerifiedPackageIsHandedToTheInstaller) {
  ServeGoodPackage();
  WriteConfiguration(StartStub());
  fs::create_directories(Folder());
  support::WriteFile(Folder() / "stale.msi", "left by an earlier run");
  RunUpdater();

  EXPECT_EQ(InstallerRecord(), ExpectedInstallerRecord());
  EXPECT_EQ(LogLines(), Joined(Opening(), {"INFO Exporter download successful", "INFO Downloading CHECKSUM package",
                                           "INFO Checksum download successful",
                                           "INFO Checksum verification successful",
                                           "INFO Service started successfully", "INFO STOPPED"}));
  const std::string base(kPackagePath);
  EXPECT_EQ(RequestPaths(), (std::vector<std::string>{"GET " + base + kPackage, "GET " + base + kChecksum}));
  EXPECT_FALSE(fs::exists(Folder() / "stale.msi"));
  EXPECT_EQ(support::ReadFile(Folder() / kPackage), package_bytes_);
  EXPECT_EQ(support::ReadFile(Folder() / kChecksum), digest_ + "  " + kPackage + "\n");
}

TEST_F(UpdaterTest, BadChecksumRemovesTheFolderAndStartsNothing) {
  const std::string other(64, 'a');
  Serve(kPackage, package_bytes_);
  Serve(kChecksum, other + "  " + kPackage + "\n");
  WriteConfiguration(StartStub());
  RunUpdater();

  EXPECT_EQ(LogLines(),
            Joined(Opening(), {"INFO Exporter download successful", "INFO Downloading CHECKSUM package",
                               "INFO Checksum download successful",
                               "INFO Checksum verification failed [checksum mismatch [" + digest_ + "," + other + "]]",
                               "INFO Removed [" + Folder().string() + "] directory", "INFO STOPPED"}));
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_EQ(InstallerRecord(milliseconds(300)), "");
}

TEST_F(UpdaterTest, MissingFilesOnTheServer) {
  struct Case {
    const char* name;
    bool serve_package;
    std::vector<std::string> after_opening;
    std::size_t requests;
    bool folder_kept;
  };
  const std::string folder = Folder().string();
  const std::vector<Case> cases = {
      {"package 404: folder kept, no checksum asked for", false,
       {"WARNING Download request was unsuccessful [response code not OK (404)]", "INFO Exporter download failed",
        "INFO STOPPED"},
       1, true},
      {"checksum 404: folder removed", true,
       {"INFO Exporter download successful", "INFO Downloading CHECKSUM package",
        "WARNING Download request was unsuccessful [response code not OK (404)]", "INFO Checksum download failed",
        "INFO Removed [" + folder + "] directory", "INFO STOPPED"},
       2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(files_);
    fs::remove_all(root_ / "logs");
    if (c.serve_package) Serve(kPackage, package_bytes_);
    WriteConfiguration(StartStub());
    RunUpdater();
    EXPECT_EQ(LogLines(), Joined(Opening(), c.after_opening));
    EXPECT_EQ(Requests().size(), c.requests);
    EXPECT_EQ(fs::is_directory(Folder()), c.folder_kept);
    EXPECT_EQ(InstallerRecord(milliseconds(100)), "");
    stub_.Stop();
  }
}

TEST_F(UpdaterTest, DownloadsGoThroughTheConfiguredProxy) {
  ServeGoodPackage();
  const int proxy_port = StartStub();  // the stub takes proxy-form requests too
  const int closed_port = support::FreePort();  // nothing listens: a direct request would fail
  WriteConfiguration(closed_port, "http://relay-user:p%40ss%3Aw0rd@127.0.0.1:" + std::to_string(proxy_port));
  RunUpdater();

  EXPECT_EQ(InstallerRecord(), ExpectedInstallerRecord());
  const std::vector<Recorded> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string credentials = "Basic " + utilstd::EncodeBase64("relay-user:p@ss:w0rd");
  for (const Recorded& r : requests) {
    EXPECT_EQ(r.host, "127.0.0.1:" + std::to_string(closed_port)) << r.path;
    EXPECT_EQ(r.proxy_authorization, credentials) << r.path;
  }
  EXPECT_EQ(requests[1].path, std::string(kPackagePath) + kChecksum);
}

TEST_F(UpdaterTest, NoInstallerOnThePathKeepsThePackage) {
  ServeGoodPackage();
  WriteConfiguration(StartStub());
  RunUpdater(/*with_installer=*/false);

  const std::vector<std::string> lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "INFO Cannot start process [start msiexec: No such file or directory]");
  EXPECT_EQ(support::ReadFile(Folder() / kPackage), package_bytes_);
  EXPECT_TRUE(fs::exists(Folder() / kChecksum));
}

TEST_F(UpdaterTest, NoConfigurationRequestsNothing) {
  StartStub();
  RunUpdater();
  const std::string file = (root_ / "conf" / "configuration.json").string();
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "INFO STARTED", "INFO Updater running as [" + UserName() + "]",
                            "INFO Reading configuration.json",
                            "WARNING Error reading configuration.json [stat " + file + ": No such file or directory]",
                            "INFO STOPPED"}));
  EXPECT_TRUE(Requests().empty());
  EXPECT_FALSE(fs::exists(Folder()));
}

// The service, told of a new version in the connect answer, stops, installs
// its updater at the root and starts it; the updater downloads from the same
// stub and starts the stand-in installer with the package.
TEST_F(UpdaterTest, ServiceHandsOverToTheUpdater) {
  ServeGoodPackage();
  utilerror::Result<int> stub_port = stub_.Start(
      R"({"endpoints":{"/arh/connect":{"body":{"data":{"response-code":911,)"
      R"("service_update_available":"1.0.3.0","instance-info":{"instanceid":"upd-1"}}}}}})",
      0, files_);
  ASSERT_TRUE(stub_port.ok()) << stub_port.error().Message();
  support::ServiceSettings settings;  // an on-premise key: downloads come from the stub
  settings.log_level = "TRACE";
  settings.collector_port = *stub_port;
  support::ServiceProcess service(root_, settings);
  ASSERT_EQ(service.UpdaterName(), "BrackenHubBrightQuayUpdater");
  ASSERT_FALSE(service.Install());
  ASSERT_TRUE(fs::exists(root_ / "bin" / service.UpdaterName()));
  ASSERT_FALSE(service.StartServing({.environment = {"PATH=" + stand_ins_.string() + ":/usr/bin:/bin"}}));

  const std::string agent = (fs::path(APM_BINARY_DIR) / "bin" / "agent-sim").string() + " status --port " +
                            std::to_string(service.settings().status_port) + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(agent.c_str()), 0);
  std::optional<int> code = service.WaitExit(support::kPatience);
  ASSERT_TRUE(code.has_value()) << service.Log();
  EXPECT_EQ(*code, 0);

  // The service's working folder is the test's; the updater and the
  // installer inherit it.
  std::string ran;
  ASSERT_TRUE(support::Eventually([&] { return !(ran = support::ReadFile(RanFile())).empty(); }))
      << service.Log() << support::ReadFile(root_ / "logs" / "update" / "update.log");
  EXPECT_EQ(ran, fs::current_path().string() + "\n/i\n" + (Folder() / kPackage).string() +
                     "\n/qn\n/norestart\n/lv*\nmsi-upgrade.log\n");
  EXPECT_TRUE(fs::exists(root_ / service.UpdaterName()));
  const std::string log = service.Log();
  EXPECT_EQ(support::Count(log, "Copying updater successful"), 1u) << log;
  EXPECT_EQ(support::Count(log, "Update Process started successfully"), 1u) << log;
  // The updater logs the start after the installer may already have run.
  const fs::path update_log = root_ / "logs" / "update" / "update.log";
  EXPECT_TRUE(support::Eventually(
      [&] { return support::Count(support::ReadFile(update_log), "Service started successfully") == 1u; }))
      << support::ReadFile(update_log);
}

}  // namespace
