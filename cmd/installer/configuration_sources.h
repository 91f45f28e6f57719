// Writing "configuration.json" from its four sources, weakest first: the
// existing file, the edition's default profile, the environment, the command
// line.
//
//   ConfigurationSources sources(root, log);
//   sources.UpdateServiceConfigurationFromFile();
//   sources.UpdateServiceConfigurationFromENV(utilstd::LookupEnv);
//   sources.UpdateServiceConfigurationFromCLI(arguments);   // the operation included
//   sources.SetDefaultConfigurationProfile();
//   sources.CreateServiceConfigurationFile();
//
// The environment and the command line fill New_configuration (configuration
// key -> typed value); the default profile then overwrites every setting of
// the file that has a default, so of the existing file only "license.key" and
// "apm.port" survive; New_configuration is applied last. The edition of the
// profile follows the account key given in the environment or on the command
// line only: a key that only the existing file holds counts as the cloud
// edition's.
//
// No step stops the run: every problem is logged and the file is still
// written with what the record then holds. A value that does not convert is
// recorded as what its conversion yields (0, false, or the nearest 64-bit
// limit) and so reaches the file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cmd/installer/settable_keys.h"
#include "internal/exporter/configuration/configuration.h"
#include "pkg/utilerror/error.h"
#include "pkg/utillogger/logger.h"

namespace installer {

using Value = std::variant<std::string, int64_t, bool>;
// Configuration key -> the value the environment or command line set.
using NewConfiguration = std::map<std::string, Value, std::less<>>;

// The value of an environment variable; empty when it is not defined (a
// variable defined with the empty value gives the empty text).
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Sets every key of `values` in the record; an error for a key or a value
// the record has no such field for (the record then holds the keys before it).
utilerror::Error ApplyNewConfiguration(const NewConfiguration& values, Record& record);

class ConfigurationSources {
 public:
  // The record of installation_root/conf/configuration.json, and the name
  // lists of the table.
  ConfigurationSources(const std::string& installation_root, utillogger::Log& log);

  // Checks one value given under `name` (a variable or an option), records it
  // under its configuration key and logs it. An unknown name is logged and
  // sets nothing.
  void SetServiceConfiguration(std::string_view name, std::string_view value);

  void UpdateServiceConfigurationFromFile();
  // Visits the variables in table order; a defined variable counts even when
  // empty. Of the two account-key variables, when both are defined, an empty
  // one gives way to one that holds a key; otherwise the second one wins.
  void UpdateServiceConfigurationFromENV(const EnvironmentLookup& lookup);
  // Every argument is looked at once: an option name followed by an argument
  // that is no option name sets that value. The last occurrence wins.
  void UpdateServiceConfigurationFromCLI(std::span<const std::string> arguments);
  void SetDefaultConfigurationProfile();
  void CreateServiceConfigurationFile();

  const NewConfiguration& New_configuration() const { return new_configuration_; }
  const Record& record() const { return record_; }

 private:
  bool IsOptionName(std::string_view argument) const;

  utillogger::Log& log_;
  Record record_;
  NameLists names_;
  NewConfiguration new_configuration_;
};

}  // namespace installer
