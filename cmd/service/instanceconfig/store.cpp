/*
 * Keeps the current configuration of each registered instance and applies collector answers to it.
 * Registration creates an entry with code 0; each later answer is merged over the last applied
 * one, written to the instance's file and then swapped into memory, or removes the entry when the
 * code is 900. Lookups take a shared pointer under the mutex and read the entry after releasing
 * it, which works because stored entries are not modified. The file lookups work from the
 * identifier alone and need neither a registration nor the mutex.
 */
#include "cmd/service/instanceconfig/store.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "pkg/utilformat/format.h"
#include "pkg/utilstd/paths.h"

namespace instanceconfig {

namespace fs = std::filesystem;
using response::ServerResponse;

// The log is held by reference, so it has to outlive the store.
InstanceConfigurationStore::InstanceConfigurationStore(std::string directory, utillogger::Log& log)
    : directory_(std::move(directory)), log_(log) {}

void InstanceConfigurationStore::CreateInstanceDetails(const std::string& instance_id,
                                                       const InstanceInformation& information) {
  log_.LogMessage(utillogger::INFO, "Creating Instance details for instance [%.*s***]", kInstanceIdVisibleChars,
                  instance_id);
  // The entry is built before the lock is taken, which keeps the locked part down to the two map
  // writes.
  auto entry = std::make_shared<const InstanceConfiguration>(response::InitInstanceConfiguration(information));
  std::lock_guard<std::mutex> lock(APM_instanceconfiguration_mutex);
  // Registering a known identifier under a new id redirects the identifier to that id, while the
  // entry of the older id stays in the other map.
  Instance_identifier_map[information.Instance_identifier] = instance_id;
  Instance_configuration_map[instance_id] = std::move(entry);
}

bool InstanceConfigurationStore::UpdateInstanceConfiguration(std::string_view answer, const std::string& instance_id) {
  // The lock covers the whole update, file write included, so two answers for one instance cannot
  // interleave and leave file and memory with different results.
  std::lock_guard<std::mutex> lock(APM_instanceconfiguration_mutex);
  Entry current = FindLocked(instance_id);
  if (!current) {
    log_.LogMessage(utillogger::WARNING, "Instance configuration should be created before updating configuration");
    return false;
  }
  // Merging into a copy leaves the stored entry untouched when parsing fails. Fields the answer
  // omits keep their last applied values, the response code among them.
  ServerResponse merged = current->Last_response;
  if (utilerror::Error err = utiljson::UnmarshalMerge(answer, merged)) {
    log_.LogMessage(utillogger::WARNING, "Cannot parse server response [%v]", err);
    return false;
  }
  const int64_t code = merged.Instance_data.Response_code;
  std::shared_ptr<InstanceConfiguration> next;
  // With 911 stored, another 911 carrying new settings changes nothing: merged is dropped and does
  // not become the base of the next merge. A repeated 920 passes each time, and the first answer
  // after registration passes because its code differs from 0.
  if (code == response::kInstanceSettingsChanged || code != current->Response_code) {
    log_.LogMessage(utillogger::INFO, "Updating Instance details for instance [%.*s***]", kInstanceIdVisibleChars,
                    instance_id);
    // Readers may still hold the current entry, so the changes go into a copy.
    next = std::make_shared<InstanceConfiguration>(*current);
    // A failed write is only logged; the new settings still take effect in memory, and the file
    // then lags behind them.
    if (utilerror::Error err = next->WriteConfiguration(directory_, merged)) {
      log_.LogMessage(utillogger::WARNING, "Writing instance configuration failed [%v]", err);
    } else {
      log_.LogMessage(utillogger::INFO, "Instance configuration successfully written into file [%s]",
                      next->Instance_information.Instance_identifier + std::string(response::kInstanceFileSuffix));
    }
    next->UpdateConfiguration(merged);
  }
  // Removal comes after the write above, so the file already records code 900 when the instance
  // leaves memory.
  if (code == response::kInstanceDeleted) {
    auto it = Instance_identifier_map.find(current->Instance_information.Instance_identifier);
    // The identifier may have been registered again under another id since; its mapping is erased
    // only if it still points to this instance.
    if (it != Instance_identifier_map.end() && it->second == instance_id) Instance_identifier_map.erase(it);
    // The find cannot miss, because the lock has been held since FindLocked succeeded. The shared
    // pointer in current keeps the entry alive after the erase.
    Instance_configuration_map.erase(Instance_configuration_map.find(instance_id));
    log_.LogMessage(utillogger::INFO, "Deleting instance configuration for instance [%.*s***]",
                    kInstanceIdVisibleChars, instance_id);
  } else if (next) {
    Instance_configuration_map.find(instance_id)->second = std::move(next);
  }
  // True means the answer was understood, even if it was ignored as unchanged or its file could
  // not be written.
  return true;
}

// The caller must already hold the mutex. Locking here would deadlock, since std::mutex is not
// recursive.
InstanceConfigurationStore::Entry InstanceConfigurationStore::FindLocked(std::string_view instance_id) const {
  auto it = Instance_configuration_map.find(instance_id);
  return it == Instance_configuration_map.end() ? nullptr : it->second;
}

bool InstanceConfigurationStore::IsInstanceConfigurationAvailableForInstanceIdentifierInMemory(
    std::string_view identifier) const {
  std::lock_guard<std::mutex> lock(APM_instanceconfiguration_mutex);
  return Instance_identifier_map.find(identifier) != Instance_identifier_map.end();
}

InstanceLookup InstanceConfigurationStore::GetInstanceInfoFromInstanceIdentifier(
    std::string_view identifier, std::string_view transaction_name) const {
  InstanceLookup result;
  Entry entry;
  {
    // Both maps are read under one lock so that id and entry belong together; the copying below
    // runs on the snapshot without it.
    std::lock_guard<std::mutex> lock(APM_instanceconfiguration_mutex);
    auto id = Instance_identifier_map.find(identifier);
    if (id == Instance_identifier_map.end()) return result;
    result.instance_id = id->second;
    entry = FindLocked(id->second);
  }
  // An identifier without an entry returns found as false although instance_id is already filled
  // in, so callers have to test found.
  if (!entry) return result;
  result.found = true;
  result.response_code = entry->Response_code;
  result.config_info = entry->ConfigInfoFor(transaction_name);
  result.information = entry->Instance_information;
  return result;
}

bool InstanceConfigurationStore::IsInstanceConfigurationAvailableForInstanceId(std::string_view instance_id) const {
  std::lock_guard<std::mutex> lock(APM_instanceconfiguration_mutex);
  return FindLocked(instance_id) != nullptr;
}

std::shared_ptr<const InstanceConfiguration> InstanceConfigurationStore::GetInstanceConfiguration(
    std::string_view instance_id) const {
  std::lock_guard<std::mutex> lock(APM_instanceconfiguration_mutex);
  return FindLocked(instance_id);
}

// The result 0 has two meanings: the id is unknown, or it is registered and no answer has been
// applied yet.
int64_t InstanceConfigurationStore::GetInstanceStatusFromInstanceId(std::string_view instance_id) const {
  Entry entry = GetInstanceConfiguration(instance_id);
  return entry ? entry->Response_code : 0;
}

bool InstanceConfigurationStore::IsInstanceActive(std::string_view instance_id) const {
  return response::IsActiveCode(GetInstanceStatusFromInstanceId(instance_id));
}

ConfigInfoSnapshot InstanceConfigurationStore::GetInstanceConfiginfoFromInstanceId(
    std::string_view instance_id, std::string_view transaction_name) const {
  Entry entry = GetInstanceConfiguration(instance_id);
  return entry ? entry->ConfigInfoFor(transaction_name) : nullptr;
}

// An unknown id gives a default-constructed record, which a caller cannot tell from a registered
// one with empty fields.
InstanceInformation InstanceConfigurationStore::GetInstanceInformationFromInstanceId(
    std::string_view instance_id) const {
  Entry entry = GetInstanceConfiguration(instance_id);
  return entry ? entry->Instance_information : InstanceInformation{};
}

// The list is a copy, so an id in it may be gone by the time the caller looks it up.
std::vector<std::string> InstanceConfigurationStore::ConfiguredInstanceIds() const {
  std::lock_guard<std::mutex> lock(APM_instanceconfiguration_mutex);
  std::vector<std::string> ids;
  ids.reserve(Instance_configuration_map.size());
  for (const auto& [id, entry] : Instance_configuration_map) ids.push_back(id);
  return ids;
}

size_t InstanceConfigurationStore::Size() const {
  std::lock_guard<std::mutex> lock(APM_instanceconfiguration_mutex);
  return Instance_configuration_map.size();
}

utilerror::Result<std::string> InstanceConfigurationStore::GetInstanceResponseFromFile(
    std::string_view identifier) const {
  utilerror::Result<std::string> path = response::InstanceFilePath(directory_, identifier);
  // An identifier that gives no acceptable path ends here, before the file system is touched.
  if (!path.ok()) return path.error();
  std::error_code ec;
  fs::file_status status = fs::status(utilstd::ToPath(*path), ec);
  if (ec) return utilerror::Error(utilformat::Sprintf("stat %s: %s", *path, ec.message()));
  // Checking the type first keeps directories and pipes from being opened; reading a pipe could
  // block.
  if (!fs::is_regular_file(status)) {
    utilerror::Error err(utilformat::Sprintf("read %s: not a regular file", *path));
    log_.LogMessage(utillogger::WARNING, "Cannot read [%s] [%v]", *path, err);
    return err;
  }
  std::ifstream in(utilstd::ToPath(*path), std::ios::binary);
  std::string bytes;
  if (in) {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A failed open sets the fail bit without the end-of-file bit and is reported here. An empty
  // file passes and yields an empty string.
  if (!in && !in.eof()) {
    utilerror::Error err(utilformat::Sprintf("open %s: %s", *path, std::strerror(errno)));
    log_.LogMessage(utillogger::WARNING, "Cannot read [%s] [%v]", *path, err);
    return err;
  }
  return bytes;
}

int64_t InstanceConfigurationStore::GetInstanceStatusFromResponse(std::string_view answer) const {
  ServerResponse parsed;
  // The code is preset so that an answer without one counts as active: {"data":{}} gives 911.
  parsed.Instance_data.Response_code = response::kInstanceActive;
  if (utilerror::Error err = utiljson::Unmarshal(answer, parsed)) {
    log_.LogMessage(utillogger::WARNING, "Cannot parse server response [%v]", err);
    return response::kInstanceUnreadable;
  }
  return parsed.Instance_data.Response_code;
}

// A missing file, a refused identifier and unparsable content all end as kInstanceUnreadable; only
// the log tells them apart.
int64_t InstanceConfigurationStore::GetInstanceStatusForInstanceIdentifierInLocalfile(
    std::string_view identifier) const {
  utilerror::Result<std::string> bytes = GetInstanceResponseFromFile(identifier);
  if (!bytes.ok()) {
    log_.LogMessage(utillogger::WARNING, "Cannot read server response from [%v]", bytes.error());
    return response::kInstanceUnreadable;
  }
  return GetInstanceStatusFromResponse(*bytes);
}

bool InstanceConfigurationStore::IsInstanceConfigurationAvailableForInstanceIdentifierInLocalfile(
    std::string_view identifier) const {
  log_.LogMessage(utillogger::INFO, "Checking if instance configuration available locally");
  utilerror::Result<std::string> path = response::InstanceFilePath(directory_, identifier);
  if (!path.ok()) return false;
  std::error_code ec;
  (void)fs::status(utilstd::ToPath(*path), ec);
  // A missing file shows up as an error in ec. Content is not examined, so a file holding garbage
  // still counts as available while its status reads as unreadable.
  return !ec;
}

}  // namespace instanceconfig
