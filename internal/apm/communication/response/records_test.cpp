#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/apm/communication/response/instance_configuration.h"
#include "internal/apm/communication/response/records.h"
#include "pkg/utiltest/system.h"
#include "pkg/utiltest/temp_root.h"

namespace response {
namespace {

namespace fs = std::filesystem;

// The members the reference vectors cover, shaped like the vectors' types.
struct KeyTxnInfo {
  double Apdex = 0;
  bool Sql = false;
  static constexpr auto JsonFields() {
    return utiljson::Fields(utiljson::Field("apdex.threshold", &KeyTxnInfo::Apdex),
                            utiljson::Field("sql.capture.enabled", &KeyTxnInfo::Sql));
  }
};
struct KeyTxn {
  utiljson::List<std::string> Transactions;
  KeyTxnInfo Config;
  static constexpr auto JsonFields() {
    return utiljson::Fields(utiljson::Field("transactions", &KeyTxn::Transactions),
                            utiljson::Field("config_info", &KeyTxn::Config));
  }
};
struct SmallConfig {
  double Apdex = 0;
  std::string Level;
  static constexpr auto JsonFields() {
    return utiljson::Fields(utiljson::Field("apdex.threshold", &SmallConfig::Apdex),
                            utiljson::Field("fernhollow.log.level", &SmallConfig::Level));
  }
};
struct SmallData {
  int64_t Code = 0;
  InstanceInfo Info;
  utiljson::List<KeyTxn> Keys;
  SmallConfig Config;
  static constexpr auto JsonFields() {
    return utiljson::Fields(utiljson::Field("response-code", &SmallData::Code),
                            utiljson::Field("instance-info", &SmallData::Info),
                            utiljson::Field("transaction_specific_config", &SmallData::Keys),
                            utiljson::Field("config_info", &SmallData::Config));
  }
};
struct SmallResponse {
  SmallData Data;
  static constexpr auto JsonFields() { return utiljson::Fields(utiljson::Field("data", &SmallResponse::Data)); }
};

// Our record written, then read into the vectors' shape and written again.
std::string Project(const ServerResponse& r) {
  auto full = utiljson::Marshal(r);
  EXPECT_TRUE(full.ok());
  SmallResponse small;
  EXPECT_FALSE(utiljson::Unmarshal(*full, small));
  return *utiljson::Marshal(small);
}

using utiltest::ReadFile;

TEST(MergeRule, FollowsReferenceVectors) {
  utiljson::Any doc;
  ASSERT_FALSE(utiljson::Unmarshal(ReadFile(fs::path(APM_TESTDATA_DIR) / "json" / "merge.json"), doc));
  int checked = 0;
  for (const utiljson::Any& section : doc.Find("sections")->AsList()) {
    for (const utiljson::Any& v : section.Find("vectors")->AsList()) {
      const std::string name = v.Find("name")->AsString();
      if (const utiljson::Any* r = v.Find("reproduce"); r && r->IsBool() && !r->AsBool()) continue;
      ServerResponse stored;
      ASSERT_FALSE(utiljson::Unmarshal(v.Find("stored")->AsString(), stored)) << name;
      for (const utiljson::Any& step : v.Find("steps")->AsList()) {
        const std::string before = Project(stored);
        utilerror::Error err = utiljson::UnmarshalMerge(step.Find("answer")->AsString(), stored);
        const bool want_error = !step.Find("error")->IsNull();
        EXPECT_EQ(static_cast<bool>(err), want_error) << name;
        if (want_error) {
          EXPECT_EQ(Project(stored), before) << name << ": a failed merge changes nothing";
        } else {
          EXPECT_EQ(Project(stored), step.Find("result")->AsString()) << name;
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 20);
}

TEST(ServerResponseJson, WritesEveryMemberInOrder) {
  InstanceConfiguration entry = InitInstanceConfiguration({});
  auto json = utiljson::Marshal(entry.Last_response);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            "{\"data\":{\"response-code\":911,\"agent_update_available\":0,\"service_update_available\":\"\","
            "\"agent_type\":\"\",\"instance-info\":{\"instanceid\":\"\"},\"transaction_specific_config\":null,"
            "\"config_info\":{\"apdex.threshold\":0.5,\"fernhollow.log.level\":\"WARNING\","
            "\"bgtransaction.record.cputime.enabled\":false,\"bgtransaction.record.memory.allocation.enabled\":false,"
            "\"bgtransaction.trace.enabled\":false,\"bgtransaction.trace.threshold\":5,"
            "\"bgtransaction.tracking.enabled\":false,\"bgtransaction.tracking.request.interval\":1,"
            "\"capture.http.network.bytes\":false,\"http.errors.ignore\":\"\",\"sql.capture.enabled\":false,"
            "\"transaction.trace.enabled\":false,\"transaction.trace.threshold\":2,"
            "\"transaction.tracking.request.interval\":1,\"webtransaction.record.cputime.enabled\":false,"
            "\"webtransaction.record.memory.allocation.enabled\":false,"
            "\"webtransaction.trace.input.params.ignore\":\"\",\"webtransaction.trace.input.params.record\":false,"
            "\"webtransaction.trace.request.headers.ignore\":\"\","
            "\"webtransaction.trace.request.headers.record\":false,\"transaction.trace.sql.parametrize\":false,"
            "\"metricstore.metric.bucket.size\":250,\"metricstore.dbmetric.bucket.size\":500,"
            "\"transaction.tracestore.size\":30,\"metricstore.bgmetric.bucket.size\":250,"
            "\"transaction.skip.listening\":\"\",\"transaction.trace.sql.stacktrace.threshold\":3,"
            "\"webtransaction.rum.key\":\"\",\"transaction.skip.patterns\":\"\",\"transaction.grouping\":\"\","
            "\"transaction.prefix.grouping\":\"\",\"webtransaction.naming.use.requesturl\":false,"
            "\"capture.all.traces\":false}}}");
}

TEST(UpdateConfiguration, KeyTransactionsAddedOrReplacedNeverRemoved) {
  InstanceConfiguration entry = InitInstanceConfiguration({});
  ServerResponse answer = entry.Last_response;
  ASSERT_FALSE(utiljson::UnmarshalMerge(
      R"({"data":{"response-code":920,"config_info":{"apdex.threshold":1.5,"http.errors.ignore":"404"},
          "transaction_specific_config":[{"transactions":["checkout","cart"],
          "config_info":{"apdex.threshold":0.25,"http.errors.ignore":"500","transaction.grouping":"^/a=b"}}]}})",
      answer));
  entry.UpdateConfiguration(answer);
  EXPECT_EQ(entry.Response_code, 920);
  EXPECT_EQ(entry.Config_info->Apdex_threshold, 1.5);
  EXPECT_TRUE(entry.Config_info->Http_errors_ignore_list.Exists(404));
  EXPECT_EQ(entry.ConfigInfoFor("/checkout")->Apdex_threshold, 0.25);
  EXPECT_TRUE(entry.ConfigInfoFor("/checkout")->Http_errors_ignore_list.Exists(500));
  EXPECT_TRUE(entry.ConfigInfoFor("/checkout")->Transaction_grouping_regex_map.empty());  // only the sets
  EXPECT_EQ(entry.ConfigInfoFor("checkout")->Apdex_threshold, 1.5);  // first character dropped: "heckout"
  EXPECT_EQ(entry.ConfigInfoFor("")->Apdex_threshold, 1.5);

