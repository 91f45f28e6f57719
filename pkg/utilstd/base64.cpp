#include "pkg/utilstd/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace utilstd {

namespace {

constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = 0xFE;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  t['='] = kPad;
  return t;
}

constexpr std::array<uint8_t, 256> kDecode = MakeTable();

utilerror::Error Illegal(std::size_t at) {
  return utilerror::Error("illegal base64 data at input byte " + std::to_string(at));
}

// Position in the original text of the clean text's byte `at` (line ends
// were removed from the clean text).
std::size_t OriginalOffset(std::string_view original, std::size_t at) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < original.size(); ++i) {
    if (original[i] == '\r' || original[i] == '\n') continue;
    if (seen++ == at) return i;
  }
  return original.size();
}

// Decodes text without line ends; on failure `bad` is the offending offset.
bool DecodeClean(std::string_view in, std::string& out, std::size_t& bad) {
  if (in.size() % 4 != 0) {
    // The last complete quantum ends where the stray characters begin.
    bad = in.size() / 4 * 4;
    return false;
  }
  out.resize(in.size() / 4 * 3);
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  char* dst = out.data();
  const std::size_t quads = in.size() / 4;
  // All quanta but the last hold four alphabet characters.
  for (std::size_t q = 0; q + 1 < quads; ++q, src += 4, dst += 3) {
    const uint8_t a = kDecode[src[0]], b = kDecode[src[1]], c = kDecode[src[2]], d = kDecode[src[3]];
    if ((a | b | c | d) & 0xC0) {
      const uint8_t v[4] = {a, b, c, d};
      for (int k = 0; k < 4; ++k) {
        if (v[k] & 0xC0) {
          bad = q * 4 + k;
          return false;
        }
      }
    }
    const uint32_t n = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    dst[0] = static_cast<char>(n >> 16);
    dst[1] = static_cast<char>(n >> 8);
    dst[2] = static_cast<char>(n);
  }
  if (quads == 0) return true;
  // The last quantum: "xxxx", "xxx=" or "xx==".
  const std::size_t base = (quads - 1) * 4;
  const uint8_t v[4] = {kDecode[src[0]], kDecode[src[1]], kDecode[src[2]], kDecode[src[3]]};
  for (int k = 0; k < 2; ++k) {
    if (v[k] & 0xC0) {
      bad = base + k;
      return false;
    }
  }
  int data_chars = 4;
  if (v[2] == kPad) {
    if (v[3] != kPad) {
      bad = base + 3;
      return false;
    }
    data_chars = 2;
  } else if (v[2] == kInvalid) {
    bad = base + 2;
    return false;
  } else if (v[3] == kPad) {
    data_chars = 3;
  } else if (v[3] == kInvalid) {
    bad = base + 3;
    return false;
  }
  uint32_t n = (uint32_t{v[0]} << 18) | (uint32_t{v[1]} << 12);
  if (data_chars >= 3) n |= uint32_t{v[2]} << 6;
  if (data_chars == 4) n |= v[3];
  dst[0] = static_cast<char>(n >> 16);
  if (data_chars >= 3) dst[1] = static_cast<char>(n >> 8);
  if (data_chars == 4) dst[2] = static_cast<char>(n);
  out.resize(out.size() - (4 - data_chars));
  return true;
}

// Four lookup tables, one per position in a quantum, holding each
// character's six bits already shifted into place; characters outside the
// alphabet (padding and line ends included) carry kFastBad instead, so one
// test per quantum finds them.
constexpr uint32_t kFastBad = 0x01000000;

struct FastTables {
  uint32_t at[4][256];
};

constexpr FastTables MakeFastTables() {
  FastTables t{};
  for (int c = 0; c < 256; ++c) {
    const uint8_t v = kDecode[static_cast<std::size_t>(c)];
    for (int k = 0; k < 4; ++k) {
      t.at[k][c] = (v & 0xC0) ? kFastBad : uint32_t{v} << (18 - 6 * k);
    }
  }
  return t;
}

constexpr FastTables kFast = MakeFastTables();

inline uint32_t Quantum(const unsigned char* s) {
  return kFast.at[0][s[0]] | kFast.at[1][s[1]] | kFast.at[2][s[2]] | kFast.at[3][s[3]];
}

// Decodes the common shape: alphabet characters in complete quanta, padding
// only in the last one, line ends only at the very end. Returns false for
// anything else (the careful path then decides and names the bad byte).
bool DecodeFast(std::string_view text, std::string& out) {
  std::size_t n = text.size();
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  if (n % 4 != 0) return false;
  if (n == 0) {
    out.clear();
    return true;
  }
  const std::size_t quads = n / 4;
  out.resize(quads * 3);
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  char* dst = out.data();
  std::size_t q = 1;
  if constexpr (std::endian::native == std::endian::little) {
    // Two quanta per step, stored as one 8-byte word whose last two bytes
    // are overwritten by the next step (at least one quantum follows).
    for (; q + 2 <= quads; q += 2, src += 8, dst += 6) {
      const uint32_t x = Quantum(src);
      const uint32_t y = Quantum(src + 4);
      if ((x | y) & kFastBad) return false;
      const uint64_t word = __builtin_bswap64((uint64_t{x} << 40) | (uint64_t{y} << 16));
      std::memcpy(dst, &word, sizeof word);
    }
  }
  for (; q < quads; ++q, src += 4, dst += 3) {
    const uint32_t x = Quantum(src);
    if (x & kFastBad) return false;
    dst[0] = static_cast<char>(x >> 16);
    dst[1] = static_cast<char>(x >> 8);
    dst[2] = static_cast<char>(x);
  }
  // The last quantum: "xxxx", "xxx=" or "xx==".
  uint32_t x = kFast.at[0][src[0]] | kFast.at[1][src[1]];
  std::size_t data_bytes = 1;
  if (src[3] != '=') {
    x |= kFast.at[2][src[2]] | kFast.at[3][src[3]];
    data_bytes = 3;
  } else if (src[2] != '=') {
    x |= kFast.at[2][src[2]];
    data_bytes = 2;
  }
  if (x & kFastBad) return false;
  dst[0] = static_cast<char>(x >> 16);
  if (data_bytes >= 2) dst[1] = static_cast<char>(x >> 8);
  if (data_bytes == 3) dst[2] = static_cast<char>(x);
  out.resize(out.size() - (3 - data_bytes));
  return true;
}

}  // namespace

utilerror::Error DecodeBase64Into(std::string_view text, std::string& out) {
  if (DecodeFast(text, out)) return {};
  std::size_t bad = 0;
  if (std::memchr(text.data(), '\n', text.size()) == nullptr &&
      std::memchr(text.data(), '\r', text.size()) == nullptr) {
    if (!DecodeClean(text, out, bad)) return Illegal(bad);
    return {};
  }
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (!DecodeClean(clean, out, bad)) return Illegal(OriginalOffset(text, bad));
  return {};
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    const char quantum[4] = {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
                             kAlphabet[n & 63]};
    out.append(quantum, 4);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t n = (uint32_t{p[i]} << 16) | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    const char quantum[4] = {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63],
                             rest == 2 ? kAlphabet[(n >> 6) & 63] : '=', '='};
    out.append(quantum, 4);
  }
  return out;
}

utilerror::Result<std::string> DecodeBase64Encoded(std::string_view text) {
  std::string out;
  if (utilerror::Error err = DecodeBase64Into(text, out)) return err;
  return out;
}

}  // namespace utilstd
