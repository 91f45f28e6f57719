#include "cmd/installer/value_kinds.h"

#include <array>
#include <limits>

#include "pkg/utilformat/format.h"

namespace installer {

namespace {

utilerror::Error InvalidSyntax(std::string_view text) {
  return utilerror::Error(utilformat::Sprintf("parsing %q: invalid syntax", text));
}

utilerror::Error OutOfRange(std::string_view text) {
  return utilerror::Error(utilformat::Sprintf("parsing %q: value out of range", text));
}

}  // namespace

Converted<int64_t> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return {0, InvalidSyntax(text)};
  for (char c : digits) {
    if (c < '0' || c > '9') return {0, InvalidSyntax(text)};
  }
  // Accumulate towards the sign's side so that the lowest value, whose
  // magnitude has no positive counterpart, converts as well.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (char c : digits) {
    const int digit = c - '0';
    if (negative) {
      if (value < (kMin + digit) / 10) return {kMin, OutOfRange(text)};
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10) return {kMax, OutOfRange(text)};
      value = value * 10 + digit;
    }
  }
  return {value, {}};
}

Converted<bool> ParseBoolean(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view spelling : kTrue) {
    if (text == spelling) return {true, {}};
  }
  for (std::string_view spelling : kFalse) {
    if (text == spelling) return {false, {}};
  }
  return {false, InvalidSyntax(text)};
}

}  // namespace installer
