/*
 * Runs the store against a real temporary "conf" folder and a real log file, checking memory, file
 * and log text after each operation. Most tests register an instance, feed it raw JSON answers and
 * then query it by id or by identifier; the file lookups are also tested with no registration at
 * all. Together they pin down which answers take effect, what a deletion leaves behind, and what
 * happens when the file cannot be written or the identifier is unfit for a file name.
 */
#include "cmd/service/instanceconfig/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/utiltest/temp_root.h"

namespace instanceconfig {
namespace {

namespace fs = std::filesystem;

using utiltest::ReadFile;

// Each test gets a fresh folder, log and store, so no file or entry carries over from one test to
// the next.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "conf");
    log_ = std::make_unique<utillogger::Log>("service.log", (root_ / "logs").string(), utillogger::DEV);
    // Start returns an error object that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(log_->Start());
    store_ = std::make_unique<InstanceConfigurationStore>((root_ / "conf").string(), *log_);
  }

  // Stops the log before reading its file and starts it again afterwards, so a test can go on
  // using the store.
  std::string LogText() {
    log_->Stop();
    std::string text = ReadFile(root_ / "logs" / "service.log");
    EXPECT_FALSE(log_->Start());
    return text;
  }
  void Register(const std::string& id, const std::string& identifier = "PHP-Shop-web01-80") {
    InstanceInformation info;
    info.Instance_identifier = identifier;
    info.Agent_version_info = "1.0";
    store_->CreateInstanceDetails(id, info);
  }
  fs::path File(const std::string& identifier = "PHP-Shop-web01-80") { return root_ / "conf" / (identifier + ".json"); }
  // The lookup returns null for an unknown id and is dereferenced at once, so the id must be
  // registered.
  double Apdex(const std::string& id) { return store_->GetInstanceConfiginfoFromInstanceId(id, "")->Apdex_threshold; }

  // Members are destroyed in reverse order: the store goes before the log it refers to, and the
  // folder goes last.
  utiltest::TempRoot root_;
  std::unique_ptr<utillogger::Log> log_;
  std::unique_ptr<InstanceConfigurationStore> store_;
};

// The answer carries a code and an id but no settings, so any setting seen after applying it comes
// from the defaults.
const std::string kFirst = R"({"data":{"response-code":911,"instance-info":{"instanceid":"instance-0123456789abcdef"}}})";
const std::string kId = "instance-0123456789abcdef";

TEST_F(StoreTest, FirstAnswerAppliesDefaultsAndWritesFile) {
  Register(kId);
  // Registration alone leaves code 0, which does not count as active.
  EXPECT_EQ(store_->GetInstanceStatusFromInstanceId(kId), 0);
  EXPECT_FALSE(store_->IsInstanceActive(kId));
  ASSERT_TRUE(store_->UpdateInstanceConfiguration(kFirst, kId));
  EXPECT_TRUE(store_->IsInstanceActive(kId));
  auto config = store_->GetInstanceConfiginfoFromInstanceId(kId, "/x");
  EXPECT_EQ(config->Apdex_threshold, 0.5);
  EXPECT_EQ(config->Fernhollow_log_level, "WARNING");
  EXPECT_EQ(config->Transaction_trace_threshold, 2.0);
  // The file is parsed back to show that it holds the merged record: the bucket size of 500 does
  // not appear in the answer.
  response::ServerResponse written;
  ASSERT_FALSE(utiljson::Unmarshal(ReadFile(File()), written));
  EXPECT_EQ(written.Instance_data.Response_code, 911);
  EXPECT_EQ(written.Instance_data.Instance_info.Instance_id, kId);
  EXPECT_EQ(written.Instance_data.Config_info.Metricstore_dbmetric_bucket_size, 500);
  const std::string log = LogText();
  // The visible part "instance-012" is exactly 12 characters long.
  EXPECT_NE(log.find("Creating Instance details for instance [instance-012***]"), std::string::npos);
  EXPECT_NE(log.find("Updating Instance details for instance [instance-012***]"), std::string::npos);
  EXPECT_NE(log.find("Instance configuration successfully written into file [PHP-Shop-web01-80.json]"),
            std::string::npos);

  InstanceLookup found = store_->GetInstanceInfoFromInstanceIdentifier("PHP-Shop-web01-80", "");
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.instance_id, kId);
  EXPECT_EQ(found.response_code, 911);
  EXPECT_EQ(found.information.Agent_version_info, "1.0");
}

