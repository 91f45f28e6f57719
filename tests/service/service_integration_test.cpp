// Runs the service program in a temporary installation root (see
// tests/support) with a configuration file of each test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

using support::Count;
using support::FreePort;
using support::kPatience;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// std::getline drops the line feeds and gives no empty element after a final one, so "a\nb\n"
// becomes {"a", "b"} and back() is the last log line. Empty text gives an empty vector, on which
// front() and back() must not be called.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

struct Settings {
  std::string license_key = "abcdef1234567890";
  int status_port = 0;
  int data_port = 0;
  int polling_interval = 60;
  std::string log_level = "WARNING";
  std::string bind_address;  // "agent.bind.address"; left out of the file when empty
};

// Values are joined in without JSON escaping, so a string setting must not hold a quote or a
// backslash. An empty bind address leaves its key out altogether, which is a different input from
// an empty value.
std::string ConfigurationJson(const Settings& s) {
  return "{\"license.key\":\"" + s.license_key +
         "\",\"service.log.dir\":\"\",\"service.log.level\":\"" + s.log_level + "\",\"proxy.url\":\"\","
         "\"agent.status.port\":" +
         std::to_string(s.status_port) + ",\"agent.data.port\":" + std::to_string(s.data_port) +
         ",\"service.polling.interval\":" + std::to_string(s.polling_interval) +
         ",\"service.log.size\":5000000,\"apm.protocol.https\":true,\"behind.proxy\":false,"
         "\"insecure.skip.verify\":false" +
         (s.bind_address.empty() ? std::string() : ",\"agent.bind.address\":\"" + s.bind_address + "\"") + "}";
}

class ServiceProgramTest : public ::testing::Test {
 protected:
  // Install must come before a test writes its configuration, because it clears the whole root and
  // writes a file of its own. As it has already run here, the later Start does not install again
  // and the test's file survives.
  void SetUp() override {
    utilerror::Error err = service_.Install();
    ASSERT_FALSE(err) << err.Message();
    settings_.status_port = FreePort();
    settings_.data_port = FreePort();
  }

  void WriteConfiguration() { support::WriteFile(ConfigFile(), ConfigurationJson(settings_)); }
  fs::path ConfigFile() const { return service_.ConfigFile(); }
  fs::path LogFile() const { return service_.LogFile(); }
  std::string Log() const { return service_.Log(); }

  // Success means only that the process was spawned, so tests wait for a log line or an exit
  // status before they check anything. The extra arguments follow the harness's own on the command
  // line.
  void Start(const support::StartExtras& extras = {}) {
    utilerror::Error err = service_.Start(extras);
    ASSERT_FALSE(err) << err.Message();
  }

  // Exit status once the program has ended; empty when it did not end in time.
  std::optional<int> WaitExit(milliseconds max_wait = kPatience) { return service_.WaitExit(max_wait); }

  // Searches the log from its first byte at each poll, so text from an earlier run in the same
  // file would match too. Loops that check the log of several runs remove the folder first.
  bool LogHas(const std::string& text) { return support::Eventually([&] { return Log().find(text) != std::string::npos; }); }

  // Declared before service_, which is built from it and has to be destroyed first: that ends a
  // program still running while the root object exists.
  utiltest::TempRoot root_;
  Settings settings_;
  // Its own settings are unused: each test writes the configuration file.
  support::ServiceProcess service_{root_, {}};
};

