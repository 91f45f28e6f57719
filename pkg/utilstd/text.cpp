#include "pkg/utilstd/text.h"

#include <charconv>

#include "pkg/utilstd/unicode.h"

namespace utilstd {

namespace {

// Calls fn(piece) for each piece of `text` between separators; n separators
// give n + 1 pieces.
template <class Fn>
void ForEachPiece(std::string_view text, char separator, Fn&& fn) {
  for (;;) {
    const std::size_t at = text.find(separator);
    fn(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

bool ParseInt64(std::string_view piece, int64_t& out) {
  std::string_view digits = piece;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars takes "-" but not "+"; the sign was checked above.
  if (piece.front() == '+') piece.remove_prefix(1);
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out);
  return ec == std::errc() && end == piece.data() + piece.size();
}

utildatatype::Set<int64_t> ConvertCommaSeparatedStringToSet(std::string_view text) {
  utildatatype::Set<int64_t> set;
  if (text.empty()) return set;
  ForEachPiece(text, ',', [&](std::string_view piece) {
    int64_t value = 0;
    if (ParseInt64(piece, value)) set.Insert(value);
  });
  return set;
}

std::pair<std::string, std::string> ReturnKeyAndValueFromString(std::string_view text) {
  const std::size_t at = text.rfind('=');
  if (at == std::string_view::npos) return {};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

StringMap ConvertNewlineSeparatedStringToKeyValuePairBasedOnEqual(std::string_view text) {
  StringMap map;
  if (text.empty()) return map;
  ForEachPiece(text, '\n', [&](std::string_view line) {
    auto [key, value] = ReturnKeyAndValueFromString(line);
    map[RemoveWhiteSpace(key)] = RemoveWhiteSpace(value);
  });
  return map;
}

StringMap ConvertNewlineSeparatedStringToKeyValuePairBasedOnEqualAndComma(std::string_view text) {
  StringMap map;
  if (text.empty()) return map;
  ForEachPiece(text, '\n', [&](std::string_view line) {
    auto [key, value] = ReturnKeyAndValueFromString(line);
    const std::string keys = RemoveWhiteSpace(key);
    const std::string clean_value = RemoveWhiteSpace(value);
    ForEachPiece(keys, ',', [&](std::string_view piece) { map[std::string(piece)] = clean_value; });
  });
  return map;
}

std::string RemoveWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

bool HasPrefixCaseInsensitive(std::string_view text, std::string_view prefix) {
  const std::string lower_text = ToLower(text);
  const std::string lower_prefix = ToLower(prefix);
  return lower_text.size() >= lower_prefix.size() &&
         lower_text.compare(0, lower_prefix.size(), lower_prefix) == 0;
}

}  // namespace utilstd
