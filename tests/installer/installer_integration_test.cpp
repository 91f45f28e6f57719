// Runs the installer program in a temporary installation root (<root>/bin
// holds its copy) with exactly the environment each case gives, and checks
// its exit status, conf/configuration.json byte for byte, the install log and
// the folders it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

// The file the cloud edition's default profile gives with an empty key.
constexpr const char* kCloudDefaults =
    "{\"license.key\":\"\",\"service.log.dir\":\"\",\"service.log.level\":\"WARNING\",\"proxy.url\":\"\","
    "\"agent.status.port\":20021,\"agent.data.port\":20022,\"service.polling.interval\":60,"
    "\"service.log.size\":5000000,\"apm.protocol.https\":true,\"behind.proxy\":false,"
    "\"insecure.skip.verify\":false}";

// An on-premise installation's file, written before a run.
constexpr const char* kOnPremiseFile =
    "{\"LICENSE.KEY\":\"onpre-0123456789\",\"apm.host\":\"collector.local\",\"service.log.dir\":\"/var/x\","
    "\"service.log.level\":\"DEBUG\",\"proxy.url\":\"http://127.0.0.1:3128\",\"agent.status.port\":21000,"
    "\"agent.data.port\":21001,\"agent.bind.address\":\"0.0.0.0\",\"apm.port\":8443,"
    "\"service.polling.interval\":30,\"service.log.size\":1000,\"apm.protocol.https\":false,"
    "\"behind.proxy\":true,\"insecure.skip.verify\":true}";

// The cloud default file with some members replaced: {{from, to}, ...}.
std::string CloudDefaultsWith(const std::vector<std::pair<std::string, std::string>>& replacements) {
  std::string text = kCloudDefaults;
  for (const auto& [from, to] : replacements) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "not in the default file: " << from;
      continue;
    }
    text.replace(at, from.size(), to);
  }
  return text;
}

struct Case {
  std::string name = {};
  std::vector<std::string> arguments = {};    // after the program's name
  std::vector<std::string> environment = {};  // "NAME=value", added to the clean environment
  std::string existing = {};                  // conf/configuration.json before the run; empty: none
  std::optional<std::string> written = {};    // the file after the run; empty: no file
  // "[LEVEL]\tmessage" lines that must appear in this order; <root> stands for
  // the installation root, a trailing * for any rest of the line.
  std::vector<std::string> lines = {};
  std::vector<std::string> absent = {};  // texts no line may contain
  bool whole_log = false;           // `lines` are every line between STARTED and STOPPED
  std::vector<std::string> before = {};  // files under the root made before the run, each holding kEarlier
  std::vector<std::string> kept = {};    // files of `before` still there after the run, their start unchanged
  std::vector<std::string> gone = {};    // paths under the root no longer there after the run
};

