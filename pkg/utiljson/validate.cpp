// Syntax check of a whole document before anything is decoded, so that
// invalid input changes nothing.
#include <cstring>
#include <string>

#include "pkg/utiljson/fast_check.h"
#include "pkg/utiljson/json.h"
#include "pkg/utilstd/unicode.h"

namespace utiljson {

namespace {

// Nesting limit. Lower than the 10000 of the reference implementation so that
// the recursive checker and reader stay well inside any thread's stack.
constexpr int kMaxDepth = 1000;

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    const char* hex = "0123456789abcdef";
    return std::string("'\\x") + hex[c >> 4] + hex[c & 0xF] + "'";
  }
  if (c >= 0x80) {  // the byte read as a code point, as the error text shows it
    std::string s = "'";
    utilstd::AppendRune(s, c);
    return s + "'";
  }
  return std::string("'") + static_cast<char>(c) + "'";
}

class Validator {
 public:
  explicit Validator(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  utilerror::Error Run() {
    SkipSpace();
    if (!Value(0)) return std::move(err_);
    SkipSpace();
    if (p_ != end_) return Invalid("after top-level value");
    return {};
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Eof() {
    err_ = utilerror::Error("unexpected end of JSON input");
    return false;
  }
  utilerror::Error Invalid(const char* context) {
    return utilerror::Error("invalid character " + QuoteChar(*p_) + " " + context);
  }
  bool Fail(const char* context) {
    err_ = Invalid(context);
    return false;
  }

  bool Value(int depth) {
    if (p_ == end_) return Eof();
    switch (*p_) {
      case '{': return Object(depth + 1);
      case '[': return List(depth + 1);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Number();
        return Fail("looking for beginning of value");
    }
  }

  bool Object(int depth) {
    if (depth > kMaxDepth) {
      err_ = utilerror::Error("exceeded max depth");
      return false;
    }
    ++p_;
    SkipSpace();
    if (p_ == end_) return Eof();
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      if (p_ == end_) return Eof();
      if (*p_ != '"') return Fail("looking for beginning of object key string");
      if (!String()) return false;
      SkipSpace();
      if (p_ == end_) return Eof();
      if (*p_ != ':') return Fail("after object key");
      ++p_;
      SkipSpace();
      if (!Value(depth)) return false;
      SkipSpace();
      if (p_ == end_) return Eof();
      if (*p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return Fail("after object key:value pair");
    }
  }

  bool List(int depth) {
    if (depth > kMaxDepth) {
      err_ = utilerror::Error("exceeded max depth");
      return false;
    }
    ++p_;
    SkipSpace();
    if (p_ == end_) return Eof();
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      if (!Value(depth)) return false;
      SkipSpace();
      if (p_ == end_) return Eof();
      if (*p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return Fail("after array element");
    }
  }

  static bool IsHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool String() {
    ++p_;  // opening quote
    while (true) {
      // Skip plain bytes eight at a time.
      while (end_ - p_ >= 8) {
        uint64_t x;
        std::memcpy(&x, p_, 8);
        constexpr uint64_t kOnes = 0x0101010101010101ull;
        constexpr uint64_t kHigh = 0x8080808080808080ull;
        uint64_t quote = x ^ (kOnes * '"');
        uint64_t slash = x ^ (kOnes * '\\');
        uint64_t special = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((x - kOnes * 0x20) & ~x);
        if ((special & kHigh) != 0) break;
        p_ += 8;
      }
      if (p_ == end_) return Eof();
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return Fail("in string literal");
      if (c != '\\') {
        ++p_;
        continue;
      }
      ++p_;
      if (p_ == end_) return Eof();
      switch (*p_) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          for (int i = 0; i < 4; ++i) {
            if (p_ == end_) return Eof();
            if (!IsHex(*p_)) return Fail("in \\u hexadecimal character escape");
            ++p_;
          }
          break;
        default:
          return Fail("in string escape code");
      }
    }
  }

  bool Digits() {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return true;
  }

  bool Number() {
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return Eof();
      if (*p_ < '0' || *p_ > '9') return Fail("in numeric literal");
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      Digits();
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return Eof();
      if (*p_ < '0' || *p_ > '9') return Fail("after decimal point in numeric literal");
      Digits();
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return Eof();
      if (*p_ < '0' || *p_ > '9') return Fail("in exponent of numeric literal");
      Digits();
    }
    return true;
  }

  bool Literal(const char* word) {
    size_t n = std::strlen(word);
    ++p_;
    for (size_t i = 1; i < n; ++i) {
      if (p_ == end_) return Eof();
      if (*p_ != static_cast<unsigned char>(word[i])) {
        std::string context = std::string("in literal ") + word + " (expecting '" + word[i] + "')";
        err_ = Invalid(context.c_str());
        return false;
      }
      ++p_;
    }
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  utilerror::Error err_;
};

}  // namespace

utilerror::Error internal::CheckSyntax(std::string_view text) { return Validator(text).Run(); }

utilerror::Error Validate(std::string_view text) { return internal::Document(text).TakeError(); }

}  // namespace utiljson
