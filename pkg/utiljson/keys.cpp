// Key matching without regard to letter case: ASCII first, full simple
// case folding for the rest.
#include <string_view>

#include "pkg/utiljson/codec.h"
#include "pkg/utilstd/unicode.h"

namespace utiljson {
namespace internal {

bool FoldEqualAscii(std::string_view name, std::string_view key) {
  size_t i = 0;
  size_t j = 0;
  while (i < name.size()) {
    if (j >= key.size()) return false;
    unsigned char n = static_cast<unsigned char>(name[i]);
    unsigned char k = static_cast<unsigned char>(key[j]);
    if (k < 0x80) {
      if (n != k) {
        unsigned char ln = n | 0x20;
        if (ln < 'a' || ln > 'z' || ln != (k | 0x20)) return false;
      }
      ++i;
      ++j;
      continue;
    }
    // A non-ASCII letter of the key that folds to the name's letter (KELVIN
    // SIGN to k, LONG S to s).
    const utilstd::DecodedRune r = utilstd::DecodeRune(key.substr(j));
    if (utilstd::FoldRune(r.rune) == utilstd::FoldRune(n)) {
      ++i;
      j += r.width;
      continue;
    }
    return false;
  }
  return j == key.size();
}

bool FoldEqualUnicode(std::string_view name, std::string_view key) {
  size_t i = 0;
  size_t j = 0;
  while (i < name.size() && j < key.size()) {
    const utilstd::DecodedRune a = utilstd::DecodeRune(name.substr(i));
    const utilstd::DecodedRune b = utilstd::DecodeRune(key.substr(j));
    if (a.rune != b.rune && utilstd::FoldRune(a.rune) != utilstd::FoldRune(b.rune)) return false;
    i += a.width;
    j += b.width;
  }
  return i == name.size() && j == key.size();
}

}  // namespace internal
}  // namespace utiljson
