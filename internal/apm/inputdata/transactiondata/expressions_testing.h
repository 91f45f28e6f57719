// Test helpers: the built-in expressions, compiled as the service compiles
// them at start-up, and random texts to hold hand-written scans against
// them.
#pragma once

#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apm/inputdata/transactiondata/normalise.h"
#include "pkg/utiltest/capture_log.h"

namespace transactiondata {

inline std::shared_ptr<const RegularExpressions> CompileExpressions() {
  utiltest::CaptureLog log;
  return InitialiseRegularExpressions(log.log());
}

// Up to max_pieces pieces drawn at random, joined.
inline std::string RandomText(std::mt19937& rng, const std::vector<std::string_view>& pieces,
                              std::size_t max_pieces) {
  std::uniform_int_distribution<std::size_t> count(0, max_pieces);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string text;
  for (std::size_t n = count(rng); n > 0; --n) text += pieces[pick(rng)];
  return text;
}

// Pieces that every scan must get right: digits, quotes, white space and
// line ends, ASCII punctuation, letters outside ASCII (U+017F and U+212A
// fold to "s" and "k"), and bytes that are not UTF-8.
inline const std::vector<std::string_view>& AwkwardPieces() {
  static const std::vector<std::string_view> pieces = {
      "0", "7", "42", "a", "Z", "_", "$", "!", "-", "/", ".", "?", "=", "'", "''", " ", "\t", "\n", "\r", "\v",
      "\f", "*", ",", "(", ")", "`", "\xc3\xa9", "\xc5\xbf", "\xe2\x84\xaa", "\xe6\x97\xa5", "\xf0\x9f\x98\x80",
      "\xff", "\x80", "\xc3", "\xed\xa0\x80", std::string_view("\0", 1)};
  return pieces;
}

}  // namespace transactiondata
