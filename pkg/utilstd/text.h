// Splitting configuration texts into sets and maps, and comparing prefixes.
// Each rule is exact: the collector's settings pass through these functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pkg/utildatatype/set.h"

namespace utilstd {

using StringMap = std::unordered_map<std::string, std::string>;

// Splits at every ","; each piece that is a decimal integer (optional sign,
// digits only, no blanks, within the 64-bit range) becomes a member, other
// pieces are skipped. "404, 500" holds only 404.
utildatatype::Set<int64_t> ConvertCommaSeparatedStringToSet(std::string_view text);

// Splits at the last "=": {what precedes it, what follows it}. Without "="
// both are empty. "a=b=c" gives {"a=b", "c"}.
std::pair<std::string, std::string> ReturnKeyAndValueFromString(std::string_view text);

// One entry per line-feed-separated line: key and value by
// ReturnKeyAndValueFromString, every blank (byte 32) removed from both; a
// later line replaces an earlier one with the same key, and a line without
// "=" stores "" under "". Carriage returns stay in the value. Empty text
// gives an empty map.
StringMap ConvertNewlineSeparatedStringToKeyValuePairBasedOnEqual(std::string_view text);

// As above, but the key is split at every "," and each piece (the empty one
// included) gets the line's value: "a,b=c" gives a->c and b->c.
StringMap ConvertNewlineSeparatedStringToKeyValuePairBasedOnEqualAndComma(std::string_view text);

// A decimal integer: optional sign, digits only, no blanks, within the 64-bit
// range. False (out unchanged) for anything else.
bool ParseInt64(std::string_view text, int64_t& out);

// The text with every blank (byte 32) removed; tabs and line ends stay.
std::string RemoveWhiteSpace(std::string_view text);

// True when `text`, lower-cased, begins with `prefix`, lower-cased (full
// Unicode lower-casing, see unicode.h).
bool HasPrefixCaseInsensitive(std::string_view text, std::string_view prefix);

}  // namespace utilstd