// What the files made before a run hold: one line, as an earlier log has.
constexpr const char* kEarlier = "earlier run\n";

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Writes a file, making its folder first.
void Put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  support::WriteFile(path, text);
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"DefaultProfileOfAFirstInstall",
       {"install"},
       {},
       "",
       kCloudDefaults,
       {"[INFO]\tinstall started", "[INFO]\tUpdating service configuration from file",
        "[WARNING]\tCannot read service configuration file [stat <root>/conf/configuration.json: No such file or "
        "directory]",
        "[INFO]\tUpdating service configuration from ENV", "[INFO]\tUpdated service configuration from ENV",
        "[INFO]\tUpdating service configuration from CLI", "[INFO]\tUpdated service configuration from CLI",
        "[INFO]\tApplying default configuration profile", "[INFO]\tApplied default configuration profile",
        "[INFO]\tCreating service configuration file", "[INFO]\tCreated service configuration file"},
       {},
       true},
      {"KeyAndStatusPortFromTheCommandLine",
       {"install", "-lk", "eu-abcdefghij", "-asp", "21000"},
       {},
       "",
       CloudDefaultsWith({{"\"license.key\":\"\"", "\"license.key\":\"eu-abcdefghij\""},
                          {"\"agent.status.port\":20021", "\"agent.status.port\":21000"}}),
       {"[INFO]\tLicense key : eu-abc***", "[INFO]\tAgent status port : 21000"},
       {"eu-abcdefghij"}},
      {"OnPremiseKeyGivesTheOnPremiseProfile",
       {"install", "-license.key", "OnPre-0123456789"},
       {},
       "",
       CloudDefaultsWith({{"\"license.key\":\"\"", "\"license.key\":\"OnPre-0123456789\""},
                          {"\"insecure.skip.verify\":false", "\"insecure.skip.verify\":true"}}),
       {"[INFO]\tLicense key : OnPre-***"},
       {"0123456789"}},
      {"OptionWithoutValueSetsNothing",
       {"configure", "-asp"},
       {},
       "",
       kCloudDefaults,
       {"[INFO]\tconfigure started", "[INFO]\tUpdating service configuration from CLI",
        "[INFO]\tUpdated service configuration from CLI"},
       {"Agent status port", "not valid"}},
      {"OptionFollowedByAnOptionSetsNothing",
       {"configure", "-asp", "-adp", "20030"},
       {},
       "",
       CloudDefaultsWith({{"\"agent.data.port\":20022", "\"agent.data.port\":20030"}}),
       {"[INFO]\tAgent data port : 20030"},
       {"Agent status port"}},
      {"CapitalOptionIsNotRecognised",
       {"configure", "-ASP", "21000"},
       {},
       "",
       kCloudDefaults,
       {"[INFO]\tUpdating service configuration from CLI", "[INFO]\tUpdated service configuration from CLI"},
       {"ASP", "21000", "Provided configuration key"}},
      {"CommandLineOverridesTheEnvironment",
       {"configure", "-adp", "20040"},
       {"AGENT_DATA_PORT=20030"},
       "",
       CloudDefaultsWith({{"\"agent.data.port\":20022", "\"agent.data.port\":20040"}}),
       {"[INFO]\tUpdating service configuration from ENV", "[INFO]\tAgent data port : 20030",
        "[INFO]\tUpdating service configuration from CLI", "[INFO]\tAgent data port : 20040"}},
      {"BooleanOfNoKnownSpellingIsFalse",
       {"configure", "-pu", "http://127.0.0.1:3128"},
       {"BEHIND_PROXY=yes"},
       "",
       CloudDefaultsWith({{"\"proxy.url\":\"\"", "\"proxy.url\":\"http://127.0.0.1:3128\""}}),
       {"[INFO]\tProxy enabled : Provided value [yes] is not valid [parsing \"yes\": invalid syntax]"},
       {"Proxy enabled : false"}},
      {"PortWithALetterIsRecordedAsZeroAndLeftOut",
       {"configure", "-apm.port", "84a3"},
       {},
       "{\"license.key\":\"k\",\"apm.port\":8443}",
       CloudDefaultsWith({{"\"license.key\":\"\"", "\"license.key\":\"k\""}}),
       {"[INFO]\tUpdated service configuration from file",
        "[INFO]\tServer port : Provided value [84a3] is not valid [parsing \"84a3\": invalid syntax]"}},
      {"KeyOnlyInTheFileGivesTheCloudProfile",
       {"configure"},
       {},
       kOnPremiseFile,
       CloudDefaultsWith({{"\"license.key\":\"\"", "\"license.key\":\"onpre-0123456789\""},
                          {"\"agent.data.port\":20022,", "\"agent.data.port\":20022,\"apm.port\":8443,"}}),
       {"[INFO]\tUpdated service configuration from file"},
       {"Cannot"}},
      {"ExistingPortReturnsToItsDefault",
       {"configure"},
       {},
       "{\"license.key\":\"\",\"agent.status.port\":21000}",
       kCloudDefaults,
       {"[INFO]\tUpdated service configuration from file"},
       {"Agent status port"}},
      {"BindAddressIsKeptWhenPassed",
       {"configure", "-aba", "0.0.0.0"},
       {},
       kOnPremiseFile,
       CloudDefaultsWith({{"\"license.key\":\"\"", "\"license.key\":\"onpre-0123456789\""},
                          {"\"agent.data.port\":20022,",
                           "\"agent.data.port\":20022,\"agent.bind.address\":\"0.0.0.0\",\"apm.port\":8443,"}}),
       {"[INFO]\tAgent bind address : 0.0.0.0"}},
      {"EveryVariableAndTheLastAccountKeyVariable",
       {"configure"},
       {"QLMT_LICENSE_KEY=onpre-first", "BRACKENHUB_LICENSE_KEY=onpre-second", "APM_HOST=collector.local",
        "APM_PORT=+8443", "APM_PROTOCOL_HTTPS=F", "PROXY_URL=http://user:s3cr&t@127.0.0.1:3128", "BEHIND_PROXY=T",
        "AGENT_STATUS_PORT=21000", "AGENT_DATA_PORT=21001", "AGENT_BIND_ADDRESS=::", "SERVICE_POLLING_INTERVAL=30",
        "SERVICE_LOG_DIR=/var/log/relay", "SERVICE_LOG_LEVEL=INFO", "SERVICE_LOG_SIZE=1000",
        "INSECURE_SKIP_VERIFY=0"},
       "",
       "{\"license.key\":\"onpre-second\",\"apm.host\":\"collector.local\",\"service.log.dir\":\"/var/log/relay\","
       "\"service.log.level\":\"INFO\",\"proxy.url\":\"http://user:s3cr\\u0026t@127.0.0.1:3128\","
       "\"agent.status.port\":21000,\"agent.data.port\":21001,\"agent.bind.address\":\"::\",\"apm.port\":8443,"
       "\"service.polling.interval\":30,\"service.log.size\":1000,\"apm.protocol.https\":false,"
       "\"behind.proxy\":true,\"insecure.skip.verify\":false}",
       {"[INFO]\tLicense key : onpre-***", "[INFO]\tLicense key : onpre-***", "[INFO]\tServer host : collector.local",
        "[INFO]\tServer port : 8443", "[INFO]\tServer protocol HTTPS : false",
        "[INFO]\tProxy url : http://user:***@127.0.0.1:3128", "[INFO]\tProxy enabled : true",
        "[INFO]\tAgent status port : 21000", "[INFO]\tAgent data port : 21001", "[INFO]\tAgent bind address : ::",
        "[INFO]\tService polling interval : 30", "[INFO]\tService log directory : /var/log/relay",
        "[INFO]\tService log level : INFO", "[INFO]\tService log size : 1000", "[INFO]\tInsecure skip verify : false"},
       {"s3cr", "first", "second"}},
      {"UnreadableFileIsReportedAndReplaced",
       {"install"},
       {},
       "{\"license.key\":",
       kCloudDefaults,
       {"[WARNING]\tCannot read service configuration file [*", "[INFO]\tCreated service configuration file"}},
      {"FileWithABadProxyStillLendsItsKeyAndPort",
       {"configure"},
       {},
       "{\"license.key\":\"k\",\"apm.port\":8443,\"behind.proxy\":true,\"proxy.url\":\"http://[::1\"}",
       CloudDefaultsWith({{"\"license.key\":\"\"", "\"license.key\":\"k\""},
                          {"\"agent.data.port\":20022,", "\"agent.data.port\":20022,\"apm.port\":8443,"}}),
       {"[WARNING]\tCannot read service configuration file [*"}},
      {"NoOperation", {}, {}, "", std::nullopt, {}, {}, true},
      {"CapitalInstallIsNotSupported",
       {"Install", "-asp", "21000"},
       {},
       "",
       std::nullopt,
       {"[INFO]\tOperation [Install] not supported"},
       {},
       true},
      {"UninstallWithoutFolders",
       {"uninstall"},
       {},
       "",
       std::nullopt,
       {"[INFO]\tuninstall started", "[INFO]\tRemoving created folders", "[INFO]\tRemoved <root>/conf successfully",
        "[INFO]\tRemoved <root>/update successfully"},
       {},
       true},
      {"UninstallRemovesConfAndUpdateKeepsLogs",
       {"uninstall", "-asp", "1"},
       {},
       "",
       std::nullopt,
       {"[INFO]\tuninstall started", "[INFO]\tRemoving created folders", "[INFO]\tRemoved <root>/conf successfully",
        "[INFO]\tRemoved <root>/update successfully"},
       {"Agent status port"},
       true,
       {"conf/configuration.json", "conf/web-app-host-80.json", "update/package.msi", "logs/service/service.log",
        "logs/install/install.log"},
       {"logs/service/service.log", "logs/install/install.log"},
       {"conf", "update"}},
      // The running installer's own file goes with its folder.
      {"RemoveBundledFromInsideBin",
       {"remove_bundled", "uninstall"},
       {},
       "{}",
       "{}",
       {"[INFO]\tRemoving bundled folders", "[INFO]\tRemoved <root>/bin successfully"},
       {"started"},
       true,
       {"bin/service", "update/package.msi"},
       {"update/package.msi"},
       {"bin"}},
  };
  return cases;
}

