#include "pkg/utiljson/decoder.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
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

void SkipSpace(const char*& p) {
  while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') ++p;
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

// ---- numbers ----

std::string_view internal::TapeTextCursor::NumberAt(const uint64_t* words, std::string_view text, std::size_t pos) {
  if (pos < tape_pos_) *this = TapeTextCursor();
  while (tape_pos_ < pos) {
    switch (TapeType(words[tape_pos_])) {
      case '}':
      case ']': ++tape_pos_; break;
      case 'l':
      case 'u':
      case 'd':
        ++tape_values_;
        tape_pos_ += 2;
        break;
      default:  // '{' '[' '"' 't' 'f' 'n'
        ++tape_values_;
        ++tape_pos_;
    }
  }
  const char* p = text.data() + text_pos_;
  const char* end = text.data() + text.size();
  while (true) {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t' || *p == ',' || *p == ':' || *p == '}' ||
                       *p == ']')) {
      ++p;
    }
    if (text_values_ == tape_values_ || p == end) break;
    switch (*p) {
      case '{':
      case '[': ++p; break;
      case '"':
        ++p;
        while (true) {
          const char* q = ScanPlain(p, end);
          if (q == end || *q == '"') {
            p = q == end ? q : q + 1;
            break;
          }
          p = *q == '\\' ? q + 2 : q + 1;
        }
        break;
      case 't':
      case 'n': p += 4; break;
      case 'f': p += 5; break;
      default:
        while (p < end && kNumberChars[static_cast<unsigned char>(*p)]) ++p;
    }
    ++text_values_;
  }
  text_pos_ = static_cast<std::size_t>(p - text.data());
  const char* s = p;
  while (p < end && kNumberChars[static_cast<unsigned char>(*p)]) ++p;
  return std::string_view(s, static_cast<std::size_t>(p - s));
}

namespace {

// True when f, the float nearest d, is also the float nearest every number
// that d is the double nearest to: f is finite and normal (or d is zero) and
// d is not halfway between two floats.
bool FloatOfDoubleIsExact(double d, float f) {
  if (d == 0) return true;
  if (!std::isfinite(f) || std::fabs(f) < std::numeric_limits<float>::min()) return false;
  if (static_cast<double>(f) == d) return true;
  const float g = std::nextafter(f, d > static_cast<double>(f) ? std::numeric_limits<float>::infinity()
                                                               : -std::numeric_limits<float>::infinity());
  return (static_cast<double>(f) + static_cast<double>(g)) / 2 != d;
}

}  // namespace

std::string_view Decoder::TapeNumberText(std::size_t pos) { return literals_.NumberAt(words_, text_, pos); }

std::string_view Decoder::ReadNumberText() {
  if (words_ != nullptr) {
    last_number_pos_ = pos_;
    pos_ += 2;
    return TapeNumberText(last_number_pos_);
  }
  last_number_text_ = TextReadNumber();
  return last_number_text_;
}

std::string_view Decoder::LastNumberText() {
  return words_ != nullptr ? TapeNumberText(last_number_pos_) : last_number_text_;
}

bool Decoder::ReadInt64Slow(int64_t& out) { return internal::ParseInt64(ReadNumberText(), out); }

bool Decoder::ReadUint64(uint64_t& out) {
  if (words_ != nullptr) {
    const char type = internal::TapeType(words_[pos_]);
    if (type == 'u' || type == 'l') {
      uint64_t n;
      std::memcpy(&n, &words_[pos_ + 1], sizeof n);
      // A zero may have been written -0, which unsigned types refuse.
      if (type == 'u' || static_cast<int64_t>(n) > 0) {
        last_number_pos_ = pos_;
        pos_ += 2;
        out = n;
        return true;
      }
    }
  }
  return internal::ParseUint64(ReadNumberText(), out);
}

bool Decoder::ReadDoubleSlow(double& out) {
  if (words_ != nullptr && internal::TapeType(words_[pos_]) == 'u') {
    uint64_t n;
    std::memcpy(&n, &words_[pos_ + 1], sizeof n);
    last_number_pos_ = pos_;
    pos_ += 2;
    out = static_cast<double>(n);
    return true;
  }
  return internal::ParseDouble(ReadNumberText(), out);
}

bool Decoder::ReadFloat(float& out) {
  if (words_ != nullptr) {
    const uint64_t word = words_[pos_];
    uint64_t bits;
    std::memcpy(&bits, &words_[pos_ + 1], sizeof bits);
    double d = 0;
    bool known = true;
    switch (internal::TapeType(word)) {
      case 'd': std::memcpy(&d, &bits, sizeof d); break;
      case 'u': d = static_cast<double>(bits); break;
      default:
        known = bits != 0;  // a zero may have been written -0
        d = static_cast<double>(static_cast<int64_t>(bits));
    }
    const float f = static_cast<float>(d);
    if (known && FloatOfDoubleIsExact(d, f)) {
      last_number_pos_ = pos_;
      pos_ += 2;
      out = f;
      return true;
    }
  }
  return internal::ParseFloat(ReadNumberText(), out);
}

// ---- the text reader ----

Decoder::Kind Decoder::TextPeek() {
  SkipSpace(p_);
  switch (*p_) {
    case '{': return Kind::kObject;
    case '[': return Kind::kList;
    case '"': return Kind::kString;
    case 't':
    case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    default: return Kind::kNumber;
  }
}

