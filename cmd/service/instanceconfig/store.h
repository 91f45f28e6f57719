// InstanceConfigurationStore: the per-instance agent configuration of the
// registered application instances, in memory and in the "conf" folder.
//
// Memory holds two maps under APM_instanceconfiguration_mutex: instance
// identifier -> instance id, and instance id -> InstanceConfiguration. Entries
// are immutable once stored: an update builds a new entry and swaps it in, so
// every lookup hands out snapshots that the caller reads without a lock.
// The mutex is held only for map access and the instance file's write.
//
// Files: one per instance identifier, "<conf>/<identifier>.json", holding the
// last applied answer. They serve status queries for instances not (yet)
// registered and keep a deleted instance (code 900) deleted across restarts.
// Identifiers that could leave the folder are never used as file names.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/apm/communication/response/instance_configuration.h"
#include "pkg/utilerror/error.h"
#include "pkg/utillogger/logger.h"

namespace instanceconfig {

using response::ConfigInfoSnapshot;
using response::InstanceConfiguration;
using response::InstanceInformation;

// What GetInstanceInfoFromInstanceIdentifier finds.
struct InstanceLookup {
  bool found = false;
  std::string instance_id;
  int64_t response_code = 0;
  ConfigInfoSnapshot config_info;  // never null when found
  InstanceInformation information;
};

class InstanceConfigurationStore {
 public:
  // `directory` is APMINSTANCE_CONFIGURATION_DIRECTORY (installation root + "conf").
  InstanceConfigurationStore(std::string directory, utillogger::Log& log);
  InstanceConfigurationStore(const InstanceConfigurationStore&) = delete;
  InstanceConfigurationStore& operator=(const InstanceConfigurationStore&) = delete;

  const std::string& Directory() const { return directory_; }

  // Registers a new instance: code 0, the defaults as merge base.
  void CreateInstanceDetails(const std::string& instance_id, const InstanceInformation& information);

  // Applies one raw collector answer to a registered instance (merge, update
  // when the code is 920 or changed, 900 removes the instance). False when
  // the instance is not registered or the answer does not parse.
  bool UpdateInstanceConfiguration(std::string_view answer, const std::string& instance_id);

  // Lookups by identifier.
  bool IsInstanceConfigurationAvailableForInstanceIdentifierInMemory(std::string_view identifier) const;
  InstanceLookup GetInstanceInfoFromInstanceIdentifier(std::string_view identifier,
                                                       std::string_view transaction_name) const;

  // Lookups by instance id.
  bool IsInstanceConfigurationAvailableForInstanceId(std::string_view instance_id) const;
  int64_t GetInstanceStatusFromInstanceId(std::string_view instance_id) const;  // 0 when absent
  bool IsInstanceActive(std::string_view instance_id) const;
  // The settings in force for a transaction; null when absent.
  ConfigInfoSnapshot GetInstanceConfiginfoFromInstanceId(std::string_view instance_id,
                                                         std::string_view transaction_name) const;
  InstanceInformation GetInstanceInformationFromInstanceId(std::string_view instance_id) const;
  InstanceInformation GetInstanceInformationForInstanceId(std::string_view instance_id) const {
    return GetInstanceInformationFromInstanceId(instance_id);
  }
  // The whole entry; null when absent.
  std::shared_ptr<const InstanceConfiguration> GetInstanceConfiguration(std::string_view instance_id) const;

  // File lookups.
  utilerror::Result<std::string> GetInstanceResponseFromFile(std::string_view identifier) const;
  int64_t GetInstanceStatusFromResponse(std::string_view answer) const;
  int64_t GetInstanceStatusForInstanceIdentifierInLocalfile(std::string_view identifier) const;
  bool IsInstanceConfigurationAvailableForInstanceIdentifierInLocalfile(std::string_view identifier) const;

  size_t Size() const;
  // The instance ids that have an entry, in no fixed order.
  std::vector<std::string> ConfiguredInstanceIds() const;

 private:
  using Entry = std::shared_ptr<const InstanceConfiguration>;
  // Transparent hashing: lookups by string_view without a copy.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Entry FindLocked(std::string_view instance_id) const;

  const std::string directory_;
  utillogger::Log& log_;

  mutable std::mutex APM_instanceconfiguration_mutex;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> Instance_identifier_map;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> Instance_configuration_map;
};

// The first 12 characters of an instance id, as logs show it (with "***").
inline constexpr int kInstanceIdVisibleChars = 12;

}  // namespace instanceconfig