class InstallerProgramTest : public ::testing::TestWithParam<Case> {
 protected:
  // A developer's own settings must not reach the program.
  void SetUp() override {
    ::setenv("PROXY_URL", "http://developer:secret@127.0.0.1:9", 1);
    ::setenv("APM_HOST", "developer.host", 1);
    ::setenv("AGENT_STATUS_PORT", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("PROXY_URL");
    ::unsetenv("APM_HOST");
    ::unsetenv("AGENT_STATUS_PORT");
  }

  fs::path ConfigFile() const { return root_ / "conf" / "configuration.json"; }
  fs::path LogFile() const { return root_ / "logs" / "install" / "install.log"; }

  // Installs the program and runs it to its end; its exit status.
  std::optional<int> RunInstaller(const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& environment = {}) {
    if (utilerror::Error err = support::CopyProgram("installer", root_ / "bin")) {
      ADD_FAILURE() << err.Message();
      return std::nullopt;
    }
    std::vector<std::string> args = {(root_ / "bin" / "installer").string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    utilerror::Result<pid_t> pid =
        support::StartProgram(args, support::ProgramEnvironment(environment), root_ / "installer.out");
    if (!pid.ok()) {
      ADD_FAILURE() << pid.error().Message();
      return std::nullopt;
    }
    return support::Process(*pid).WaitExit();
  }

  // The log's lines as "[LEVEL]\tmessage".
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    for (const support::LogLine& line : support::ParseLog(support::ReadFile(LogFile()))) {
      lines.push_back(line.WithoutTime());
    }
    return lines;
  }

  std::string WithRoot(std::string text) const {
    for (std::size_t at = text.find("<root>"); at != std::string::npos; at = text.find("<root>", at)) {
      text.replace(at, 6, root_.string());
    }
    return text;
  }

  // Checks the lines of the last run against a case.
  void ExpectLog(const Case& c) const {
    std::vector<std::string> lines = LogLines();
    auto last_start = std::find(lines.rbegin(), lines.rend(), "[INFO]\tSTARTED");
    if (last_start != lines.rend()) lines.erase(lines.begin(), std::prev(last_start.base()));
    ASSERT_GE(lines.size(), 2u) << support::ReadFile(LogFile());
    EXPECT_EQ(lines.front(), "[INFO]\tSTARTED");
    EXPECT_EQ(lines.back(), "[INFO]\tSTOPPED");
    auto matches = [&](const std::string& line, const std::string& expected) {
      std::string want = WithRoot(expected);
      if (want.ends_with('*')) return line.starts_with(want.substr(0, want.size() - 1));
      return line == want;
    };
    if (c.whole_log) {
      ASSERT_EQ(lines.size(), c.lines.size() + 2) << support::ReadFile(LogFile());
      for (std::size_t i = 0; i < c.lines.size(); ++i) {
        EXPECT_TRUE(matches(lines[i + 1], c.lines[i])) << lines[i + 1] << "\nexpected: " << c.lines[i];
      }
    }
    std::size_t at = 0;
    for (const std::string& expected : c.lines) {
      while (at < lines.size() && !matches(lines[at], expected)) ++at;
      EXPECT_LT(at, lines.size()) << "missing, or out of order: " << expected << "\nlog:\n"
                                  << support::ReadFile(LogFile());
      ++at;
    }
    for (const std::string& text : c.absent) {
      for (const std::string& line : lines) EXPECT_EQ(line.find(text), std::string::npos) << line;
    }
  }

  utiltest::TempRoot root_;
};

TEST_P(InstallerProgramTest, Run) {
  const Case& c = GetParam();
  for (const std::string& file : c.before) Put(root_ / file, kEarlier);
  if (!c.existing.empty()) Put(ConfigFile(), c.existing);
  EXPECT_EQ(RunInstaller(c.arguments, c.environment), 0);
  if (c.written) {
    EXPECT_EQ(support::ReadFile(ConfigFile()), *c.written);
  } else {
    EXPECT_FALSE(fs::exists(ConfigFile()));
  }
  ExpectLog(c);
  for (const std::string& file : c.kept) {
    EXPECT_TRUE(support::ReadFile(root_ / file).starts_with(kEarlier)) << file;
  }
  for (const std::string& path : c.gone) EXPECT_FALSE(fs::exists(root_ / path)) << path;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, InstallerProgramTest, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