// The block between the two star lines has exactly its fixed lines, in
// order; our own bind address follows it on a line of its own.
TEST_F(ServiceProgramTest, LoadedConfigurationBlockIsExact) {
  settings_.bind_address = "127.0.0.1";
  WriteConfiguration();
  Start();
  // This line is logged after the configuration block, so once it is there the copy parsed below
  // holds the block complete.
  ASSERT_TRUE(LogHas("\tStarting service [1.0.2.0]\n")) << Log();

  std::vector<support::LogLine> lines = support::ParseLog(Log());
  auto open = std::find_if(lines.begin(), lines.end(), [](const support::LogLine& l) {
    return l.message == "************** Loaded configuration from configuration.json **************";
  });
  ASSERT_NE(open, lines.end()) << Log();
  const std::vector<std::string> expected = {
      "************** Loaded configuration from configuration.json **************",
      "license.key=abcdef***",
      "server.host=",
      "service.log.dir=",
      "service.log.level=WARNING",
      "agent.status.port=" + std::to_string(settings_.status_port),
      "agent.data.port=" + std::to_string(settings_.data_port),
      "server.port=0",
      "service.polling.interval=60",
      "server.protocol.https=true",
      "behind.proxy=false",
      "proxy.url=",
      "service.log.size=5000000",
      "insecure.skip.verify=false",
  };
  // Guards the indexing below: 14 fixed lines, the closing line at index 14 and the listen line at
  // index 15 need at least 16 entries from the opening line on.
  ASSERT_GE(static_cast<size_t>(lines.end() - open), expected.size() + 2) << Log();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(open[i].level, "INFO");
    EXPECT_EQ(open[i].message, expected[i]) << "line " << i << " of the block";
  }
  const support::LogLine& closing = open[expected.size()];
  EXPECT_TRUE(closing.message.starts_with("************** Modified at ") &&
              closing.message.ends_with(" **************"))
      << closing.message;
  EXPECT_EQ(open[expected.size() + 1].WithoutTime(), "[INFO]\tAgent ports listen on [127.0.0.1]");
}

// SIGHUP re-reads the configuration at once, whether or not the file's time
// changed, and the service keeps running; it still stops in order afterwards.
TEST_F(ServiceProgramTest, HangupReReadsTheConfigurationAndKeepsRunning) {
  WriteConfiguration();
  // Long ticks: the minute duty is far away, only the signal can cause a read.
  Start({.arguments = {"--tick-ms", "200"}});
  ASSERT_TRUE(LogHas("\tStarting service [1.0.2.0]\n")) << Log();
  const fs::file_time_type loaded_time = fs::last_write_time(ConfigFile());
  settings_.log_level = "DEBUG";
  WriteConfiguration();
  // Putting the old time back hides the rewrite from a check of the file's time, which leaves the
  // signal as the cause of the read.
  fs::last_write_time(ConfigFile(), loaded_time);

  ASSERT_TRUE(service_.Signal(SIGHUP));
  ASSERT_TRUE(LogHas("\tservice.log.level=DEBUG\n")) << Log();
  // The new level restarts the log: it stops and starts again in the same file.
  ASSERT_TRUE(support::Eventually([&] { return Count(Log(), "\tSTARTED\n") == 2; })) << Log();
  std::string log = Log();
  // One read at the start and one for the signal; a third would mean that something else also
  // caused a read.
  EXPECT_EQ(Count(log, "\tReading configuration.json\n"), 2u) << log;
  EXPECT_EQ(Count(log, "\tStopping service\n"), 0u) << log;
  EXPECT_TRUE(service_.Running()) << "the service ended on SIGHUP";

  ASSERT_TRUE(service_.Signal(SIGTERM));
  std::optional<int> code = WaitExit();
  ASSERT_TRUE(code.has_value()) << "the service did not end after SIGTERM";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(Lines(Log()).back().ends_with("]\tSTOPPED")) << Log();
}

