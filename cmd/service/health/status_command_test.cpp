/*
 * Exercises the status command in three stages: building the URL from a configuration record,
 * turning one "/status" answer into text and an exit status, and the full run from a configuration
 * file to the printed result. Answers are produced by the health package's own Counters,
 * TakeSnapshot and StatusJson, so the summary is tested against the format the endpoint really
 * writes. A canned sender takes the place of the network, and a temporary folder takes the place
 * of the installation root.
 */
#include "cmd/service/health/status_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmd/service/health/exposition.h"
#include "pkg/utiltest/temp_root.h"

namespace health {
namespace {

TEST(StatusCommandTest, UrlFromTheConfiguration) {
  // An absent port gives 20023, while 0 and 70000 both have to give an error, the latter because a
  // TCP port ends at 65535. IPv6 addresses need brackets in the URL, or their colons would run
  // into the one before the port.
  struct Case {
    std::optional<int64_t> port;
    std::string bind_address;
    std::string url;  // empty: turned off
  };
  const Case cases[] = {
      {std::nullopt, "", "http://127.0.0.1:20023/status"},
      {20100, "", "http://127.0.0.1:20100/status"},
      {20100, "0.0.0.0", "http://127.0.0.1:20100/status"},
      {20100, "::", "http://[::1]:20100/status"},
      {20100, "::1", "http://[::1]:20100/status"},
      {20100, "10.1.2.3", "http://10.1.2.3:20100/status"},
      {0, "", ""},
      {70000, "", ""},
  };
  for (const Case& c : cases) {
    configuration::ExporterConfiguration record;
    record.Service_health_port = c.port;
    record.Agent_bind_address = c.bind_address;
    utilerror::Result<std::string> url = StatusUrl(record);
    if (c.url.empty()) {
      EXPECT_FALSE(url.ok()) << c.port.value_or(-1);
    } else {
      ASSERT_TRUE(url.ok()) << url.error().Message();
      EXPECT_EQ(*url, c.url);
    }
  }
}

// A "/status" answer written the way the endpoint writes it.
std::string StatusOf(const std::function<void(Counters&)>& count) {
  Counters counters;
  counters.process.start_ms = 1765843200000;  // 2025-12-16 00:00:00 UTC
  count(counters);
  // The snapshot is taken 3723 seconds after the start, which is 1 h 2 min 3 s; the summary drops
  // the seconds and shows "1h02m".
  Snapshot s = TakeSnapshot(counters, 1765843200000 + 3723000);
  // The id has 20 characters, so the summary has to cut it to the first 12 and add "***".
  s.registered = {{"0123456789abcdefghij", 911}};
  return StatusJson(s);
}

TEST(StatusCommandTest, SummaryAndExitStatus) {
  struct Case {
    std::string name;
    std::string answer;
    int exit_status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no send yet", StatusOf([](Counters&) {}), kStatusOk,
       {"Service: up 1h02m (since 2025-12-16 00:00:00 UTC)", "Registered instances: 1",
        "  0123456789ab*** status 911", "Last send: none yet", "Dropped in the last interval: none"}},
      {"last send succeeded",
       StatusOf([](Counters& c) {
         // The failure comes one second before the success, so this case shows that the later
         // request alone decides the exit status. An empty error text marks a request as
         // succeeded.
         c.RequestDone("http://h/arh/data", 10, "failed before", 1765843201000);
         c.RequestDone("http://h/arh/data", 10, "", 1765843202000);
         c.Instance("x").Drop(DropReason::kUnknownInstance);
         c.Instance("x").Drop(DropReason::kUnknownInstance);
         c.Instance("").Drop(DropReason::kEmptyId);
       }),
       kStatusOk,
       {"Last send: /arh/data at 2025-12-16 00:00:02 UTC, succeeded",
        "Dropped in the last interval: empty_id 1, unknown_instance 2"}},
      {"last send failed",
       StatusOf([](Counters& c) { c.RequestDone("http://h/arh/health_check", 10, "connection refused", 1765843205000); }),
       kStatusSendFailing, {"Last send: /arh/health_check at 2025-12-16 00:00:05 UTC, failed: connection refused"}},
      {"not a status", "<html></html>", kStatusNoAnswer, {}},
      {"another JSON object", R"({"a":1})", kStatusNoAnswer, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusReport report = Summarize(c.answer);
    EXPECT_EQ(report.exit_status, c.exit_status) << report.text;
    for (const std::string& line : c.lines) {
      // The appended newline makes the match run to the end of a printed line, so trailing extra
      // text would fail; the start of the line is not pinned.
      EXPECT_NE(report.text.find(line + "\n"), std::string::npos) << line << "\nin\n" << report.text;
    }
  }
}

// Keeps the URL and method of the latest request and returns whatever the test put into response
// beforehand.
class CannedSender : public utilhttp::Sender {
 public:
  utilhttp::Response Send(const utilhttp::Request& request) override {
    asked = request.Api;
    method = request.Request_type;
    return response;
  }
  utilhttp::Response response;
  std::string asked;
  std::string method;
};

TEST(StatusCommandTest, AsksTheEndpointOfTheInstallation) {
  utiltest::TempRoot root;
  std::filesystem::create_directories(root.path() / "conf");
  // Port 20555 differs from the default, so finding it in the URL proves that the file was read;
  // the wildcard address must turn into loopback.
  utiltest::WriteFile(root.path() / "conf" / "configuration.json",
                      R"({"license.key":"k","agent.bind.address":"0.0.0.0","service.health.port":20555})");
  CannedSender sender;
  sender.response.Body = StatusOf([](Counters&) {});
  StatusReport answered = RunStatusCommand(root.path().string(), sender);
  EXPECT_EQ(sender.asked, "http://127.0.0.1:20555/status");
  EXPECT_EQ(sender.method, "GET");
  EXPECT_EQ(answered.exit_status, kStatusOk) << answered.text;

  // Clearing the response first removes the earlier body, leaving the error as the only content.
  sender.response = {};
  sender.response.Err = utilerror::Error("connection refused");
  StatusReport silent = RunStatusCommand(root.path().string(), sender);
  EXPECT_EQ(silent.exit_status, kStatusNoAnswer);
  EXPECT_NE(silent.text.find("does not answer at http://127.0.0.1:20555/status [connection refused]"),
            std::string::npos)
      << silent.text;

  utiltest::TempRoot empty("empty");
  StatusReport unreadable = RunStatusCommand(empty.path().string(), sender);
  EXPECT_EQ(unreadable.exit_status, kStatusNoAnswer);
  // The sender still holds its connection error here, so the "Cannot read " prefix shows that the
  // missing configuration was reported instead.
  EXPECT_TRUE(unreadable.text.starts_with("Cannot read ")) << unreadable.text;
}

}  // namespace
}  // namespace health
