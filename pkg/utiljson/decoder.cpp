#include "pkg/utiljson/decoder.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pkg/utiljson/any.h"
#include "pkg/utiljson/codec.h"
#include "pkg/utilstd/unicode.h"

namespace utiljson {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The four hex digits after "\u" at p, or -1 when p does not start "\uXXXX".
int32_t ReadU4(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int32_t r = 0;
  for (int i = 2; i < 6; ++i) {
    char c = p[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return -1;
    r = r * 16 + HexValue(c);
  }
  return r;
}

// Position of the first '"', '\\' or non-ASCII byte at or after p.
const char* ScanPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote16 = _mm_set1_epi8('"');
  const __m128i slash16 = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote16), _mm_cmpeq_epi8(x, slash16)), x);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    uint64_t quote = x ^ (kOnes * '"');
    uint64_t slash = x ^ (kOnes * '\\');
    uint64_t special = (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | x) & kHigh;
    if (special != 0) return p + (__builtin_ctzll(special) >> 3);
    p += 8;
  }
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c >= 0x80) return p;
    ++p;
  }
  return p;
}

// Bytes that can appear in a number literal.
constexpr std::array<bool, 256> MakeNumberChars() {
  std::array<bool, 256> t{};
  for (char c : std::string_view("0123456789+-.eE")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kNumberChars = MakeNumberChars();

// Unquotes the rest of a string starting at p (inside the quotes),
// appending to out; returns the position after the closing quote.
const char* UnquoteSlow(const char* p, const char* end, std::string& out) {
  while (true) {
    const char* q = ScanPlain(p, end);
    out.append(p, q);
    p = q;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c == '\\') {
      char e = p[1];
      switch (e) {
        case '"': case '\\': case '/': out.push_back(e); p += 2; break;
        case 'b': out.push_back('\b'); p += 2; break;
        case 'f': out.push_back('\f'); p += 2; break;
        case 'n': out.push_back('\n'); p += 2; break;
        case 'r': out.push_back('\r'); p += 2; break;
        case 't': out.push_back('\t'); p += 2; break;
        default: {  // 'u'
          uint32_t r = static_cast<uint32_t>(ReadU4(p, end));
          p += 6;
          if (r >= 0xD800 && r < 0xE000) {
            int32_t r2 = ReadU4(p, end);
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(r2) - 0xDC00);
              p += 6;
            } else {
              r = 0xFFFD;
            }
          }
          utilstd::AppendRune(out, r);
        }
      }
      continue;
    }
    // Non-ASCII: valid sequences are copied, each invalid byte becomes U+FFFD.
    const size_t w = utilstd::DecodeRune(std::string_view(p, static_cast<size_t>(end - p))).width;
    if (w == 1) {
      out.append("\xEF\xBF\xBD");
      ++p;
    } else {
      out.append(p, w);
      p += w;
    }
  }
}

std::string_view KindName(Decoder::Kind k) {
  switch (k) {
    case Decoder::Kind::kObject: return "object";
    case Decoder::Kind::kList: return "array";
    case Decoder::Kind::kString: return "string";
    case Decoder::Kind::kNumber: return "number";
    case Decoder::Kind::kBool: return "bool";
    case Decoder::Kind::kNull: return "null";
  }
  return "value";
}

}  // namespace

void Decoder::ReadString(std::string& out) {
  const char* s = p_ + 1;
  const char* q = ScanPlain(s, end_);
  if (*q == '"') {
    size_t n = static_cast<size_t>(q - s);
    if (n > out.capacity()) {
      out = std::string(s, n);  // one allocation, no copy of the old text
    } else {
      out.assign(s, n);
    }
    p_ = q + 1;
  } else {
    out.assign(s, q);
    p_ = UnquoteSlow(q, end_, out);
  }
  Charge(HeapBytes(out));
}

std::string_view Decoder::ReadStringView(std::string& scratch) {
  const char* s = p_ + 1;
  const char* q = ScanPlain(s, end_);
  if (*q == '"') {
    p_ = q + 1;
    return std::string_view(s, static_cast<size_t>(q - s));
  }
  scratch.assign(s, q);
  p_ = UnquoteSlow(q, end_, scratch);
  return scratch;
}

std::string_view Decoder::ReadNumber() {
  const char* s = p_;
  while (p_ < end_ && kNumberChars[static_cast<unsigned char>(*p_)]) ++p_;
  return std::string_view(s, static_cast<size_t>(p_ - s));
}

