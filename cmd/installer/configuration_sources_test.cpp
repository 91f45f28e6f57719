#include "cmd/installer/configuration_sources.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/utiljson/json.h"
#include "pkg/utiltest/capture_log.h"
#include "pkg/utiltest/temp_root.h"

namespace installer {
namespace {

using Env = std::map<std::string, std::string>;

EnvironmentLookup LookupIn(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

std::vector<std::string> Messages(utiltest::CaptureLog& capture) {
  capture.Flush();
  std::vector<std::string> messages;
  for (const utiltest::LogLine& line : capture.Lines()) messages.push_back("[" + line.level + "] " + line.message);
  return messages;
}

class ConfigurationSourcesTest : public ::testing::Test {
 protected:
  utiltest::TempRoot root_;
  utiltest::CaptureLog capture_{utillogger::WARNING};
  ConfigurationSources sources_{root_.string(), capture_.log()};
};

// Every name of every row, against the key it must set in the written file.
TEST_F(ConfigurationSourcesTest, EveryNameSetsItsKey) {
  struct Row {
    std::vector<std::string> names;
    std::string value;
    std::string written;  // the member of the file it ends up as
  };
  const Row rows[] = {
      {{"QLMT_LICENSE_KEY", "BRACKENHUB_LICENSE_KEY", "-license.key", "-lk"}, "k1", "\"license.key\":\"k1\""},
      {{"APM_HOST", "-apm.host", "-ah"}, "h.example", "\"apm.host\":\"h.example\""},
      {{"APM_PORT", "-apm.port", "-ap"}, "8443", "\"apm.port\":8443"},
      {{"APM_PROTOCOL_HTTPS", "-apm.protocol.https", "-aph"}, "t", "\"apm.protocol.https\":true"},
      {{"PROXY_URL", "-proxy.url", "-pu"}, "http://127.0.0.1:3128", "\"proxy.url\":\"http://127.0.0.1:3128\""},
      {{"BEHIND_PROXY", "-behind.proxy", "-bp"}, "1", "\"behind.proxy\":true"},
      {{"AGENT_STATUS_PORT", "-agent.status.port", "-asp"}, "21000", "\"agent.status.port\":21000"},
      {{"AGENT_DATA_PORT", "-agent.data.port", "-adp"}, "21001", "\"agent.data.port\":21001"},
      {{"AGENT_BIND_ADDRESS", "-agent.bind.address", "-aba"}, "0.0.0.0", "\"agent.bind.address\":\"0.0.0.0\""},
      {{"SERVICE_POLLING_INTERVAL", "-service.polling.interval", "-spi"}, "30", "\"service.polling.interval\":30"},
      {{"SERVICE_LOG_DIR", "-service.log.dir", "-sld"}, "/var/log/x", "\"service.log.dir\":\"/var/log/x\""},
      {{"SERVICE_LOG_LEVEL", "-service.log.level", "-sll"}, "DEBUG", "\"service.log.level\":\"DEBUG\""},
      {{"SERVICE_LOG_SIZE", "-service.log.size", "-sls"}, "1000", "\"service.log.size\":1000"},
      {{"INSECURE_SKIP_VERIFY", "-insecure.skip.verify", "-isv"}, "TRUE", "\"insecure.skip.verify\":true"},
  };
  std::size_t variables = 0;
  std::size_t options = 0;
  for (const Row& row : rows) {
    for (const std::string& name : row.names) {
      SCOPED_TRACE(name);
      (name.starts_with('-') ? options : variables) += 1;
      ConfigurationSources sources(root_.string(), capture_.log());
      sources.SetServiceConfiguration(name, row.value);
      Record record;
      ASSERT_FALSE(ApplyNewConfiguration(sources.New_configuration(), record));
      utilerror::Result<std::string> text = utiljson::Marshal(record);
      ASSERT_TRUE(text.ok());
      EXPECT_NE(text->find(row.written), std::string::npos) << *text;
    }
  }
  // The lists the scans use hold exactly these names.
  NameLists lists = GenerateConfigurationKeyList();
  EXPECT_EQ(lists.variables.size(), variables);
  EXPECT_EQ(lists.options.size(), options);
}

TEST_F(ConfigurationSourcesTest, OneValueIsRecordedAndLogged) {
  struct Case {
    std::string name;
    std::string value;
    std::optional<Value> recorded;  // under the row's key; empty: nothing recorded
    std::string line;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {"-lk", "abcdefghij", Value(std::string("abcdefghij")), "[INFO] License key : abcdef***"},
      {"-lk", "abc", Value(std::string("abc")), "[INFO] License key : abc***"},
      {"-pu", "http://user:s3cret@127.0.0.1:3128", Value(std::string("http://user:s3cret@127.0.0.1:3128")),
       "[INFO] Proxy url : http://user:***@127.0.0.1:3128"},
      {"-pu", "", Value(std::string()), "[INFO] Proxy url : "},
      {"-ah", "", Value(std::string()), "[INFO] Server host : "},
      {"-ap", "8443", Value(int64_t{8443}), "[INFO] Server port : 8443"},
      {"-ap", "84a3", Value(int64_t{0}),
       "[INFO] Server port : Provided value [84a3] is not valid [parsing \"84a3\": invalid syntax]"},
      {"-sls", "99999999999999999999", Value(kMax),
       "[INFO] Service log size : Provided value [99999999999999999999] is not valid "
       "[parsing \"99999999999999999999\": value out of range]"},
      {"BEHIND_PROXY", "yes", Value(false),
       "[INFO] Proxy enabled : Provided value [yes] is not valid [parsing \"yes\": invalid syntax]"},
      {"-isv", "True", Value(true), "[INFO] Insecure skip verify : true"},
      {"-aph", "0", Value(false), "[INFO] Server protocol HTTPS : false"},
      {"-aba", "0.0.0.0", Value(std::string("0.0.0.0")), "[INFO] Agent bind address : 0.0.0.0"},
      {"-ASP", "21000", std::nullopt, "[INFO] Provided configuration key is not valid [-ASP]"},
      {"apm_host", "h", std::nullopt, "[INFO] Provided configuration key is not valid [apm_host]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.value);
    utiltest::CaptureLog capture(utillogger::WARNING);
    ConfigurationSources sources(root_.string(), capture.log());
    sources.SetServiceConfiguration(c.name, c.value);
    EXPECT_EQ(Messages(capture), std::vector<std::string>{c.line});
    if (c.recorded) {
      ASSERT_EQ(sources.New_configuration().size(), 1u);
      EXPECT_EQ(sources.New_configuration().begin()->first, FindByName(c.name)->key);
      EXPECT_EQ(sources.New_configuration().begin()->second, *c.recorded);
    } else {
      EXPECT_TRUE(sources.New_configuration().empty());
    }
  }
}

TEST_F(ConfigurationSourcesTest, CommandLineScans) {
  struct Case {
    std::vector<std::string> arguments;
    NewConfiguration recorded;
    std::size_t lines;  // value lines logged between the scan's first and last line
  };
  const Case cases[] = {
      {{"install", "-lk", "k1", "-asp", "21000"},
       {{"license.key", std::string("k1")}, {"agent.status.port", int64_t{21000}}},
       2},
      {{"configure", "-asp"}, {}, 0},                                                  // no value
      {{"configure", "-asp", "-adp", "20030"}, {{"agent.data.port", int64_t{20030}}}, 1},  // an option is no value
      {{"configure", "-ASP", "21000"}, {}, 0},                                         // letter case counts
      {{"configure", "--asp", "21000"}, {}, 0},                                        // one dash only
      {{"configure", "21000", "-asp"}, {}, 0},                                         // value before the option
      {{"configure", "-adp", "1", "-adp", "2"}, {{"agent.data.port", int64_t{2}}}, 2},  // the last wins
      {{"configure", "-lk", "-lk", "k2"}, {{"license.key", std::string("k2")}}, 1},
      {{"-lk", "k3"}, {{"license.key", std::string("k3")}}, 1},  // the operation is looked at too
      {{"configure", "-lk", "APM_HOST"}, {{"license.key", std::string("APM_HOST")}}, 1},  // a variable name is a value
      {{"configure", "-pu", ""}, {{"proxy.url", std::string()}}, 1},                   // the empty value counts
      {{"configure", "-adp", "20030", "stray", "-isv", "f", "&"},
       {{"agent.data.port", int64_t{20030}}, {"insecure.skip.verify", false}},
       2},
      {{"configure", "-ap", "x1"}, {{"apm.port", int64_t{0}}}, 1},
      {{}, {}, 0},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.arguments) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    utiltest::CaptureLog capture(utillogger::WARNING);
    ConfigurationSources sources(root_.string(), capture.log());
    sources.UpdateServiceConfigurationFromCLI(c.arguments);
    EXPECT_EQ(sources.New_configuration(), c.recorded);
    std::vector<std::string> messages = Messages(capture);
    ASSERT_EQ(messages.size(), 2 + c.lines);
    EXPECT_EQ(messages.front(), "[INFO] Updating service configuration from CLI");
    EXPECT_EQ(messages.back(), "[INFO] Updated service configuration from CLI");
  }
}

TEST_F(ConfigurationSourcesTest, TheAccountKeyVariablePair) {
  struct Case {
    Env env;
    std::optional<std::string> key;  // recorded "license.key"
    std::vector<std::string> lines;  // between the scan's first and last line
  };
  const Case cases[] = {
      {{}, std::nullopt, {}},
      {{{"QLMT_LICENSE_KEY", "qkey-123456"}}, "qkey-123456", {"[INFO] License key : qkey-1***"}},
      {{{"BRACKENHUB_LICENSE_KEY", "bkey-123456"}}, "bkey-123456", {"[INFO] License key : bkey-1***"}},
      // Both hold a key: the second visited wins.
      {{{"QLMT_LICENSE_KEY", "qkey-123456"}, {"BRACKENHUB_LICENSE_KEY", "bkey-123456"}},
       "bkey-123456",
       {"[INFO] License key : qkey-1***", "[INFO] License key : bkey-1***"}},
      // An empty one gives way to the other, whichever it is.
      {{{"QLMT_LICENSE_KEY", "qkey-123456"}, {"BRACKENHUB_LICENSE_KEY", ""}},
       "qkey-123456",
       {"[INFO] License key : qkey-1***"}},
      {{{"QLMT_LICENSE_KEY", ""}, {"BRACKENHUB_LICENSE_KEY", "bkey-123456"}},
       "bkey-123456",
       {"[INFO] License key : bkey-1***"}},
      // Defined but empty still counts.
      {{{"QLMT_LICENSE_KEY", ""}, {"BRACKENHUB_LICENSE_KEY", ""}},
       "",
       {"[INFO] License key : ***", "[INFO] License key : ***"}},
      {{{"QLMT_LICENSE_KEY", ""}}, "", {"[INFO] License key : ***"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    utiltest::CaptureLog capture(utillogger::WARNING);
    ConfigurationSources sources(root_.string(), capture.log());
    sources.UpdateServiceConfigurationFromENV(LookupIn(c.env));
    auto found = sources.New_configuration().find("license.key");
    if (c.key) {
      ASSERT_NE(found, sources.New_configuration().end());
      EXPECT_EQ(found->second, Value(*c.key));
    } else {
      EXPECT_EQ(found, sources.New_configuration().end());
    }
    std::vector<std::string> expected = {"[INFO] Updating service configuration from ENV"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back("[INFO] Updated service configuration from ENV");
    EXPECT_EQ(Messages(capture), expected);
  }
}

TEST_F(ConfigurationSourcesTest, EnvironmentIsVisitedInTableOrder) {
  sources_.UpdateServiceConfigurationFromENV(LookupIn(
      {{"SERVICE_LOG_LEVEL", "INFO"}, {"APM_HOST", ""}, {"AGENT_DATA_PORT", "20030"}, {"UNRELATED", "x"}}));
  EXPECT_EQ(Messages(capture_), (std::vector<std::string>{
                                    "[INFO] Updating service configuration from ENV",
                                    "[INFO] Server host : ",
                                    "[INFO] Agent data port : 20030",
                                    "[INFO] Service log level : INFO",
                                    "[INFO] Updated service configuration from ENV",
                                }));
}

TEST(ApplyNewConfigurationTest, RefusesUnknownKeysAndValuesOfAnotherKind) {
  Record record;
  EXPECT_FALSE(ApplyNewConfiguration({{"agent.data.port", int64_t{20030}}, {"license.key", std::string("k")}}, record));
  EXPECT_EQ(record.Agent_data_port, 20030);
  EXPECT_EQ(record.License_key, "k");

  utilerror::Error wrong_kind = ApplyNewConfiguration({{"agent.data.port", std::string("20030")}}, record);
  EXPECT_EQ(wrong_kind.Message(), "the value of \"agent.data.port\" is not of the setting's kind");
  utilerror::Error unknown = ApplyNewConfiguration({{"agent.port", int64_t{1}}}, record);
  EXPECT_EQ(unknown.Message(), "no setting \"agent.port\" in the configuration");
}

}  // namespace
}  // namespace installer
