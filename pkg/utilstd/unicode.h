// UTF-8 decoding and Unicode lower-casing.
//
// ToLower lower-cases a UTF-8 text code point by code point with the simple
// Unicode case mapping (every upper-case or title-case letter that has a
// one-to-one lower-case form, in every script that has one). Each byte that
// does not start a valid UTF-8 sequence becomes U+FFFD, so two texts compare
// the same way after lower-casing whatever broken bytes they carry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utilstd {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;      // kReplacementChar for an invalid sequence
  std::size_t width;  // bytes consumed: 1 for an invalid sequence, 0 for empty input
};

// Decodes the first code point of `s` (overlong forms, surrogates and values
// beyond U+10FFFF are invalid).
DecodedRune DecodeRune(std::string_view s);

void AppendRune(std::string& out, char32_t r);

// The simple lower-case mapping of one code point (itself when it has none).
char32_t ToLowerRune(char32_t r);

std::string ToLower(std::string_view s);

}  // namespace utilstd
