// The three kinds of value an installer setting takes, and how a value text
// given in the environment or on the command line becomes one.
//
// An integer is decimal with an optional sign ("+" or "-"), no blanks, within
// the signed 64-bit range. A boolean is one of twelve spellings:
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False". A text is taken as it is.
//
// A value that does not convert still yields the value that is recorded for
// it: 0 or false when the text is not a number or boolean at all, the nearest
// limit of the 64-bit range for a number beyond it. The error says which:
//   parsing "0x10": invalid syntax
//   parsing "9223372036854775808": value out of range
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/utilerror/error.h"

namespace installer {

enum class ValueKind { kText, kInteger, kBoolean };

template <class T>
struct Converted {
  T value{};              // what is recorded, also when err is set
  utilerror::Error err;   // empty when the text converted
};

Converted<int64_t> ParseInteger(std::string_view text);
Converted<bool> ParseBoolean(std::string_view text);

}  // namespace installer
