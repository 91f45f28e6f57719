#include "cmd/updater/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/utiltest/temp_root.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(StartDelayTest, OnlyTheTestOptionIsRead) {
  struct Case {
    std::vector<std::string> args;
    milliseconds delay;
  };
  const std::vector<Case> cases = {
      {{}, kStartDelay},
      {{"&"}, kStartDelay},
      {{"--start-delay-ms", "0"}, milliseconds(0)},
      {{"&", "--start-delay-ms=25"}, milliseconds(25)},
      {{"--start-delay-ms", "5", "--start-delay-ms", "7"}, milliseconds(7)},
      {{"--start-delay-ms"}, kStartDelay},
      {{"--start-delay-ms", "-3"}, kStartDelay},
      {{"--start-delay-ms", "1s"}, kStartDelay},
      {{"--start-delay-ms=", "9"}, kStartDelay},
      {{"--unknown", "--help", "-h"}, kStartDelay},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += "'" + a + "' ";
    EXPECT_EQ(StartDelayFromArguments(c.args).count(), c.delay.count()) << joined;
  }
}

// Answers every download with a fixed outcome; records the requests.
class FakeSender : public utilhttp::Sender {
 public:
  utilhttp::Response Send(const utilhttp::Request& request) override {
    requests.push_back(request);
    return answer;
  }
  std::vector<utilhttp::Request> requests;
  utilhttp::Response answer;
};

// The run's log lines without time stamps, "LEVEL message" each.
std::vector<std::string> LogLines(const fs::path& root) {
  std::vector<std::string> lines;
  std::string text = utiltest::ReadFile(root / "logs" / "update" / "update.log");
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);  // "[LEVEL]\t[time]\tmessage"
    const std::size_t level_end = line.find("]\t");
    const std::size_t time_end = line.find("]\t", level_end + 2);
    lines.push_back(line.substr(1, level_end - 1) + " " + line.substr(time_end + 2));
  }
  return lines;
}

// A proxy URL that does not parse fails the configuration read: nothing is
// requested (never directly instead) and no installer starts.
TEST(RunTest, ProxyUrlThatDoesNotParseIsAReadError) {
  utiltest::TempRoot root;
  fs::create_directories(root / "conf");
  utiltest::WriteFile(root / "conf" / "configuration.json",
                      R"({"license.key":"onpre-key","apm.host":"127.0.0.1","apm.port":9,)"
                      R"("behind.proxy":true,"proxy.url":"http://[::1"})");
  FakeSender sender;
  int starts = 0;
  updater::Run({.executable_path = (root / "BrackenHubBrightQuayUpdater").string(),
       .sender = sender,
       .start_process = [&](const std::string&, const std::vector<std::string>&) -> utilerror::Result<int> {
         ++starts;
         return 1;
       },
       .start_delay = milliseconds(0)});
  EXPECT_TRUE(sender.requests.empty());
  EXPECT_EQ(starts, 0);
  const std::vector<std::string> lines = LogLines(root);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.starts_with("WARNING Error reading configuration.json [parse \"http://[::1\": ");
                         }),
            lines.end());
}

// Without an account key nothing is identified: the run still prepares the
// folder and fails at the download, as it cannot know what to fetch.
TEST(RunTest, EmptyAccountKeyIdentifiesNothing) {
  utiltest::TempRoot root;
  fs::create_directories(root / "conf");
  utiltest::WriteFile(root / "conf" / "configuration.json", R"({"license.key":"","apm.host":"127.0.0.1"})");
  FakeSender sender;
  sender.answer.Code = 404;
  sender.answer.Err = utilerror::Error("response code not OK (404)");
  updater::Run({.executable_path = (root / "QLMTBrightQuayUpdater").string(),
       .sender = sender,
       .start_process = [](const std::string&, const std::vector<std::string>&) -> utilerror::Result<int> { return 1; },
       .start_delay = milliseconds(0)});
  ASSERT_EQ(sender.requests.size(), 1u);
  EXPECT_EQ(sender.requests[0].Api, "http://127.0.0.1/fernhollow/QLMTBrightQuay/windows/amd64/");
  const std::string folder = (root / "update").string();
  const std::vector<std::string> lines = LogLines(root);
  std::vector<std::string> messages(lines.begin() + 2, lines.end() - 1);  // past STARTED and the account
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "INFO Reading configuration.json",
                          "INFO  to be downloaded",
                          "INFO Remove [" + folder + "] directory",
                          "INFO [" + folder + "] directory created",
                          "INFO Downloading EXPORTER package",
                          "WARNING Download request was unsuccessful [response code not OK (404)]",
                          "INFO Exporter download failed",
                      }));
  EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
}  // namespace updater
