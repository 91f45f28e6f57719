#include "cmd/service/serviceconfig/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/utiljson/writer.h"
#include "pkg/utilstd/os.h"
#include "pkg/utiltest/temp_root.h"

namespace serviceconfig {
namespace {

namespace fs = std::filesystem;

using utiltest::ReadFile;

// The "[LEVEL]\t[time]\tmessage" lines of a log file as "LEVEL message".
std::vector<std::string> LogLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    size_t level_end = line.find("]\t");
    size_t time_end = line.find("]\t", level_end + 2);
    if (line.empty() || line[0] != '[' || level_end == std::string::npos || time_end == std::string::npos) {
      lines.push_back("unparsed: " + line);
      continue;
    }
    lines.push_back(line.substr(1, level_end - 1) + " " + line.substr(time_end + 2));
  }
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& l : lines) {
    if (l == wanted) return true;
  }
  return false;
}

class ServiceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "conf");
    log_ = std::make_unique<utillogger::Log>(std::string(kServiceLogFile), LogDir(root_).string(),
                                             kStartLogLevel, kStartLogSize);
    ASSERT_FALSE(log_->Start());
  }
  void TearDown() override { log_->Stop(); }

  static fs::path LogDir(const fs::path& base) { return base / "logs" / "service"; }
  fs::path LogFile(const fs::path& base) const { return LogDir(base) / kServiceLogFile; }

  void WriteConfig(const std::string& json) {
    std::ofstream(root_ / "conf" / "configuration.json", std::ios::binary | std::ios::trunc) << json;
  }
  // A different modification time for every write, so the reload sees it.
  void WriteConfigAt(const std::string& json, int64_t millis) {
    WriteConfig(json);
    EXPECT_FALSE(utilstd::SetFileModifiedMillis((root_ / "conf" / "configuration.json").string(), millis));
  }
  // Stops the log and returns the lines of its file under base.
  std::vector<std::string> StopAndReadLog(const fs::path& base) {
    log_->Stop();
    return LogLines(LogFile(base));
  }

  ServiceConfig Initial() const { return InitialiseConfigurationReader(root_, root_ / "conf"); }

  utiltest::TempRoot root_;
  std::unique_ptr<utillogger::Log> log_;
};

TEST_F(ServiceConfigTest, InitialValuesBeforeTheFirstRead) {
  ServiceConfig config = Initial();
  EXPECT_EQ(config.EXPORTER_CONFIGURATION_PATH, root_.string());
  EXPECT_EQ(config.exporterconfiguration.Location, (root_ / "conf").string());
  EXPECT_EQ(config.exporterconfiguration.Filename, "configuration.json");
  EXPECT_EQ(config.PRODUCT_INFO, "quillmet");
  EXPECT_EQ(config.PACKAGE_NAME, "QLMTBrightQuay");
  EXPECT_EQ(config.LOG_PATH, root_.string());
  EXPECT_EQ(config.LOG_LEVEL, utillogger::WARNING);
  EXPECT_EQ(config.LOG_SIZE, 5000000);
}

TEST_F(ServiceConfigTest, PrintLoadedConfigurationListsTheValuesWithSecretsMasked) {
  configuration::ExporterConfiguration record = Initial().exporterconfiguration;
  record.License_key = "eu_0123456789";
  record.Server_host = "collector.local";
  record.Service_log_dir = "/var/log/x";
  record.Service_log_level = "DEBUG";
  record.Proxy_url = "http://proxyuser:s3cr@t@127.0.0.1:3128";
  record.Agent_status_port = 20021;
  record.Agent_data_port = 20022;
  record.Server_port = 8443;
  record.Service_polling_interval = 60;
  record.Service_log_size = 5000000;
  record.Server_protocol_https = true;
  record.Behind_proxy = true;
  record.Insecure_skip_verify = false;
  record.Last_modified_time = 1767225600123;
  PrintLoadedConfiguration(record, *log_);

  const std::vector<std::string> expected = {
      "INFO STARTED",
      "INFO ************** Loaded configuration from configuration.json **************",
      "INFO license.key=eu_012***",
      "INFO server.host=collector.local",
      "INFO service.log.dir=/var/log/x",
      "INFO service.log.level=DEBUG",
      "INFO agent.status.port=20021",
      "INFO agent.data.port=20022",
      "INFO server.port=8443",
      "INFO service.polling.interval=60",
      "INFO server.protocol.https=true",
      "INFO behind.proxy=true",
      "INFO proxy.url=http://proxyuser:***@127.0.0.1:3128",
      "INFO service.log.size=5000000",
      "INFO insecure.skip.verify=false",
      "INFO ************** Modified at 1767225600123 **************",
      "INFO STOPPED",
  };
  EXPECT_EQ(StopAndReadLog(root_), expected);
  EXPECT_EQ(ReadFile(LogFile(root_)).find("s3cr"), std::string::npos);
  EXPECT_EQ(ReadFile(LogFile(root_)).find("0123456789"), std::string::npos);
}