TEST_F(ServiceProgramTest, StartsReloadsAndStopsOnTerm) {
  WriteConfiguration();
  Start();
  ASSERT_TRUE(LogHas("\tStarting service [1.0.2.0]\n")) << Log();

  std::string log = Log();
  std::vector<std::string> lines = Lines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("[INFO]\t[") && lines.front().ends_with("]\tSTARTED")) << lines.front();
  // The start-up steps in their order.
  std::vector<std::string> in_order = {
      "\tReading configuration.json\n",
      "\t************** Loaded configuration from configuration.json **************\n",
      "\tlicense.key=abcdef***\n",
      "\tagent.status.port=" + std::to_string(settings_.status_port) + "\n",
      "\tagent.data.port=" + std::to_string(settings_.data_port) + "\n",
      "\tservice.polling.interval=60\n",
      "\t************** Modified at ",
      "\t************** Environment details **************\n",
      "\tinstallpath=" + (root_ / "bin").string() + "\n",
      "\tRemoving " + (root_ / "QLMTBrightQuayUpdater").string() + "\n",
      "\tRemoving " + (root_ / "update").string() + "\n",
      "\tStarting service [1.0.2.0]\n",
  };
  size_t at = 0;
  // Each search begins where the previous text was found, so the loop proves the order but lets
  // other lines stand between. "Modified at" is matched by its beginning because a time follows.
  for (const std::string& want : in_order) {
    size_t found = log.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << want << "\n" << log;
    at = found;
  }
  EXPECT_EQ(log.find("abcdef1234567890"), std::string::npos) << "the account key is logged whole";
  EXPECT_EQ(log.find("platform="), std::string::npos) << "no cloud probing was asked for";
  EXPECT_EQ(support::ReadFile(root_ / "bin" / "service.pid"), std::to_string(service_.pid()));

  // A changed file is read again by the minute duty.
  settings_.polling_interval = 7;
  WriteConfiguration();
  // Moves the time two seconds past the write, so it differs from the loaded one even where a file
  // system keeps whole seconds and both writes fall in the same one.
  fs::last_write_time(ConfigFile(), fs::last_write_time(ConfigFile()) + std::chrono::seconds(2));
  ASSERT_TRUE(LogHas("\tservice.polling.interval=7\n")) << Log();
  log = Log();
  EXPECT_EQ(Count(log, "\tReading configuration.json\n"), 2u) << log;
  EXPECT_NE(log.find("\tConfiguration file has been modified at ["), std::string::npos) << log;

  ASSERT_TRUE(service_.Signal(SIGTERM));
  std::optional<int> code = WaitExit();
  ASSERT_TRUE(code.has_value()) << "the service did not end after SIGTERM";
  EXPECT_EQ(*code, 0);
  log = Log();
  EXPECT_NE(log.find("[INFO]\t"), std::string::npos);
  EXPECT_NE(log.find("\tStopping service\n"), std::string::npos) << log;
  lines = Lines(log);
  EXPECT_TRUE(lines.back().ends_with("]\tSTOPPED")) << lines.back();
  EXPECT_EQ(Count(log, "\tSTOPPED\n"), 1u);
}

// Under systemd (NOTIFY_SOCKET set) the states are reported as notifications
// and SIGTERM arrives as a stop request.
TEST_F(ServiceProgramTest, ReportsToTheServiceManager) {
  // A leading @ is the usual way to write an abstract socket name, which needs no file. The
  // process id keeps test programs running side by side apart.
  std::string name = "@apm-service-notify-" + std::to_string(getpid());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  // In the address itself the @ becomes a zero byte, which marks the name as abstract.
  address.sun_path[0] = '\0';
  // The length ends with the name's last byte. For an abstract name the kernel counts every byte
  // given, so passing the whole structure would bind a longer name, padded with zeros, that the
  // program could not reach.
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size())),
            0);
  std::vector<std::string> got;
  // Empties the socket without blocking: recv returns -1 once nothing is queued. got keeps earlier
  // messages, so received can be asked repeatedly and the full sequence is still there at the end.
  auto take = [&] {
    char buffer[512];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) >= 0) got.emplace_back(buffer, static_cast<size_t>(n));
  };
  auto received = [&](const std::string& what) {
    take();
    return std::find(got.begin(), got.end(), what) != got.end();
  };

  WriteConfiguration();
  // The socket is bound by now, so the first notification already has a receiver.
  Start({.environment = {"NOTIFY_SOCKET=" + name}});
  ASSERT_TRUE(support::Eventually([&] { return received("READY=1\nSTATUS=Running"); })) << Log();
  ASSERT_TRUE(service_.Signal(SIGTERM));
  std::optional<int> code = WaitExit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // The last states may have arrived after the previous poll; they stay queued in this socket
  // although the sender has ended.
  take();
  close(fd);
  EXPECT_EQ(got, (std::vector<std::string>{"STATUS=Starting", "READY=1\nSTATUS=Running",
                                           "STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped"}));
  std::string log = Log();
  EXPECT_NE(log.find("\tStopping service\n"), std::string::npos) << log;
  EXPECT_TRUE(Lines(log).back().ends_with("]\tSTOPPED")) << log;
}