void Decoder::TextReadString(std::string& out) {
  // Unescaped text goes through the scratch buffer, so that out is sized
  // exactly as when the string comes from the parsed form.
  const std::size_t held = HeapBytes(out);
  const std::string_view s = TextReadStringView(key_scratch_);
  if (s.size() > out.capacity()) {
    out = std::string(s);  // one allocation, no copy of the old text
  } else {
    out.assign(s.data(), s.size());
  }
  ChargeReplaced(held, out);
}

std::string_view Decoder::TextReadStringView(std::string& scratch) {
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

std::string_view Decoder::TextReadNumber() {
  SkipSpace(p_);
  const char* s = p_;
  while (p_ < end_ && kNumberChars[static_cast<unsigned char>(*p_)]) ++p_;
  return std::string_view(s, static_cast<size_t>(p_ - s));
}

void Decoder::TextSkip() {
  int depth = 0;
  do {
    SkipSpace(p_);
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
        TextReadNumber();
    }
  } while (depth > 0);
}

bool Decoder::TextNextKey(std::string_view& key) {
  SkipSpace(p_);
  if (*p_ == ',') {
    ++p_;
    SkipSpace(p_);
  }
  if (*p_ == '}') {
    ++p_;
    return false;
  }
  key = TextReadStringView(key_scratch_);
  SkipSpace(p_);
  ++p_;  // ':'
  return true;
}

bool Decoder::TextNextElement() {
  SkipSpace(p_);
  if (*p_ == ',') {
    ++p_;
    SkipSpace(p_);
  }
  if (*p_ == ']') {
    ++p_;
    return false;
  }
  return true;
}

// ---- values of any kind ----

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
      const std::size_t length = ListBegin();
      std::size_t charged = 0;
      while (NextElement()) {
        if (list.size() == charged && !MakeListRoom(list, charged, length)) break;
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
      if (keep_number_text_) {
        std::string_view lit = ReadNumberText();
        out = Any::NumberText(std::string(lit));
        Charge(lit.size() > kInlineStringCapacity ? lit.size() + 1 : 0);
        return;
      }
      double d;
      if (ReadDouble(d)) {
        out = Any(d);
      } else {
        NumberError("float64");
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

std::string_view Decoder::ReadAnyText() {
  std::string& out = text_scratch_;
  out.clear();
  if (words_ != nullptr && !stopped_) {
    if (out.capacity() < 256) out.reserve(256);
    const std::size_t pos = pos_;
    if (TapeAnyText(out)) return out;
    out.clear();
    pos_ = pos;  // read it again as an Any
  }
  // The Any is not kept, so what it takes is given back.
  const std::size_t used = memory_used_;
  Any value;
  ReadAny(value);
  if (!stopped_) memory_used_ = used;
  Writer w(out);
  Codec<Any>::Encode(w, value);
  return out;
}

bool Decoder::TapeAnyText(std::string& out) {
  switch (internal::TapeType(words_[pos_])) {
    case '{': {
      ++pos_;
      out.push_back('{');
      std::string_view previous;
      bool first = true;
      while (internal::TapeType(words_[pos_]) != '}') {
        const std::string_view key = TapeString();
        if (!first) {
          if (key <= previous) return false;  // an Any object sorts them and keeps the last of a repeat
          out.push_back(',');
        }
        AppendString(out, key);
        out.push_back(':');
        if (!TapeAnyText(out)) return false;
        previous = key;
        first = false;
      }
      ++pos_;
      out.push_back('}');
      return true;
    }
    case '[': {
      ++pos_;
      out.push_back('[');
      bool first = true;
      while (internal::TapeType(words_[pos_]) != ']') {
        if (!first) out.push_back(',');
        if (!TapeAnyText(out)) return false;
        first = false;
      }
      ++pos_;
      out.push_back(']');
      return true;
    }
    case '"':
      AppendString(out, TapeString());
      return true;
    case 't':
      ++pos_;
      out.append("true");
      return true;
    case 'f':
      ++pos_;
      out.append("false");
      return true;
    case 'n':
      ++pos_;
      out.append("null");
      return true;
    default: {  // as ReadAny() reads a number and the writer writes it
      if (keep_number_text_) {
        out.append(ReadNumberText());
        return true;
      }
      double d;
      if (ReadDouble(d) && AppendDouble(out, d)) return true;
      NumberError("float64");
      out.append("null");
      return true;
    }
  }
}

// ---- errors and the limit ----

bool Decoder::Stop() {
  stopped_ = true;
  if (!error_) error_ = utilerror::Error(kMemoryLimitError);
  return false;
}

void Decoder::SetError(std::string what, std::string_view type) {
  if (error_) return;
  std::string msg = "json: cannot unmarshal " + what;
  if (depth_ == 0) {
    msg += " into value";
  } else {
    msg += " into field ";
    for (size_t i = 0; i < depth_; ++i) {
      if (i > 0) msg += '.';
      msg += i < path_.size() ? path_[i] : deep_path_[i - path_.size()];
    }
  }
  msg += " of type ";
  msg += type;
  error_ = utilerror::Error(std::move(msg));
}

void Decoder::TypeError(Kind kind, std::string_view type) { SetError(std::string(KindName(kind)), type); }

void Decoder::NumberError(std::string_view type) {
  if (error_) return;
  SetError("number " + std::string(LastNumberText()), type);
}

void Decoder::NumberError(std::string_view literal, std::string_view type) {
  SetError("number " + std::string(literal), type);
}

}  // namespace utiljson
