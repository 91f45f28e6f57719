// The parsed form of a JSON document that Decoder reads: the SIMD parser's
// document "tape". Every value is one 64-bit word in document order, its type
// character in the top byte ('{' '[' '"' 'l' 'u' 'd' 't' 'f' 'n', closing
// '}' ']', and 'r' for the root word at each end):
//   - '{' and '[': the low 32 bits are the position after the matching
//     closing word, bits 32..55 the number of members or elements (saturated
//     at 0xFFFFFF);
//   - '"': the low 56 bits are the offset, in the string buffer, of a 32-bit
//     length followed by the unescaped bytes (object keys too);
//   - 'l', 'u', 'd': the next word holds the int64, uint64 or double value.
// Number literals are not kept; TapeTextCursor finds them in the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace utiljson::internal {

struct Tape {
  const uint64_t* words = nullptr;  // null: no parsed form, read the text
  const uint8_t* strings = nullptr;
  // A buffer that the reader may use while the document lives (kept with the
  // parser, so that its room is reused); null: none.
  std::string* scratch = nullptr;
};

inline char TapeType(uint64_t word) { return static_cast<char>(word >> 56); }

// The position after the value at pos.
inline std::size_t TapeAfter(const uint64_t* words, std::size_t pos) {
  switch (TapeType(words[pos])) {
    case '{':
    case '[': return static_cast<uint32_t>(words[pos]);
    case 'l':
    case 'u':
    case 'd': return pos + 2;
    default: return pos + 1;
  }
}

// Number of elements of the list (or members of the object) at pos.
inline std::size_t TapeLength(const uint64_t* words, std::size_t pos) {
  constexpr uint64_t kSaturated = 0xFFFFFF;
  const std::size_t n = static_cast<std::size_t>((words[pos] >> 32) & kSaturated);
  if (n < kSaturated) return n;
  std::size_t count = 0;
  const std::size_t end = static_cast<uint32_t>(words[pos]) - 1;
  const bool object = TapeType(words[pos]) == '{';
  for (std::size_t i = pos + 1; i < end; i = TapeAfter(words, object ? i + 1 : i)) ++count;
  return count;
}

inline std::string_view TapeStringAt(const uint64_t* words, const uint8_t* strings, std::size_t pos) {
  constexpr uint64_t kValueMask = 0x00FFFFFFFFFFFFFF;
  const uint8_t* p = strings + (words[pos] & kValueMask);
  uint32_t n;
  std::memcpy(&n, p, sizeof n);
  return std::string_view(reinterpret_cast<const char*>(p + sizeof n), n);
}

// Finds the literal text of the number at a tape position by walking the
// tape and the text side by side, counting values (keys included) from the
// start. Positions asked for must not go backwards (it restarts when they
// do), so that reading a whole document costs one pass over each.
class TapeTextCursor {
 public:
  std::string_view NumberAt(const uint64_t* words, std::string_view text, std::size_t pos);

 private:
  std::size_t tape_pos_ = 1;  // after the root word
  std::size_t tape_values_ = 0;
  std::size_t text_pos_ = 0;
  std::size_t text_values_ = 0;
};

}  // namespace utiljson::internal
