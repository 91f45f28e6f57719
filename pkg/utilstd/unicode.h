// UTF-8 decoding and encoding, Unicode lower-casing and case folding: the one
// place that knows UTF-8 and letter case (the JSON reader and writer and the
// format verbs build on it).
//
// DecodeRune reads one code point the way the JSON reader must: overlong
// forms, surrogate halves and values beyond U+10FFFF are invalid, and each
// byte that does not start a valid sequence stands for one U+FFFD.
//
// ToLower and ToUpper change the letter case of a UTF-8 text code point by
// code point with the simple Unicode case mapping (every upper-case or title-case letter that has a
// one-to-one lower-case form, in every script that has one; for ToUpper every
// lower-case or title-case letter with a one-to-one upper-case form). Each
// byte that does not start a valid UTF-8 sequence becomes U+FFFD, so two texts
// compare the same way after a case change whatever broken bytes they carry.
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

// Decodes the first code point of `s`. Inline: the JSON reader and writer
// call it for every non-ASCII character.
inline DecodedRune DecodeRune(std::string_view s) {
  constexpr DecodedRune kError{kReplacementChar, 1};
  if (s.empty()) return {kReplacementChar, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // The continuation byte at i, when it lies within [lo, hi].
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && static_cast<unsigned char>(s[i]) >= lo && static_cast<unsigned char>(s[i]) <= hi;
  };
  auto bits = [&](std::size_t i) { return static_cast<char32_t>(s[i] & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {  // 0xC0 and 0xC1 would start overlong forms
    if (!cont(1)) return kError;
    return {(static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 80..9F would be overlong; ED A0..BF are surrogate halves.
    if (!cont(1, b0 == 0xE0 ? 0xA0 : 0x80, b0 == 0xED ? 0x9F : 0xBF) || !cont(2)) return kError;
    return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 80..8F would be overlong; F4 90..BF lie beyond U+10FFFF.
    if (!cont(1, b0 == 0xF0 ? 0x90 : 0x80, b0 == 0xF4 ? 0x8F : 0xBF) || !cont(2) || !cont(3)) return kError;
    return {(static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
  }
  return kError;
}

// True when every byte of `s` belongs to a valid sequence.
bool IsValidUtf8(std::string_view s);

// Appends the UTF-8 form of `r`; surrogate halves and values beyond U+10FFFF
// are written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// The simple lower-case mapping of one code point (itself when it has none).
char32_t ToLowerRune(char32_t r);

// The simple case folding of one code point: two code points are the same
// letter without regard to case exactly when they fold to the same value
// (K, k and KELVIN SIGN fold together; so do S, s and LONG S; capital I with
// dot and dotless i fold to nothing else). It is ToLowerRune but for the few
// lower-case letters that fold onto another lower-case letter.
char32_t FoldRune(char32_t r);

// The simple upper-case mapping of one code point (itself when it has none):
// LONG S gives S, MICRO SIGN gives GREEK CAPITAL MU, dotless i gives I,
// title-case letters give their capital; sharp s and the upper-case letters
// (KELVIN SIGN among them) stay as they are.
char32_t ToUpperRune(char32_t r);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// UTF-8 to the wide characters of the system's calls (UTF-16 where wchar_t
// has 16 bits, as on Windows; UTF-32 elsewhere) and back. Invalid UTF-8
// bytes and unpaired surrogates become U+FFFD.
std::wstring ToWide(std::string_view s);
std::string FromWide(std::wstring_view s);

}  // namespace utilstd