TEST_F(ServiceConfigTest, BindAddressIsShownAfterTheBlockOnlyWhenSet) {
  configuration::ExporterConfiguration record = Initial().exporterconfiguration;
  PrintLoadedConfiguration(record, *log_);
  record.Agent_bind_address = "0.0.0.0";
  PrintLoadedConfiguration(record, *log_);
  std::vector<std::string> lines = StopAndReadLog(root_);
  std::vector<size_t> closing;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("INFO ************** Modified at ", 0) == 0) closing.push_back(i);
  }
  ASSERT_EQ(closing.size(), 2u);
  EXPECT_EQ(lines[closing[0] + 1], "INFO ************** Loaded configuration from configuration.json **************");
  EXPECT_EQ(lines[closing[1] + 1], "INFO Agent ports listen on [0.0.0.0]");
  EXPECT_EQ(lines.size(), closing[1] + 3) << "only STOPPED follows";
}

TEST_F(ServiceConfigTest, AccountKeyIsCutToSixCharacters) {
  const struct {
    const char* key;
    const char* line;
  } cases[] = {
      {"", "INFO license.key=***"},
      {"abc", "INFO license.key=abc***"},
      {"abcdef", "INFO license.key=abcdef***"},
      {"abcdefg", "INFO license.key=abcdef***"},
  };
  for (const auto& c : cases) {
    configuration::ExporterConfiguration record = Initial().exporterconfiguration;
    record.License_key = c.key;
    PrintLoadedConfiguration(record, *log_);
  }
  std::vector<std::string> key_lines;
  for (const std::string& line : StopAndReadLog(root_)) {
    if (line.rfind("INFO license.key=", 0) == 0) key_lines.push_back(line);
  }
  ASSERT_EQ(key_lines.size(), std::size(cases));
  for (size_t i = 0; i < key_lines.size(); ++i) EXPECT_EQ(key_lines[i], cases[i].line);
}

TEST_F(ServiceConfigTest, EditionFollowsTheKeyPrefix) {
  const struct {
    const char* key;
    const char* product;
    const char* package;
  } cases[] = {
      {"", "quillmet", "QLMTBrightQuay"},
      {"onp", "quillmet", "QLMTBrightQuay"},
      {"eu_0123456789", "quillmet", "QLMTBrightQuay"},
      {"onpre0123456789", "brackenhub", "BrackenHubBrightQuay"},
      {"ONPRE0123456789", "brackenhub", "BrackenHubBrightQuay"},
      {"oNpRe", "brackenhub", "BrackenHubBrightQuay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ServiceConfig config = Initial();
    config.exporterconfiguration.License_key = c.key;
    SetProductInfo(config);
    EXPECT_EQ(config.PRODUCT_INFO, c.product);
    EXPECT_EQ(config.PACKAGE_NAME, c.package);
    EXPECT_EQ(config.UPDATER_NAME.rfind(std::string(c.package) + "Updater", 0), 0u);
    EXPECT_EQ(config.IsOnPremise(), std::string(c.product) == "brackenhub");
  }
}

TEST_F(ServiceConfigTest, VerificationNeedsTheHostOnlyOnPremise) {
  const struct {
    const char* key;
    const char* host;
    bool fails;
  } cases[] = {
      {"eu_0123456789", "", false},
      {"eu_0123456789", "collector.local", false},
      {"onpre0123456789", "collector.local", false},
      {"onpre0123456789", "", true},
  };
  for (const auto& c : cases) {
    ServiceConfig config = Initial();
    config.exporterconfiguration.License_key = c.key;
    config.exporterconfiguration.Server_host = c.host;
    SetProductInfo(config);
    utilerror::Error err = VerifyConfiguration(config, *log_);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.key << " " << c.host;
    if (c.fails) {
      EXPECT_EQ(err.Message(), "apm.host not set");
    }
  }
  std::vector<std::string> lines = StopAndReadLog(root_);
  // One warning, from the failing case only.
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO STARTED", "WARNING apm.host not set in configuration.json",
                                             "INFO STOPPED"}));
}