// Each step: an answer, whether it is accepted, then the code, apdex
// threshold and whether the file changed.
TEST_F(StoreTest, UpdateRuleAcrossAnswers) {
  struct Step {
    const char* name;
    std::string answer;
    bool accepted;
    int64_t code;
    double apdex;
    bool file_changes;
  };
  // The steps build on each other. The thresholds 3 and 4 sent without a code change are
  // discarded, so 0.5 remains until 920 brings 3. The second 920 and the final 911 name no
  // threshold and keep 3 from the merge base, yet both rewrite the file. The rejected answer with
  // threshold 8 shows that a wrongly typed code discards the settings next to it too.
  const Step steps[] = {
      {"first", kFirst, true, 911, 0.5, true},
      {"911 with new settings is ignored", R"({"data":{"response-code":911,"config_info":{"apdex.threshold":3}}})",
       true, 911, 0.5, false},
      {"absent code counts as unchanged", R"({"data":{"config_info":{"apdex.threshold":4}}})", true, 911, 0.5,
       false},
      {"920 applies", R"({"data":{"response-code":920,"config_info":{"apdex.threshold":3}}})", true, 920, 3, true},
      {"920 again re-applies", R"({"data":{"response-code":920}})", true, 920, 3, true},
      {"not JSON", "<html>busy</html>", false, 920, 3, false},
      {"wrong kind", R"({"data":{"response-code":"911","config_info":{"apdex.threshold":8}}})", false, 920, 3,
       false},
      {"back to 911 is a change", R"({"data":{"response-code":911}})", true, 911, 3, true},
  };
  Register(kId);
  std::string before;
  for (const Step& s : steps) {
    if (fs::exists(File())) {
      before = ReadFile(File());
      // With the file removed, its mere existence after the update tells whether the store wrote
      // it, even if the content would be the same.
      fs::remove(File());  // a rewrite brings it back
    }
    EXPECT_EQ(store_->UpdateInstanceConfiguration(s.answer, kId), s.accepted) << s.name;
    EXPECT_EQ(store_->GetInstanceStatusFromInstanceId(kId), s.code) << s.name;
    EXPECT_EQ(Apdex(kId), s.apdex) << s.name;
    EXPECT_EQ(fs::exists(File()), s.file_changes) << s.name;
    if (!fs::exists(File())) {
      // Puts the old content back after a step that wrote nothing, so the next step again starts
      // with a file.
      std::ofstream(File()) << before;
    }
  }
  EXPECT_NE(LogText().find("Cannot parse server response ["), std::string::npos);
}

TEST_F(StoreTest, DeletedInstanceLeavesMemoryAndKeeps900InFile) {
  Register(kId);
  ASSERT_TRUE(store_->UpdateInstanceConfiguration(kFirst, kId));
  // This answer names only the code; the file to update is found through the identifier given at
  // registration.
  ASSERT_TRUE(store_->UpdateInstanceConfiguration(R"({"data":{"response-code":900}})", kId));
  EXPECT_FALSE(store_->IsInstanceConfigurationAvailableForInstanceId(kId));
  EXPECT_FALSE(store_->IsInstanceConfigurationAvailableForInstanceIdentifierInMemory("PHP-Shop-web01-80"));
  EXPECT_EQ(store_->GetInstanceStatusForInstanceIdentifierInLocalfile("PHP-Shop-web01-80"), 900);
  // A later 911 does not bring the instance back, because updates need an existing entry; only a
  // new registration creates one.
  EXPECT_FALSE(store_->UpdateInstanceConfiguration(R"({"data":{"response-code":911}})", kId));
  const std::string log = LogText();
  EXPECT_NE(log.find("Deleting instance configuration for instance [instance-012***]"), std::string::npos);
  EXPECT_NE(log.find("Instance configuration should be created before updating configuration"), std::string::npos);
}

TEST_F(StoreTest, ConfiguredInstanceIdsFollowRegistrationAndDeletion) {
  EXPECT_TRUE(store_->ConfiguredInstanceIds().empty());
  Register(kId);
  // The second instance needs its own identifier, since a shared one would be redirected to the
  // newer id.
  Register("other-instance", "PHP-Shop-web02-80");
  std::vector<std::string> ids = store_->ConfiguredInstanceIds();
  // The ids come from an unordered map, so they are sorted before the comparison.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{kId, "other-instance"}));
  ASSERT_TRUE(store_->UpdateInstanceConfiguration(kFirst, kId));
  ASSERT_TRUE(store_->UpdateInstanceConfiguration(R"({"data":{"response-code":900}})", kId));
  EXPECT_EQ(store_->ConfiguredInstanceIds(), (std::vector<std::string>{"other-instance"}));
}

