// Number literals: exact 64-bit integers and correctly rounded floating-point
// values, with a fast path for the common short literals.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "pkg/utiljson/codec.h"

namespace utiljson {

namespace internal {

namespace {

// True when a literal that from_chars reports out of range is too small
// rather than too large: the decimal exponent of its first significant
// digit is negative.
bool IsUnderflow(std::string_view lit) {
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  int64_t int_digits = 0;
  bool seen = false;
  int64_t lead_zeros = 0;
  for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
    if (lit[i] != '0' || seen) {
      seen = true;
      ++int_digits;
    }
  }
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      if (!seen) {
        if (lit[i] == '0') {
          ++lead_zeros;
        } else {
          seen = true;
        }
      }
    }
  }
  int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      if (exp < 100000000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  if (!seen) return true;  // zero
  int64_t magnitude = int_digits > 0 ? int_digits - 1 + exp : -lead_zeros - 1 + exp;
  return magnitude < 0;
}

constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The common short literals: at most 19 digits forming a mantissa m below
// 2^53 and a decimal exponent e within +-22. Both m and 10^|e| are exact
// doubles, so one multiplication or division gives the correctly rounded
// value, the same as the general conversion. False when the literal is not
// of that shape.
bool FastDouble(std::string_view lit, double& out) {
  const char* p = lit.data();
  const char* end = p + lit.size();
  bool neg = p < end && *p == '-';
  if (neg) ++p;
  uint64_t m = 0;
  int digits = 0;
  int exp = 0;
  for (; p < end && IsDigit(*p); ++p) {
    if (++digits > 19) return false;
    m = m * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (p < end && *p == '.') {
    ++p;
    for (; p < end && IsDigit(*p); ++p) {
      if (++digits > 19) return false;
      m = m * 10 + static_cast<uint64_t>(*p - '0');
      --exp;
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool eneg = false;
    if (p < end && (*p == '+' || *p == '-')) eneg = *p++ == '-';
    if (p == end) return false;
    int e = 0;
    for (; p < end && IsDigit(*p); ++p) {
      if (e < 10000) e = e * 10 + (*p - '0');
    }
    exp += eneg ? -e : e;
  }
  if (p != end || digits == 0 || m > (uint64_t{1} << 53) || exp < -22 || exp > 22) return false;
  double v = static_cast<double>(m);
  v = exp < 0 ? v / kExactPow10[-exp] : v * kExactPow10[exp];
  out = neg ? -v : v;
  return true;
}

template <class F>
bool ParseFloating(std::string_view lit, F& out) {
  if constexpr (std::is_same_v<F, double>) {
    if (FastDouble(lit, out)) return true;
  }
  F v{};
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (r.ec == std::errc()) {
    out = v;
    return true;
  }
  if (r.ec == std::errc::result_out_of_range && IsUnderflow(lit)) {
    out = !lit.empty() && lit[0] == '-' ? -F(0) : F(0);
    return true;
  }
  return false;
}

}  // namespace

namespace {

// Magnitude of an unsigned decimal digit string (at least one digit, nothing
// else); false when it is not one or does not fit 64 bits.
bool ParseDigits(const char* p, const char* end, uint64_t& out) {
  if (p == end) return false;
  uint64_t v = 0;
  if (end - p <= 19) {
    // Up to 19 digits always fit.
    for (; p < end; ++p) {
      unsigned d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
      if (d > 9) return false;
      v = v * 10 + d;
    }
    out = v;
    return true;
  }
  for (; p < end; ++p) {
    unsigned d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
    if (d > 9) return false;
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t{d}, &v)) return false;
  }
  out = v;
  return true;
}

}  // namespace

bool ParseInt64(std::string_view lit, int64_t& out) {
  const char* p = lit.data();
  const char* end = p + lit.size();
  bool neg = p < end && *p == '-';
  if (neg) ++p;
  uint64_t mag;
  if (!ParseDigits(p, end, mag)) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (mag > kMax + 1) return false;
    out = static_cast<int64_t>(0 - mag);
  } else {
    if (mag > kMax) return false;
    out = static_cast<int64_t>(mag);
  }
  return true;
}

bool ParseUint64(std::string_view lit, uint64_t& out) {
  return ParseDigits(lit.data(), lit.data() + lit.size(), out);
}

bool ParseDouble(std::string_view lit, double& out) { return ParseFloating(lit, out); }
bool ParseFloat(std::string_view lit, float& out) { return ParseFloating(lit, out); }

}  // namespace internal

}  // namespace utiljson
