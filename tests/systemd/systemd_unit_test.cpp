// The systemd units: accepted by systemd-analyze without a word, and set up
// so that the service comes back after it ended for an update, late enough
// for the updater to finish (the service's start removes its folder).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "cmd/updater/download.h"
#include "cmd/updater/run.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kEditions = {"QLMTBrightQuay", "BrackenHubBrightQuay"};

fs::path UnitFile(const std::string& edition) {
  return fs::path(APM_SOURCE_DIR) / "packaging" / "systemd" / (edition + ".service");
}

// The [Service] settings of a unit, last value of a key.
std::map<std::string, std::string> ServiceSettings(const std::string& text) {
  std::map<std::string, std::string> settings;
  std::istringstream in(text);
  bool in_service = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) in_service = line == "[Service]";
    const std::size_t eq = line.find('=');
    if (in_service && !line.starts_with("#") && eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

// Runs a command; its exit status and what it printed.
std::pair<int, std::string> RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(SystemdUnitTest, SystemdAnalyzeFindsNothingToSay) {
  if (RunCommand("command -v systemd-analyze").first != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  utiltest::TempRoot dir;
  const fs::path program = fs::weakly_canonical(fs::absolute(fs::path(APM_BINARY_DIR) / "bin" / "service"));
  for (const std::string& edition : kEditions) {
    SCOPED_TRACE(edition);
    // The unit as installed, its program path pointing at the built program.
    std::string text = support::ReadFile(UnitFile(edition));
    const std::string installed = "/opt/" + edition + "/bin";
    for (std::size_t at = text.find(installed); at != std::string::npos; at = text.find(installed, at)) {
      text.replace(at, installed.size(), program.parent_path().string());
    }
    const fs::path copy = dir / (edition + ".service");
    support::WriteFile(copy, text);
    auto [status, output] = RunCommand("systemd-analyze verify '" + copy.string() + "'");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");
  }
}

TEST(SystemdUnitTest, ServiceComesBackAfterTheUpdaterHadItsTime) {
  using std::chrono::seconds;
  // The updater's longest run: its start delay and two downloads at their limit.
  const auto updater_longest = std::chrono::duration_cast<seconds>(updater::kStartDelay) +
                               2 * seconds(updater::kDownloadTimeoutSeconds);
  for (const std::string& edition : kEditions) {
    SCOPED_TRACE(edition);
    std::map<std::string, std::string> settings = ServiceSettings(support::ReadFile(UnitFile(edition)));
    EXPECT_EQ(settings["Restart"], "always");
    EXPECT_EQ(settings["KillMode"], "process");  // the updater outlives the service's stop
    EXPECT_EQ(settings["ExecStart"], "/opt/" + edition + "/bin/service");
    const seconds restart_delay(std::stoll(settings["RestartSec"]));
    EXPECT_GT(restart_delay, updater_longest) << settings["RestartSec"];
  }
}

}  // namespace
