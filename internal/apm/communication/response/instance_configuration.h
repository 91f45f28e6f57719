// InstanceConfiguration: what the service knows about one registered
// application instance: its current status code, the agent details it was
// registered with, its settings (with their derived members) and the last
// applied collector answer, which is the base of the next merge.
//
// Settings are held as immutable snapshots (shared pointers to const), so a
// reader that took them keeps one consistent version without a lock while a
// newer answer replaces them.
//
// The per-instance file is <folder>/<instance identifier>.json. An identifier
// that could leave the folder or name another file ("\\", "/", ":", "..",
// control characters, the configuration file's own name) never becomes a
// file name: IsSafeFileIdentifier refuses it and InstanceFilePath fails.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/apm/communication/response/records.h"
#include "pkg/utilerror/error.h"

namespace response {

inline constexpr std::string_view kInstanceFileSuffix = ".json";

using ConfigInfoSnapshot = std::shared_ptr<const ConfigInfo>;

struct InstanceConfiguration {
  int64_t Response_code = 0;
  InstanceInformation Instance_information;
  ConfigInfoSnapshot Config_info = std::make_shared<const ConfigInfo>();
  ServerResponse Last_response;
  std::map<std::string, ConfigInfoSnapshot, std::less<>> Key_transaction_config_info;

  // Makes `answer` the current state: code, settings with derived members,
  // key-transaction settings (added or replaced, never removed) and the
  // merge base.
  void UpdateConfiguration(const ServerResponse& answer);

  // Writes `answer` as JSON to the instance's file in `folder`, created or
  // replaced in one step with permission bits 0644.
  utilerror::Error WriteConfiguration(const std::string& folder, const ServerResponse& answer) const;

  // The settings for a transaction name: the key-transaction entry under the
  // name without its first character when there is one, else Config_info.
  ConfigInfoSnapshot ConfigInfoFor(std::string_view transaction_name) const;
};

// A new entry: code 0, empty settings, a merge base with code 911 and the
// default settings, and the given agent details.
InstanceConfiguration InitInstanceConfiguration(InstanceInformation information);

// True when `identifier` may be used as a file name in the instance folder.
bool IsSafeFileIdentifier(std::string_view identifier);

// folder + "/" + identifier + ".json", or an error for an unsafe identifier.
utilerror::Result<std::string> InstanceFilePath(const std::string& folder, std::string_view identifier);

}  // namespace response