bool Decoder::ReadBool() {
  if (*p_ == 't') {
    p_ += 4;
    return true;
  }
  p_ += 5;
  return false;
}

void Decoder::Skip() {
  if (stopped_) return;
  int depth = 0;
  do {
    SkipSpace();
    switch (*p_) {
      case '{':
      case '[':
        ++depth;
        ++p_;
        break;
      case '}':
      case ']':
        --depth;
        ++p_;
        break;
      case ',':
      case ':':
        ++p_;
        break;
      case '"': {
        ++p_;
        while (true) {
          const char* q = ScanPlain(p_, end_);
          if (*q == '"') {
            p_ = q + 1;
            break;
          }
          p_ = *q == '\\' ? q + 2 : q + 1;
        }
        break;
      }
      case 't':
      case 'n':
        p_ += 4;
        break;
      case 'f':
        p_ += 5;
        break;
      default:
        ReadNumber();
    }
  } while (depth > 0);
}

bool Decoder::NextKey(std::string_view& key) {
  if (stopped_) return false;
  SkipSpace();
  if (*p_ == ',') {
    ++p_;
    SkipSpace();
  }
  if (*p_ == '}') {
    ++p_;
    return false;
  }
  key = ReadStringView(key_scratch_);
  SkipSpace();
  ++p_;  // ':'
  return true;
}

bool Decoder::NextElement() {
  if (stopped_) return false;
  SkipSpace();
  if (*p_ == ',') {
    ++p_;
    SkipSpace();
  }
  if (*p_ == ']') {
    ++p_;
    return false;
  }
  return true;
}

void Decoder::ReadAny(Any& out) {
  switch (Peek()) {
    case Kind::kObject: {
      Any::ObjectType obj;
      ObjectBegin();
      std::string_view key;
      while (NextKey(key)) {
        // A repeated key keeps the last value (ReadAny replaces it).
        auto it = obj.lower_bound(key);
        if (it == obj.end() || it->first != key) {
          if (!Charge(kNodeOverhead + sizeof(Any::ObjectType::value_type) +
                      (key.size() > kInlineStringCapacity ? key.size() + 1 : 0))) {
            break;
          }
          it = obj.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
        }
        ReadAny(it->second);
      }
      out = Any(std::move(obj));
      return;
    }
    case Kind::kList: {
      Any::ListType list;
      ListBegin();
      while (NextElement()) {
        if (list.size() == list.capacity()) {
          size_t grown = list.empty() ? 4 : 2 * list.capacity();
          if (!Grow(list.capacity() * sizeof(Any), grown * sizeof(Any))) break;
          list.reserve(grown);
        }
        list.emplace_back();
        ReadAny(list.back());
      }
      out = Any(std::move(list));
      return;
    }
    case Kind::kString: {
      std::string s;
      ReadString(s);
      out = Any(std::move(s));
      return;
    }
    case Kind::kNumber: {
      std::string_view lit = ReadNumber();
      if (keep_number_text_) {
        out = Any::NumberText(std::string(lit));
        Charge(lit.size() > kInlineStringCapacity ? lit.size() + 1 : 0);
        return;
      }
      double d;
      if (internal::ParseDouble(lit, d)) {
        out = Any(d);
      } else {
        NumberError(lit, "float64");
        out = Any();
      }
      return;
    }
    case Kind::kBool:
      out = Any(ReadBool());
      return;
    case Kind::kNull:
      ReadNull();
      out = Any();
      return;
  }
}

bool Decoder::Stop() {
  stopped_ = true;
  if (!error_) error_ = utilerror::Error(kMemoryLimitError);
  return false;
}

void Decoder::SetError(std::string what, std::string_view type) {
  if (error_) return;
  std::string msg = "json: cannot unmarshal " + what;
  if (path_.empty()) {
    msg += " into value";
  } else {
    msg += " into field ";
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) msg += '.';
      msg += path_[i];
    }
  }
  msg += " of type ";
  msg += type;
  error_ = utilerror::Error(std::move(msg));
}

void Decoder::TypeError(Kind kind, std::string_view type) { SetError(std::string(KindName(kind)), type); }

void Decoder::NumberError(std::string_view literal, std::string_view type) {
  SetError("number " + std::string(literal), type);
}

}  // namespace utiljson
