#include "internal/exporter/configuration/configuration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pkg/utilstd/os.h"
#include "pkg/utiltest/temp_root.h"

namespace configuration {
namespace {

namespace fs = std::filesystem;

class ConfigurationFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = dir_ / "conf";
    fs::create_directories(conf_);
  }

  void WriteFile(const std::string& content) {
    std::ofstream out(conf_ / "configuration.json", std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::string ReadFile() const {
    std::ifstream in(conf_ / "configuration.json", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Sets the file's time and returns it in milliseconds since 1970.
  int64_t SetFileTime(int64_t millis) {
    EXPECT_FALSE(utilstd::SetFileModifiedMillis((conf_ / "configuration.json").string(), millis));
    return millis;
  }
  ExporterConfiguration Fresh() const { return InitConfiguration(conf_.string(), "configuration.json"); }

  utiltest::TempRoot dir_;
  fs::path conf_;
};

TEST_F(ConfigurationFileTest, InitConfigurationSetsOnlyTheLocation) {
  ExporterConfiguration expected;
  expected.Location = conf_.string();
  expected.Filename = "configuration.json";
  EXPECT_EQ(Fresh(), expected);
  EXPECT_EQ(Fresh().FilePath(), conf_ / "configuration.json");
}

TEST_F(ConfigurationFileTest, ReadMatchesKeysInAnyCaseAndKeepsAbsentFields) {
  WriteFile(R"({"LICENSE.KEY":"abc123","Apm.Host":"collector.local","service.log.dir":"/var/x",)"
            R"("Service.Log.Level":"DEBUG","proxy.url":"","agent.data.port":20030,"apm.port":8443,)"
            R"("agent.bind.address":"0.0.0.0","service.polling.interval":30,"service.log.size":100,)"
            R"("apm.protocol.https":false,"behind.proxy":false,"insecure.skip.verify":true,"unknown.key":[1,2]})");
  int64_t modified = SetFileTime(1767225600123);  // 2026-01-01T00:00:00.123Z

  ExporterConfiguration record = Fresh();
  record.Agent_status_port = 21000;  // absent from the file: stays
  ASSERT_FALSE(record.ReadConfigurationFile());

  ExporterConfiguration expected = Fresh();
  expected.Last_modified_time = modified;
  expected.License_key = "abc123";
  expected.Server_host = "collector.local";
  expected.Service_log_dir = "/var/x";
  expected.Service_log_level = "DEBUG";
  expected.Agent_status_port = 21000;
  expected.Agent_data_port = 20030;
  expected.Agent_bind_address = "0.0.0.0";
  expected.Server_port = 8443;
  expected.Service_polling_interval = 30;
  expected.Service_log_size = 100;
  expected.Insecure_skip_verify = true;
  EXPECT_EQ(record, expected);
}

TEST_F(ConfigurationFileTest, FileWithoutPortsLeavesThemZero) {
  WriteFile(R"({"license.key":"k"})");
  ExporterConfiguration record = Fresh();
  ASSERT_FALSE(record.ReadConfigurationFile());
  EXPECT_EQ(record.Agent_status_port, 0);
  EXPECT_EQ(record.Agent_data_port, 0);
  EXPECT_EQ(record.License_key, "k");
}

TEST_F(ConfigurationFileTest, WrongKindValueFailsButTheOtherKeysAreTaken) {
  WriteFile(R"({"agent.status.port":"20021","license.key":"k2","agent.data.port":20030,"behind.proxy":"yes"})");
  ExporterConfiguration record = Fresh();
  record.Agent_status_port = 1;
  record.License_key = "old";

  utilerror::Error err = record.ReadConfigurationFile();
  ASSERT_TRUE(err);
  EXPECT_EQ(record.Agent_status_port, 1);
  EXPECT_EQ(record.License_key, "k2");
  EXPECT_EQ(record.Agent_data_port, 20030);
  EXPECT_FALSE(record.Behind_proxy);
  EXPECT_EQ(record.Last_modified_time, 0) << "only a successful read sets the time";
}

TEST_F(ConfigurationFileTest, ReadErrorsLeaveTheRecordAlone) {
  ExporterConfiguration record = Fresh();
  record.License_key = "kept";
  const ExporterConfiguration before = record;

  utilerror::Error missing = record.ReadConfigurationFile();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message().rfind("stat " + (conf_ / "configuration.json").string() + ": ", 0), 0u)
      << missing.Message();
  EXPECT_EQ(record, before);

  WriteFile(R"({"license.key":"new",)");  // not JSON: nothing is taken
  EXPECT_TRUE(record.ReadConfigurationFile());
  EXPECT_EQ(record, before);

  fs::remove(conf_ / "configuration.json");
  fs::create_directory(conf_ / "configuration.json");
  EXPECT_TRUE(record.ReadConfigurationFile());
  EXPECT_EQ(record, before);
}

TEST_F(ConfigurationFileTest, ProxyIsDerivedAtEachRead) {
  const struct {
    const char* name;
    const char* file;
    bool fails;
    const char* proxy_url;  // nullptr: no proxy
  } cases[] = {
      {"proxy on", R"({"behind.proxy":true,"proxy.url":"http://u:p@ss@127.0.0.1:3128"})", false,
       "http://u:p%40ss@127.0.0.1:3128"},
      {"proxy on without url", R"({"behind.proxy":true,"proxy.url":""})", false, nullptr},
      {"url without proxy", R"({"behind.proxy":false,"proxy.url":"http://127.0.0.1:3128"})", false, nullptr},
      {"bad url", R"({"behind.proxy":true,"proxy.url":"http://127.0.0.1:port"})", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.file);
    int64_t modified = SetFileTime(1700000000000);
    ExporterConfiguration record = Fresh();
    record.Proxy = ProxyURL{};  // a proxy from an earlier read
    utilerror::Error err = record.ReadConfigurationFile();
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Message();
    EXPECT_EQ(record.Last_modified_time, modified) << "the file decoded";
    if (c.proxy_url == nullptr) {
      EXPECT_FALSE(record.Proxy.has_value());
    } else {
      ASSERT_TRUE(record.Proxy.has_value());
      EXPECT_EQ(record.Proxy->url, c.proxy_url);
      EXPECT_EQ(record.Proxy->password, "p@ss");
    }
  }
}

TEST_F(ConfigurationFileTest, RereadWithProxySwitchedOffClearsIt) {
  ExporterConfiguration record = Fresh();
  WriteFile(R"({"behind.proxy":true,"proxy.url":"http://127.0.0.1:3128"})");
  ASSERT_FALSE(record.ReadConfigurationFile());
  ASSERT_TRUE(record.Proxy.has_value());
  WriteFile(R"({"behind.proxy":false})");
  ASSERT_FALSE(record.ReadConfigurationFile());
  EXPECT_FALSE(record.Proxy.has_value());
  EXPECT_EQ(record.Proxy_url, "http://127.0.0.1:3128");
}

TEST_F(ConfigurationFileTest, DefaultProfileOfEachEdition) {
  for (Edition edition : {Edition::kCloud, Edition::kOnPremise}) {
    ExporterConfiguration record = Fresh();
    record.Last_modified_time = 5;
    record.License_key = "key";
    record.Server_port = 8443;
    record.Server_host = "host";
    record.Agent_bind_address = "0.0.0.0";
    record.Behind_proxy = true;
    record.Proxy_url = "http://127.0.0.1:1";
    record.Proxy = ProxyURL{};
    record.SetDefaultConfiguration(edition);

    ExporterConfiguration expected = Fresh();
    expected.Last_modified_time = 5;
    expected.License_key = "key";
    expected.Server_port = 8443;
    expected.Service_log_level = "WARNING";
    expected.Agent_status_port = 20021;
    expected.Agent_data_port = 20022;
    expected.Service_polling_interval = 60;
    expected.Service_log_size = 5000000;
    expected.Server_protocol_https = true;
    expected.Insecure_skip_verify = edition == Edition::kOnPremise;
    EXPECT_EQ(record, expected);
  }
}

TEST_F(ConfigurationFileTest, WrittenDefaultProfileIsExact) {
  fs::remove_all(conf_);  // the write creates the directory
  ExporterConfiguration record = Fresh();
  record.SetDefaultConfiguration(Edition::kCloud);
  ASSERT_FALSE(record.WriteConfigurationFile());
  EXPECT_EQ(ReadFile(),
            R"({"license.key":"","service.log.dir":"","service.log.level":"WARNING","proxy.url":"",)"
            R"("agent.status.port":20021,"agent.data.port":20022,"service.polling.interval":60,)"
            R"("service.log.size":5000000,"apm.protocol.https":true,"behind.proxy":false,)"
            R"("insecure.skip.verify":false})");
#ifndef _WIN32
  auto perms = fs::status(conf_ / "configuration.json").permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_FALSE(fs::exists(conf_ / "configuration.json.tmp"));
}

TEST_F(ConfigurationFileTest, WrittenOptionalKeysAndEscapes) {
  ExporterConfiguration record = Fresh();
  record.SetDefaultConfiguration(Edition::kOnPremise);
  record.License_key = "onpre<&>";
  record.Server_host = "collector.local";
  record.Server_port = 8443;
  record.Agent_bind_address = "0.0.0.0";
  record.Service_health_port = 0;  // set, so written although 0
  ASSERT_FALSE(record.WriteConfigurationFile());
  EXPECT_EQ(ReadFile(),
            R"({"license.key":"onpre\u003c\u0026\u003e","apm.host":"collector.local","service.log.dir":"",)"
            R"("service.log.level":"WARNING","proxy.url":"","agent.status.port":20021,"agent.data.port":20022,)"
            R"("agent.bind.address":"0.0.0.0","apm.port":8443,"service.polling.interval":60,)"
            R"("service.log.size":5000000,"apm.protocol.https":true,"behind.proxy":false,)"
            R"("insecure.skip.verify":true,"service.health.port":0})");
}

TEST_F(ConfigurationFileTest, WriteReplacesAWideOpenFile) {
  WriteFile("old content that is longer than nothing");
#ifndef _WIN32
  fs::permissions(conf_ / "configuration.json", fs::perms::all);
#endif
  ExporterConfiguration record = Fresh();
  record.License_key = "k";
  ASSERT_FALSE(record.WriteConfigurationFile());
  EXPECT_EQ(ReadFile().rfind(R"({"license.key":"k",)", 0), 0u);
#ifndef _WIN32
  EXPECT_EQ(fs::status(conf_ / "configuration.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(ConfigurationFileTest, WriteThenReadGivesTheSameRecord) {
  ExporterConfiguration written = Fresh();
  written.License_key = "eu_0123456789abcdef";
  written.Server_host = "collector.local";
  written.Service_log_dir = "/var/log/relay dir";
  written.Service_log_level = "TRACE";
  written.Proxy_url = "http://user:p@ss\"w<rd@127.0.0.1:3128";
  written.Agent_status_port = 21021;
  written.Agent_data_port = 21022;
  written.Agent_bind_address = "::1";
  written.Server_port = 443;
  written.Service_polling_interval = -5;
  written.Service_log_size = 9000000000;
  written.Server_protocol_https = true;
  written.Behind_proxy = true;
  written.Insecure_skip_verify = true;
  written.Service_health_port = 20123;
  ASSERT_FALSE(written.WriteConfigurationFile());

  ExporterConfiguration read = Fresh();
  ASSERT_FALSE(read.ReadConfigurationFile());
  ASSERT_TRUE(read.Proxy.has_value());
  EXPECT_EQ(read.Proxy->password, "p@ss\"w<rd");
  EXPECT_GT(read.Last_modified_time, 0);
  read.Proxy.reset();
  read.Last_modified_time = 0;
  EXPECT_EQ(read, written);
}

TEST_F(ConfigurationFileTest, WriteErrorIsReturned) {
  std::ofstream(dir_ / "plainfile") << "x";
  ExporterConfiguration record = InitConfiguration((dir_ / "plainfile" / "conf").string(), "configuration.json");
  EXPECT_TRUE(record.WriteConfigurationFile());
}

}  // namespace
}  // namespace configuration