  ConfigInfoSnapshot held = entry.ConfigInfoFor("/cart");
  ASSERT_FALSE(utiljson::UnmarshalMerge(
      R"({"data":{"transaction_specific_config":[{"transactions":["cart"],"config_info":{"apdex.threshold":9}}]}})",
      answer));
  entry.UpdateConfiguration(answer);
  EXPECT_EQ(entry.ConfigInfoFor("/cart")->Apdex_threshold, 9);
  EXPECT_EQ(entry.ConfigInfoFor("/checkout")->Apdex_threshold, 0.25);  // no longer listed, kept
  EXPECT_EQ(held->Apdex_threshold, 0.25);                              // a held snapshot never changes
}

TEST(InstanceFile, UnsafeIdentifiersNeverNameAFile) {
  struct Case {
    std::string identifier;
    bool safe;
  };
  const Case cases[] = {
      {"PHP-MyShop-web01-80", true},   {"PHP-a/b-web01-80", false}, {"PHP-a\\b-web01-80", false},
      {"PHP-C:x-web01-80", false},     {"..-x-y-1", false},         {"PHP-a..b-h-1", false},
      {std::string("PHP-a\0b-h-1", 11), false}, {"PHP-a\nb-h-1", false}, {"Configuration", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSafeFileIdentifier(c.identifier), c.safe) << c.identifier;
    EXPECT_EQ(InstanceFilePath("/conf", c.identifier).ok(), c.safe) << c.identifier;
  }
}

TEST(InstanceFile, WrittenWholeWithMode0644) {
  utiltest::TempRoot dir;
  InstanceConfiguration entry = InitInstanceConfiguration({.Instance_identifier = "PHP-Shop-web01-80"});
  ASSERT_FALSE(entry.WriteConfiguration(dir.string(), entry.Last_response));
  const fs::path file = dir / "PHP-Shop-web01-80.json";
  EXPECT_EQ(ReadFile(file), *utiljson::Marshal(entry.Last_response));
  if (utiltest::kPosixFileModes) {
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  EXPECT_FALSE(fs::exists(dir / "PHP-Shop-web01-80.json.tmp"));

  utilerror::Error missing = entry.WriteConfiguration((dir / "absent").string(), entry.Last_response);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message().rfind("cannot write instance configuration into file [", 0), 0u);

  InstanceConfiguration unsafe = InitInstanceConfiguration({.Instance_identifier = "PHP-../../x-h-1"});
  EXPECT_TRUE(unsafe.WriteConfiguration(dir.string(), unsafe.Last_response));
}

}  // namespace
}  // namespace response
