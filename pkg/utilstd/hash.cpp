#include "pkg/utilstd/hash.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "pkg/utilstd/unicode.h"

namespace utilstd {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(text.substr(i));
    if (d.rune == kReplacementChar && d.width == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      AppendUnicodeEscape(out, d.rune);
    } else {
      out.append(text.substr(i, d.width));
    }
    i += d.width;
  }
  out.push_back('"');
}

// Keys must already be in ascending byte order.
template <class It>
HashCode HashSortedEntries(It begin, It end) {
  std::string json = "{";
  for (It it = begin; it != end; ++it) {
    if (json.size() > 1) json.push_back(',');
    AppendQuoted(json, it->first);
    json.push_back(':');
    AppendQuoted(json, it->second);
  }
  json.push_back('}');
  return Sha256(json);
}

}  // namespace

HashCode Sha256(std::string_view data) {
  HashCode code{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), code.data(), &length, EVP_sha256(), nullptr);
  return code;
}

std::string HashCodeToHex(const HashCode& code) {
  std::string hex;
  hex.reserve(code.size() * 2);
  for (unsigned char b : code) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

utilerror::Result<HashCode> MapToHashCode(const std::map<std::string, std::string>& map) {
  // std::string orders like memcmp: by unsigned bytes.
  return HashSortedEntries(map.begin(), map.end());
}

utilerror::Result<HashCode> MapToHashCode(const std::unordered_map<std::string, std::string>& map) {
  std::vector<std::pair<std::string_view, std::string_view>> entries(map.begin(), map.end());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return HashSortedEntries(entries.begin(), entries.end());
}

utilerror::Result<HashCode> MapToHashCode(const std::map<std::string, std::string>* map) {
  if (map == nullptr) return Sha256("null");
  return MapToHashCode(*map);
}

utilerror::Result<HashCode> MapToHashCode(const std::unordered_map<std::string, std::string>* map) {
  if (map == nullptr) return Sha256("null");
  return MapToHashCode(*map);
}

}  // namespace utilstd
