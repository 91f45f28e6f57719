/*
 * Keeps the settings the collector sent for one instance, finds those that apply to a transaction
 * and stores the answer as a JSON file. InitInstanceConfiguration makes the entry that stands
 * until an answer comes; UpdateConfiguration then builds new ConfigInfo records with their derived
 * members and puts them in place, and ConfigInfoFor picks between them. WriteConfiguration changes
 * nothing in the entry and takes its file name from InstanceFilePath, which refuses identifiers
 * that cannot name a file.
 */
#include "internal/apm/communication/response/instance_configuration.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "internal/apm/communication/response/derived.h"
#include "pkg/utilformat/format.h"
#include "pkg/utilstd/paths.h"

namespace response {

namespace fs = std::filesystem;

void InstanceConfiguration::UpdateConfiguration(const ServerResponse& answer) {
  const InstanceData& data = answer.Instance_data;
  Response_code = data.Response_code;
  // The settings are copied and completed before they replace Config_info, so whoever still holds
  // the earlier snapshot goes on reading it unchanged.
  auto config = std::make_shared<ConfigInfo>(data.Config_info);
  BuildDerivedMembers(*config);
  Config_info = std::move(config);
  for (const TransactionSpecificConfig& specific : data.Transaction_specific_config) {
    auto key_config = std::make_shared<ConfigInfo>(specific.Config_info);
    BuildIgnoreSets(*key_config);
    ConfigInfoSnapshot snapshot = std::move(key_config);
    // All names of one entry share a single snapshot; a name that appears in two entries ends up
    // with the later one.
    for (const std::string& name : specific.Transactions) Key_transaction_config_info[name] = snapshot;
  }
  Last_response = answer;
}

ConfigInfoSnapshot InstanceConfiguration::ConfigInfoFor(std::string_view transaction_name) const {
  if (!transaction_name.empty() && !Key_transaction_config_info.empty()) {
    // Keys are looked up without the name's first character, so "/checkout" is found as
    // "checkout". The test for an empty name is needed because substr(1) throws on one.
    auto it = Key_transaction_config_info.find(transaction_name.substr(1));
    if (it != Key_transaction_config_info.end()) return it->second;
  }
  return Config_info;
}

utilerror::Error InstanceConfiguration::WriteConfiguration(const std::string& folder,
                                                           const ServerResponse& answer) const {
  // Marshalling comes before any file is opened, so an answer that cannot be written as JSON
  // leaves the stored file as it was.
  utilerror::Result<std::string> json = utiljson::Marshal(answer);
  if (!json.ok()) {
    return utilerror::Error(utilformat::Sprintf("cannot marshal instance configuration to write in file [%v]",
                                                json.error()));
  }
  utilerror::Result<std::string> path = InstanceFilePath(folder, Instance_information.Instance_identifier);
  if (!path.ok()) {
    return utilerror::Error(utilformat::Sprintf("cannot write instance configuration into file [%v]", path.error()));
  }
  // Written beside the target and renamed over it, so a reader sees the old
  // or the new file, never half of one.
  const fs::path target = utilstd::ToPath(*path);
  // Staying in the target's folder also keeps the rename within one file system, which it cannot
  // cross.
  const fs::path temp = utilstd::ToPath(*path + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out) out.write(json->data(), static_cast<std::streamsize>(json->size()));
    // Closing flushes the buffer, so a failure such as a full disk shows in the stream's state
    // here and not unnoticed in the destructor, after which the file would be renamed.
    if (out) out.close();
    if (!out) {
      // Saved at once, since removing the file may change errno.
      const int err = errno;
      std::error_code ignored;
      fs::remove(temp, ignored);
      return utilerror::Error(utilformat::Sprintf("cannot write instance configuration into file [open %s: %s]",
                                                  *path, std::strerror(err)));
    }
  }
  std::error_code ec;
  fs::permissions(temp,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace, ec);
  // The mode is set before the rename, so the file appears under its final name with the right
  // one. `ec` keeps the first failure of the two steps, and the clean-up below uses another
  // variable so as not to overwrite it.
  if (!ec) fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return utilerror::Error(
        utilformat::Sprintf("cannot write instance configuration into file [%s: %s]", *path, ec.message()));
  }
  return {};
}

InstanceConfiguration InitInstanceConfiguration(InstanceInformation information) {
  InstanceConfiguration entry;
  entry.Response_code = 0;
  entry.Instance_information = std::move(information);
  // The entry's own code is 0 while no answer has come, but Last_response already reads as an
  // active instance with the default settings.
  entry.Last_response.Instance_data.Response_code = kInstanceActive;
  entry.Last_response.Instance_data.Config_info = Default_server_config_info();
  return entry;
}

bool IsSafeFileIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier == "." ) return false;
  // Two dots are refused anywhere, so "a..b" is turned down as well as "..".
  if (identifier.find("..") != std::string_view::npos) return false;
  for (char c : identifier) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters;
    // the conversion lets UTF-8 identifiers through.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '/' || c == ':' || u < 0x20 || u == 0x7f) return false;
  }
  // Never the service's own configuration file.
  std::string lower(identifier);
  // Compared in lower case because "Configuration" names the same file where the file system
  // ignores case.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "configuration") return false;
  return true;
}

utilerror::Result<std::string> InstanceFilePath(const std::string& folder, std::string_view identifier) {
  if (!IsSafeFileIdentifier(identifier)) {
    return utilerror::Error(utilformat::Sprintf("instance identifier %s cannot name a file", identifier));
  }
  return utilstd::JoinPath(folder, std::string(identifier) + std::string(kInstanceFileSuffix));
}

}  // namespace response