TEST_F(ServiceConfigTest, LicenseKeyCheck) {
  ServiceConfig config = Initial();
  utilerror::Error missing = VerifyLicenseKey(config, *log_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(), "license.key not set");
  config.exporterconfiguration.License_key = "k";
  EXPECT_FALSE(VerifyLicenseKey(config, *log_));
  EXPECT_TRUE(Contains(StopAndReadLog(root_), "WARNING license.key not set in configuration.json"));
}

TEST_F(ServiceConfigTest, LogLevelWords) {
  const struct {
    const char* word;
    int level;
    const char* kept_word;
  } cases[] = {
      {"NOLOG", 0, "NOLOG"},   {"INFO", 1, "INFO"},       {"WARNING", 2, "WARNING"}, {"DEBUG", 3, "DEBUG"},
      {"TRACE", 4, "TRACE"},   {"debug", 2, "WARNING"},   {"", 2, "WARNING"},        {"DEV", 2, "WARNING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    ServiceConfig config = Initial();
    config.exporterconfiguration.Service_log_level = c.word;
    config.exporterconfiguration.Service_log_size = kStartLogSize;
    (void)SetLogInfo(config, *log_);
    EXPECT_EQ(config.LOG_LEVEL, c.level);
    EXPECT_EQ(config.exporterconfiguration.Service_log_level, c.kept_word);
    // Back to the start settings for the next case.
    config.exporterconfiguration.Service_log_level = "WARNING";
    (void)SetLogInfo(config, *log_);
  }
  std::vector<std::string> lines = StopAndReadLog(root_);
  EXPECT_TRUE(Contains(lines, "INFO Not a valid log level, use:INFO(or)WARNING(or)DEBUG"));
}

TEST_F(ServiceConfigTest, UnchangedLogSettingsLeaveTheLogRunning) {
  ServiceConfig config = Initial();
  config.exporterconfiguration.Service_log_level = "WARNING";
  config.exporterconfiguration.Service_log_size = kStartLogSize;
  EXPECT_FALSE(SetLogInfo(config, *log_));
  EXPECT_EQ(config.exporterconfiguration.Service_log_dir, root_.string());
  EXPECT_EQ(config.LOG_PATH, root_.string());
  EXPECT_EQ(StopAndReadLog(root_), (std::vector<std::string>{"INFO STARTED", "INFO STOPPED"}));
}

TEST_F(ServiceConfigTest, ReloadWithNewLogDirectoryMovesTheLog) {
  ConfigStore store(Initial());
  const fs::path moved = root_ / "elsewhere";
  WriteConfigAt(R"({"license.key":"eu_1","service.log.level":"WARNING","service.log.size":5000000})", 1000);
  ASSERT_FALSE(ReadConfigurationFile(store, *log_));
  std::string moved_json;  // a Windows path holds backslashes
  utiljson::AppendString(moved_json, moved.string());
  WriteConfigAt(R"({"license.key":"eu_1","service.log.level":"WARNING","service.log.size":5000000,)"
                R"("service.log.dir":)" + moved_json + "}",
                2000);
  ASSERT_FALSE(ReadConfigurationFile(store, *log_));
  EXPECT_EQ(store.Current()->LOG_PATH, moved.string());

  log_->LogMessage(utillogger::WARNING, "after the move");
  std::vector<std::string> old_lines = LogLines(LogFile(root_));
  std::vector<std::string> new_lines = StopAndReadLog(moved);
  ASSERT_FALSE(old_lines.empty());
  EXPECT_EQ(old_lines.back(), "INFO STOPPED");
  EXPECT_EQ(std::count(old_lines.begin(), old_lines.end(), "INFO STOPPED"), 1)
      << "the first read changed nothing in the log";
  EXPECT_TRUE(Contains(old_lines, "INFO Reading configuration.json"));
  EXPECT_EQ(new_lines, (std::vector<std::string>{"INFO STARTED", "WARNING after the move", "INFO STOPPED"}));
}

TEST_F(ServiceConfigTest, ReloadPublishesANewSnapshot) {
  ConfigStore store(Initial());
  WriteConfigAt(R"({"license.key":"eu_first","service.polling.interval":60,"service.log.level":"INFO",)"
                R"("service.log.size":5000000,"agent.status.port":20021})",
                1000);
  ASSERT_FALSE(ReadConfigurationFile(store, *log_));
  std::shared_ptr<const ServiceConfig> first = store.Current();
  EXPECT_EQ(first->exporterconfiguration.Last_modified_time, 1000);
  EXPECT_EQ(first->LOG_LEVEL, utillogger::INFO);

  WriteConfigAt(R"({"license.key":"ONPRE_second","apm.host":"collector.local","service.polling.interval":30})",
                2000);
  ASSERT_FALSE(ReadConfigurationFile(store, *log_));
  std::shared_ptr<const ServiceConfig> second = store.Current();

  // The snapshot taken earlier is untouched.
  EXPECT_EQ(first->exporterconfiguration.License_key, "eu_first");
  EXPECT_EQ(first->exporterconfiguration.Service_polling_interval, 60);
  EXPECT_EQ(first->PRODUCT_INFO, "quillmet");
  // The new one holds the new values and keeps the keys the file left out.
  EXPECT_EQ(second->exporterconfiguration.License_key, "ONPRE_second");
  EXPECT_EQ(second->exporterconfiguration.Service_polling_interval, 30);
  EXPECT_EQ(second->exporterconfiguration.Agent_status_port, 20021);
  EXPECT_EQ(second->exporterconfiguration.Last_modified_time, 2000);
  EXPECT_EQ(second->PRODUCT_INFO, "brackenhub");
  EXPECT_EQ(second->PACKAGE_NAME, "BrackenHubBrightQuay");
}

TEST_F(ServiceConfigTest, FailedReadsAndVerification) {
  ConfigStore store(Initial());

  // No file: the error of the record, nothing published changes.
  utilerror::Error missing = ReadConfigurationFile(store, *log_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message().rfind("stat ", 0), 0u);
  EXPECT_EQ(store.Current()->exporterconfiguration.Last_modified_time, 0);

  // A wrong-kind value: the other keys are taken, the time stays, nothing printed.
  WriteConfigAt(R"({"license.key":"eu_partial","agent.status.port":"x"})", 1000);
  EXPECT_TRUE(ReadConfigurationFile(store, *log_));
  EXPECT_EQ(store.Current()->exporterconfiguration.License_key, "eu_partial");
  EXPECT_EQ(store.Current()->exporterconfiguration.Last_modified_time, 0);

  // On-premise key in lower case without a host: read, published, then refused.
  WriteConfigAt(R"({"license.key":"onpre0123456789","service.log.level":"WARNING","service.log.size":5000000})",
                2000);
  utilerror::Error unverified = ReadConfigurationFile(store, *log_);
  ASSERT_TRUE(unverified);
  EXPECT_EQ(unverified.Message(), "apm.host not set");
  EXPECT_EQ(store.Current()->PRODUCT_INFO, "brackenhub");
  EXPECT_EQ(store.Current()->exporterconfiguration.Last_modified_time, 2000);

  std::vector<std::string> lines = StopAndReadLog(root_);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Reading configuration.json"), 3);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO license.key=onpre0***"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO license.key=eu_par***"), 0);
  EXPECT_TRUE(Contains(lines, "WARNING apm.host not set in configuration.json"));
}

TEST_F(ServiceConfigTest, ReadersSeeWholeSnapshotsDuringReloads) {
  ConfigStore store(Initial());
  WriteConfigAt(R"({"license.key":"eu_0","service.polling.interval":0})", 1);
  ASSERT_FALSE(ReadConfigurationFile(store, *log_));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::shared_ptr<const ServiceConfig> c = store.Current();
      const auto& r = c->exporterconfiguration;
      // Each file pairs the key "eu_N" with the interval N.
      if (r.License_key != "eu_" + std::to_string(r.Service_polling_interval)) torn.fetch_add(1);
    }
  });
  for (int i = 1; i <= 50; ++i) {
    WriteConfigAt(R"({"license.key":"eu_)" + std::to_string(i) + R"(","service.polling.interval":)" +
                      std::to_string(i) + "}",
                  1 + i);
    ASSERT_FALSE(ReadConfigurationFile(store, *log_));
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(store.Current()->exporterconfiguration.Service_polling_interval, 50);
}

}  // namespace
}  // namespace serviceconfig
