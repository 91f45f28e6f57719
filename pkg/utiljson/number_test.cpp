#include <charconv>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utiljson/codec.h"

namespace utiljson::internal {
namespace {

// Bit-exact comparison so that -0 and 0 differ.
uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The reader's number conversion must give exactly the correctly rounded
// value of the general conversion, on its short-literal path too.
TEST(Numbers, DoublesMatchGeneralConversion) {
  std::vector<std::string> literals = {
      "0", "-0", "0.0", "-0.0", "1", "-1", "12.5", "14.25", "129.99", "0.1", "0.2", "0.3", "1e22", "1e23",
      "9007199254740992", "9007199254740993", "9007199254740991.5", "1234567890123456789", "12345678901234567890",
      "4.35", "1.7976931348623157e308", "5e-324", "2.2250738585072014e-308", "1e-22", "1e-23", "123e-20",
      "0.000001", "1E5", "1e+5", "1e-5", "-123.456e2", "99999999999999999", "0.30000000000000004",
  };
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t mant = rng() >> (rng() % 64);
    std::string s = std::to_string(mant);
    size_t dot = rng() % (s.size() + 1);
    if (dot < s.size()) s.insert(dot == 0 ? 1 : dot, ".");
    if (s.back() == '.') s += "0";
    if (rng() % 2) s += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    if (rng() % 2) s = "-" + s;
    literals.push_back(s);
  }
  for (const std::string& lit : literals) {
    double want = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), want);
    ASSERT_EQ(r.ec, std::errc()) << lit;
    double got = 0;
    ASSERT_TRUE(ParseDouble(lit, got)) << lit;
    ASSERT_EQ(Bits(got), Bits(want)) << lit;
  }
}

TEST(Numbers, IntegersAndTheirLimits) {
  struct Case {
    std::string lit;
    bool int_ok;
    int64_t i;
    bool uint_ok;
    uint64_t u;
  };
  const Case cases[] = {
      {"0", true, 0, true, 0},
      {"-0", true, 0, false, 0},
      {"42", true, 42, true, 42},
      {"-42", true, -42, false, 0},
      {"9223372036854775807", true, INT64_MAX, true, 9223372036854775807ull},
      {"9223372036854775808", false, 0, true, 9223372036854775808ull},
      {"-9223372036854775808", true, INT64_MIN, false, 0},
      {"-9223372036854775809", false, 0, false, 0},
      {"18446744073709551615", false, 0, true, UINT64_MAX},
      {"18446744073709551616", false, 0, false, 0},
      {"99999999999999999999999", false, 0, false, 0},
      {"1.0", false, 0, false, 0},
      {"1e2", false, 0, false, 0},
      {"-", false, 0, false, 0},
      {"", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lit);
    int64_t i = 7;
    uint64_t u = 7;
    EXPECT_EQ(ParseInt64(c.lit, i), c.int_ok);
    if (c.int_ok) {
      EXPECT_EQ(i, c.i);
    }
    EXPECT_EQ(ParseUint64(c.lit, u), c.uint_ok);
    if (c.uint_ok) {
      EXPECT_EQ(u, c.u);
    }
  }
}

}  // namespace
}  // namespace utiljson::internal
