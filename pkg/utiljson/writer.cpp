#include "pkg/utiljson/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "pkg/utilstd/unicode.h"

namespace utiljson {

namespace {

// Bytes below 0x80 that are written as they are.
struct SafeTable {
  bool safe[128];
  constexpr SafeTable() : safe() {
    for (int c = 0; c < 128; ++c) {
      safe[c] = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTable kSafe;

constexpr char kHex[] = "0123456789abcdef";

void AppendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    }
  }
}

// Shortest round-trip text of v in Go's encoder format. fixed_form tells
// whether plain decimal notation is used. The shortest digits come from the
// scientific form; plain notation is laid out from them (fixed formatting
// of to_chars prints the exact binary value instead).
template <class F>
bool AppendShortest(std::string& out, F v, bool fixed_form) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (!fixed_form) {
    // A two-digit negative exponent loses its leading zero: 1e-07 -> 1e-7.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return true;
  }
  // buf: [-]d[.ddd]e(+|-)xx
  const char* p = buf;
  const char* end = buf + n;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  size_t nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exp);
  if (nd == 1 && digits[0] == '0') {
    out.push_back('0');
    return true;
  }
  if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (nd <= int_len) {
      out.append(digits, nd);
      out.append(int_len - nd, '0');
    } else {
      out.append(digits, int_len);
      out.push_back('.');
      out.append(digits + int_len, nd - int_len);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
  return true;
}

}  // namespace

namespace {

// True when one of the 8 bytes in x is not written as it is: a control
// character, '"', '\\', '<', '>', '&' or a byte of a multi-byte sequence.
bool HasSpecialByte(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto has_byte = [](uint64_t v, unsigned char c) {
    const uint64_t y = v ^ (kOnes * c);
    return (y - kOnes) & ~y;
  };
  const uint64_t below_space = (x - kOnes * 0x20) & ~x;
  return ((below_space | has_byte(x, '"') | has_byte(x, '\\') | has_byte(x, '<') | has_byte(x, '>') |
           has_byte(x, '&') | x) &
          kHigh) != 0;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {  // eight plain bytes at once
      uint64_t x;
      std::memcpy(&x, p + i, 8);
      if (!HasSpecialByte(x)) {
        i += 8;
        continue;
      }
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      if (kSafe.safe[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      AppendEscapedAscii(out, c);
      start = ++i;
      continue;
    }
    const size_t w = utilstd::DecodeRune(s.substr(i)).width;
    if (w == 1) {  // not a valid sequence
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (w == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out.append(s.data() + start, i - start);
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += w;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

bool AppendDouble(std::string& out, double v) {
  double a = std::fabs(v);
  return AppendShortest(out, v, a == 0 || (a >= 1e-6 && a < 1e21));
}

bool AppendFloat(std::string& out, float v) {
  float a = std::fabs(v);
  return AppendShortest(out, v, a == 0 || (a >= 1e-6f && a < 1e21f));
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {
utilerror::Error Unsupported(double v) {
  std::string what = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return utilerror::Error("json: unsupported value: " + what);
}
}  // namespace

Writer& Writer::Double(double v) {
  Sep();
  if (!AppendDouble(out_, v)) {
    // Keep the document well formed; the error tells the caller not to use it.
    out_.append("null");
    SetError(Unsupported(v));
  }
  comma_ = true;
  return *this;
}

Writer& Writer::Float(float v) {
  Sep();
  if (!AppendFloat(out_, v)) {
    out_.append("null");
    SetError(Unsupported(v));
  }
  comma_ = true;
  return *this;
}

}  // namespace utiljson
