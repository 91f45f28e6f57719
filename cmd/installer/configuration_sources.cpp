#include "cmd/installer/configuration_sources.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/exporter/configuration/edition.h"
#include "internal/exporter/configuration/proxy.h"
#include "pkg/utilformat/format.h"
#include "pkg/utilstd/paths.h"

namespace installer {

using utillogger::INFO;
using utillogger::WARNING;

namespace {

// How many characters of the account key a log line shows.
constexpr int kShownKeyCharacters = 6;

}  // namespace

utilerror::Error ApplyNewConfiguration(const NewConfiguration& values, Record& record) {
  for (const auto& [key, value] : values) {
    const SettableKey* row = FindByKey(key);
    if (row == nullptr) return utilerror::Error(utilformat::Sprintf("no setting %q in the configuration", key));
    const bool applied = std::visit(
        [&](auto member, const auto& given) {
          using Field = std::remove_reference_t<decltype(record.*member)>;
          if constexpr (std::is_same_v<Field, std::decay_t<decltype(given)>>) {
            record.*member = given;
            return true;
          } else {
            return false;
          }
        },
        row->field, value);
    if (!applied) {
      return utilerror::Error(utilformat::Sprintf("the value of %q is not of the setting's kind", key));
    }
  }
  return {};
}

ConfigurationSources::ConfigurationSources(const std::string& installation_root, utillogger::Log& log)
    : log_(log),
      record_(configuration::InitConfiguration(
          utilstd::JoinPath(installation_root, configuration::kConfigurationDirectory),
          std::string(configuration::kConfigurationFileName))),
      names_(GenerateConfigurationKeyList()) {}

bool ConfigurationSources::IsOptionName(std::string_view argument) const {
  return std::find(names_.options.begin(), names_.options.end(), argument) != names_.options.end();
}

void ConfigurationSources::SetServiceConfiguration(std::string_view name, std::string_view value) {
  const SettableKey* row = FindByName(name);
  if (row == nullptr) {
    log_.LogMessage(INFO, "Provided configuration key is not valid [%v]", name);
    return;
  }
  const std::string key(row->key);
  switch (row->Kind()) {
    case ValueKind::kText: {
      new_configuration_[key] = std::string(value);
      switch (row->shown) {
        case Shown::kFirstSix:
          log_.LogMessage(INFO, row->success_line, kShownKeyCharacters, value);
          break;
        case Shown::kPasswordMasked:
          log_.LogMessage(INFO, row->success_line, configuration::MaskURLPassword(value));
          break;
        case Shown::kAsIs:
          log_.LogMessage(INFO, row->success_line, value);
          break;
      }
      return;
    }
    case ValueKind::kInteger: {
      Converted<int64_t> number = ParseInteger(value);
      new_configuration_[key] = number.value;
      if (number.err) {
        log_.LogMessage(INFO, row->invalid_line, value, number.err);
      } else {
        log_.LogMessage(INFO, row->success_line, number.value);
      }
      return;
    }
    case ValueKind::kBoolean: {
      Converted<bool> flag = ParseBoolean(value);
      new_configuration_[key] = flag.value;
      if (flag.err) {
        log_.LogMessage(INFO, row->invalid_line, value, flag.err);
      } else {
        log_.LogMessage(INFO, row->success_line, flag.value);
      }
      return;
    }
  }
}

void ConfigurationSources::UpdateServiceConfigurationFromFile() {
  log_.LogMessage(INFO, "Updating service configuration from file");
  if (utilerror::Error err = record_.ReadConfigurationFile()) {
    log_.LogMessage(WARNING, "Cannot read service configuration file [%v]", err);
    return;
  }
  log_.LogMessage(INFO, "Updated service configuration from file");
}

void ConfigurationSources::UpdateServiceConfigurationFromENV(const EnvironmentLookup& lookup) {
  log_.LogMessage(INFO, "Updating service configuration from ENV");
  for (const SettableKey& row : SettableKeys()) {
    std::vector<std::pair<std::string_view, std::string>> defined;
    for (std::string_view variable : row.variables) {
      if (std::optional<std::string> value = lookup(std::string(variable))) defined.emplace_back(variable, *value);
    }
    // Both account-key variables: an empty one must not undo the other's key.
    const auto empty = [](const auto& d) { return d.second.empty(); };
    if (defined.size() > 1 && !std::all_of(defined.begin(), defined.end(), empty)) {
      std::erase_if(defined, empty);
    }
    for (const auto& [variable, value] : defined) SetServiceConfiguration(variable, value);
  }
  log_.LogMessage(INFO, "Updated service configuration from ENV");
}

void ConfigurationSources::UpdateServiceConfigurationFromCLI(std::span<const std::string> arguments) {
  log_.LogMessage(INFO, "Updating service configuration from CLI");
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (IsOptionName(arguments[i]) && !IsOptionName(arguments[i + 1])) {
      SetServiceConfiguration(arguments[i], arguments[i + 1]);
    }
  }
  log_.LogMessage(INFO, "Updated service configuration from CLI");
}

void ConfigurationSources::SetDefaultConfigurationProfile() {
  log_.LogMessage(INFO, "Applying default configuration profile");
  std::string_view license_key;
  if (auto found = new_configuration_.find("license.key"); found != new_configuration_.end()) {
    if (const std::string* text = std::get_if<std::string>(&found->second)) license_key = *text;
  }
  record_.SetDefaultConfiguration(configuration::EditionForLicenseKey(license_key));
  log_.LogMessage(INFO, "Applied default configuration profile");
}

void ConfigurationSources::CreateServiceConfigurationFile() {
  log_.LogMessage(INFO, "Creating service configuration file");
  if (utilerror::Error err = ApplyNewConfiguration(new_configuration_, record_)) {
    log_.LogMessage(WARNING, "Cannot update new configurations [%v]", err);
  }
  if (utilerror::Error err = record_.WriteConfigurationFile()) {
    log_.LogMessage(WARNING, "Cannot create service configuration file [%v]", err);
    return;
  }
  log_.LogMessage(INFO, "Created service configuration file");
}

}  // namespace installer
