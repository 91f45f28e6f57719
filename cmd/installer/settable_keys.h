// The settings the installer takes from the environment and the command line:
// one row per configuration key with its environment variables, its long and
// short option, the kind of its value, the field of the configuration record
// it sets and its two log lines. Every other part of the installer (the name
// lists, the checks, the environment and command-line scans, applying the
// values to the record) is driven by this one table.
//
// Names are compared exactly: "-ASP" is not "-asp".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/installer/value_kinds.h"
#include "internal/exporter/configuration/configuration.h"

namespace installer {

// How the success line shows a text value.
enum class Shown {
  kAsIs,
  kFirstSix,        // the account key: its first six characters, then "***"
  kPasswordMasked,  // a URL: the password of its user part as "***"
};

using Record = configuration::ExporterConfiguration;
using RecordField = std::variant<std::string Record::*, int64_t Record::*, bool Record::*>;

struct SettableKey {
  std::string_view key;  // the JSON key of configuration.json
  std::span<const std::string_view> variables;
  std::string_view long_option;
  std::string_view short_option;
  RecordField field;
  std::string_view success_line;  // one argument: the recorded value
  std::string_view invalid_line;  // the value as given and the error; integers and booleans only
  Shown shown = Shown::kAsIs;

  ValueKind Kind() const;
};

// The rows, in the order the environment is visited.
std::span<const SettableKey> SettableKeys();

// The row that has `name` as an environment variable, a long or a short
// option; null for any other name.
const SettableKey* FindByName(std::string_view name);

// The row of a configuration key; null for any other key.
const SettableKey* FindByKey(std::string_view key);

// Every environment variable and every option name of the table.
struct NameLists {
  std::vector<std::string_view> variables;
  std::vector<std::string_view> options;
};
NameLists GenerateConfigurationKeyList();

}  // namespace installer