TEST_F(StoreTest, FailedWriteStillAppliesInMemory) {
  Register(kId);
  // Without its folder the file cannot be created, which forces the write error while the answer
  // itself stays valid.
  fs::remove_all(root_ / "conf");
  ASSERT_TRUE(store_->UpdateInstanceConfiguration(kFirst, kId));
  EXPECT_TRUE(store_->IsInstanceActive(kId));
  EXPECT_NE(LogText().find("Writing instance configuration failed [cannot write instance configuration into file ["),
            std::string::npos);
}

TEST_F(StoreTest, UnsafeIdentifierGetsNoFile) {
  // The ".." parts would lead out of "conf" if the identifier were used as a file name.
  const std::string identifier = "PHP-../../etc/x-web01-80";
  Register(kId, identifier);
  ASSERT_TRUE(store_->UpdateInstanceConfiguration(kFirst, kId));
  EXPECT_TRUE(store_->IsInstanceActive(kId));
  EXPECT_FALSE(store_->IsInstanceConfigurationAvailableForInstanceIdentifierInLocalfile(identifier));
  // A refused path gives the same 901 as a missing file.
  EXPECT_EQ(store_->GetInstanceStatusForInstanceIdentifierInLocalfile(identifier), 901);
  // Searching the whole root, not just "conf", also catches a file that landed in a neighbouring
  // folder.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    EXPECT_EQ(e.path().extension() == ".json", false) << e.path();
  }
}

// Existence and status are checked separately because they can disagree: "garbage" exists but
// reads as 901. No instance is registered, so the results come from the file alone.
TEST_F(StoreTest, FileLookups) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    int64_t code;
    bool exists;
  };
  const Case cases[] = {
      {"no file", nullptr, 901, false},
      {"no code means active", R"({"data":{}})", 911, true},
      {"deleted", R"({"data":{"response-code":900}})", 900, true},
      {"not JSON", "garbage", 901, true},
  };
  for (const Case& c : cases) {
    fs::remove(File());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the lookups read it.
    if (c.content) std::ofstream(File()) << c.content;
    EXPECT_EQ(store_->IsInstanceConfigurationAvailableForInstanceIdentifierInLocalfile("PHP-Shop-web01-80"), c.exists)
        << c.name;
    EXPECT_EQ(store_->GetInstanceStatusForInstanceIdentifierInLocalfile("PHP-Shop-web01-80"), c.code) << c.name;
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("Cannot read server response from ["), std::string::npos);
  EXPECT_NE(log.find("Checking if instance configuration available locally"), std::string::npos);
}

// The configured name is "checkout", and "/checkout" finds it once its leading slash is dropped,
// giving 0.1. "/other" matches no entry and falls back to the instance's general 0.5.
TEST_F(StoreTest, KeyTransactionLookupDropsFirstCharacter) {
  Register(kId);
  ASSERT_TRUE(store_->UpdateInstanceConfiguration(
      R"({"data":{"response-code":911,"transaction_specific_config":[{"transactions":["checkout"],
         "config_info":{"apdex.threshold":0.1,"webtransaction.rum.key":"rum"}}]}})",
      kId));
  EXPECT_EQ(store_->GetInstanceInfoFromInstanceIdentifier("PHP-Shop-web01-80", "/checkout").config_info->Apdex_threshold,
            0.1);
  EXPECT_EQ(store_->GetInstanceInfoFromInstanceIdentifier("PHP-Shop-web01-80", "/other").config_info->Apdex_threshold,
            0.5);
  EXPECT_EQ(store_->GetInstanceConfiginfoFromInstanceId(kId, "/checkout")->Webtransaction_rum_key, "rum");
  // For an unknown id, the settings lookup gives null while the information lookup gives an empty
  // record.
  EXPECT_EQ(store_->GetInstanceConfiginfoFromInstanceId("absent", "/checkout"), nullptr);
  EXPECT_EQ(store_->GetInstanceInformationFromInstanceId("absent"), InstanceInformation{});
}

}  // namespace
}  // namespace instanceconfig