// NOTIFY_SOCKET is not passed on from the test's own environment, since ProgramEnvironment builds
// its list afresh, so this is a run without a service manager.
TEST_F(ServiceProgramTest, InterruptStopsAConsoleRunToo) {
  WriteConfiguration();
  Start();
  ASSERT_TRUE(LogHas("\tStarting service [1.0.2.0]\n")) << Log();
  ASSERT_TRUE(service_.Signal(SIGINT));
  std::optional<int> code = WaitExit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  std::vector<std::string> lines = Lines(Log());
  EXPECT_NE(Log().find("\tStopping service\n"), std::string::npos);
  EXPECT_TRUE(lines.back().ends_with("]\tSTOPPED")) << lines.back();
}

// Holds one agent port at a time and expects the service to give up: it logs the reason, ends with
// status 0 and still closes the log with STOPPED.
TEST_F(ServiceProgramTest, BusyAgentPortEndsTheStart) {
  for (const char* which : {"status", "data"}) {
    SCOPED_TRACE(which);
    // Without this, the second pass could find the first pass's warnings in the log.
    fs::remove_all(root_ / "logs");
    settings_.status_port = FreePort();
    settings_.data_port = FreePort();
    asio::io_context io;
    int busy = std::string(which) == "status" ? settings_.status_port : settings_.data_port;
    // The constructor opens, binds and listens at once, and holder stays in scope past WaitExit,
    // so the port is taken for the program's whole run.
    asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), busy));
    WriteConfiguration();
    Start();
    std::optional<int> code = WaitExit();
    ASSERT_TRUE(code.has_value()) << "the service kept running with a busy port";
    EXPECT_EQ(*code, 0);
    std::string log = Log();
    EXPECT_NE(log.find("[WARNING]\t"), std::string::npos) << log;
    EXPECT_NE(log.find("\tTCP listen failed for service communication [listen tcp 127.0.0.1:" +
                       std::to_string(busy) + ": Address already in use]\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[INFO]\t"), std::string::npos) << log;
    EXPECT_NE(log.find("\tPlease change the communication ports in the configuration.json and restart the service\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Starting service"), std::string::npos) << log;
    EXPECT_EQ(log.find("Environment details"), std::string::npos) << log;
    EXPECT_TRUE(Lines(log).back().ends_with("]\tSTOPPED")) << log;
  }
}

TEST_F(ServiceProgramTest, StartEndsOnABadConfiguration) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // empty: no file at all
    std::string want;
  } cases[] = {
      {"missing account key", std::nullopt, "\tlicense.key not set in configuration.json\n"},
      {"no configuration file", std::nullopt, "\tError reading configuration.json ["},
      {"not JSON", std::string("{\"license.key\":"), "\tError reading configuration.json ["},
  };
  // Filled in here because this text needs the fixture's ports. Index 0 ties it to the first
  // entry, so the missing key case must stay first.
  cases[0].file = [&] {
    Settings s = settings_;
    s.license_key = "";
    return ConfigurationJson(s);
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "logs");
    // Install left a file behind, so the case without a file depends on this removal.
    fs::remove(ConfigFile());
    if (c.file) support::WriteFile(ConfigFile(), *c.file);
    Start();
    std::optional<int> code = WaitExit();
    ASSERT_TRUE(code.has_value()) << "the service kept running";
    EXPECT_EQ(*code, 0);
    std::string log = Log();
    EXPECT_NE(log.find("[WARNING]\t"), std::string::npos) << log;
    EXPECT_NE(log.find(c.want), std::string::npos) << log;
    EXPECT_EQ(log.find("Starting service"), std::string::npos) << log;
    EXPECT_TRUE(Lines(log).back().ends_with("]\tSTOPPED")) << log;
  }
}

// Both command lines end before a log file is made: help with 0, an unknown option with 2. The
// file from Install is in place, so a missing configuration is not what ends them.
TEST_F(ServiceProgramTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int want_code;
  } cases[] = {
      {{"--help"}, 0},
      {{"--no-such-option"}, 2},
  };
  for (const Case& c : cases) {
    Start({.arguments = c.args});
    std::optional<int> code = WaitExit();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.want_code);
    EXPECT_FALSE(fs::exists(LogFile()));
  }
}

}  // namespace
