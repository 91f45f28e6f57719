#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utiljson/fast_check.h"
#include "pkg/utiljson/json.h"

namespace utiljson {
namespace {

// Validate() answers most documents with the SIMD check; its verdict and
// error text must always equal the own checker's.
void ExpectSameVerdict(const std::string& in) {
  utilerror::Error fast = Validate(in);
  utilerror::Error own = internal::CheckSyntax(in);
  ASSERT_EQ(static_cast<bool>(fast), static_cast<bool>(own)) << "input: " << in;
  if (fast) {
    ASSERT_EQ(fast.Message(), own.Message()) << "input: " << in;
  }
}

std::string Nest(int depth, const std::string& open, const std::string& close, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Validate, AgreesWithOwnCheckerOnEdgeCases) {
  const std::vector<std::string> inputs = {
      R"({"a":[1,-2.5e3,true,false,null,"x\n\u00e9\ud83d\ude00"],"b":{}})",
      "\"bad \xff utf8\"",                      // accepted, replaced when read
      "\"\xed\xa0\x80\"",                       // encoded surrogate
      R"("\ud800 lone")",                       // lone surrogate escape
      "1e400", "-1e400", "1e-400", "123456789012345678901234567890",
      "", " ", "\t\r\n", "{}x", "{} {}", "1 2", "tru", "nul", "falsey",
      "[1,]", R"({"a":1,})", R"({"a" 1})", R"({a:1})", "[1 2]", "{\"a\":1", "[",
      "\"\x01\"", "\"\\x\"", "\"\\u12g4\"", "\"abc", "-", "01", "1.", "1.e5", "1e", "+1", ".5",
      std::string("\"a\0b\"", 5), std::string("[1]\0", 4), "\xef\xbb\xbf{}", " [ 1 , 2 ] ",
      Nest(1000, "[", "]", ""), Nest(1001, "[", "]", ""), Nest(999, "[", "]", "{\"a\":1}"),
      Nest(1000, "[", "]", "{\"a\":1}"), Nest(999, "{\"k\":", "}", "[]"), Nest(1000, "{\"k\":", "}", "[]"),
      Nest(1024, "[", "]", ""), Nest(1100, "[", "]", ""),
  };
  for (const std::string& in : inputs) ExpectSameVerdict(in);
}

TEST(Validate, AgreesWithOwnCheckerOnMutatedDocuments) {
  const std::string base =
      R"({"id":"8c1f2e7a","n":-12.5e-3,"ok":true,"none":null,"list":[1,2,{"k":"v\"q\\\/\b\f\n\r\t\u00e9"}],)"
      "\"text\":\"h\\u00e9llo \\ud83d\\ude00 w\xc3\xb6rld\","
      R"("big":18446744073709551616,"z":0})";
  ASSERT_FALSE(Validate(base));
  const std::string alphabet = "{}[]\",:\\-+.eE0129tfnul \t\x01\x7f\x80\xc3\xff";
  std::mt19937 rng(20240601);
  for (int round = 0; round < 4000; ++round) {
    std::string in = base;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !in.empty(); ++e) {
      size_t at = rng() % in.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 4) {
        case 0: in.erase(at, 1); break;
        case 1: in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 2: in[at] = c; break;
        default: in.resize(at); break;
      }
    }
    ExpectSameVerdict(in);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace utiljson
