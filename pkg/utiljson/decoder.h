// Decoder is the cursor the codecs in codec.h read one checked JSON document
// with. It reads the parsed document (tape.h) when the SIMD parser accepted
// the text: kinds come from the document, strings are already unescaped,
// numbers already converted, and skipping a value is one jump. Text that only
// the reader's own checker accepts (invalid UTF-8 inside strings, lone
// surrogate escapes, numbers beyond 64-bit range) is read from the text
// itself, token by token, with the same results. It records the first type
// error (a value of the wrong kind for its target) and lets decoding
// continue.
//
// A codec's Decode(Decoder& d, T& v) starts with d positioned before one
// value and must consume exactly that value (Skip() when it does not take it).
//
// The decoder also keeps a running estimate of the heap bytes that the value
// being built takes (list and map storage, strings, created objects): codecs
// charge it with Charge() and Grow() before they allocate. When an estimate
// would pass the memory limit, decoding stops: the charge fails, the error
// becomes kMemoryLimitError (unless an earlier error was recorded), and from
// then on every value reads as null and every list or object as ended, so the
// codecs unwind at once and nothing more is built.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utiljson/tape.h"
#include "pkg/utilerror/error.h"

namespace utiljson {

class Any;

inline constexpr std::size_t kNoMemoryLimit = std::numeric_limits<std::size_t>::max();
inline constexpr const char kMemoryLimitError[] = "json: decoded value passes the memory limit";

class Decoder {
 public:
  enum class Kind : uint8_t { kObject, kList, kString, kNumber, kBool, kNull };
  // ListBegin()'s answer when the length is not known in advance.
  static constexpr std::size_t kUnknownLength = std::numeric_limits<std::size_t>::max();

  // Reads the parsed document `tape` of `text` or, when tape is empty, `text`
  // itself; either way text must have passed the syntax check.
  Decoder(internal::Tape tape, std::string_view text, bool keep_number_text,
          std::size_t memory_limit = kNoMemoryLimit)
      : words_(tape.words),
        strings_(tape.strings),
        pos_(1),  // after the root word
        text_(text),
        p_(text.data()),
        end_(text.data() + text.size()),
        keep_number_text_(keep_number_text),
        memory_limit_(memory_limit),
        text_scratch_(tape.scratch != nullptr ? *tape.scratch : own_scratch_) {}
  Decoder(std::string_view text, bool keep_number_text, std::size_t memory_limit = kNoMemoryLimit)
      : Decoder(internal::Tape{}, text, keep_number_text, memory_limit) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Kind of the next value; null once decoding stopped.
  Kind Peek() {
    if (stopped_) return Kind::kNull;
    if (words_ != nullptr) return TapeKind(words_[pos_]);
    return TextPeek();
  }

  // Consumers; each requires Peek() to have returned the matching kind.
  void ReadString(std::string& out) {  // replaces out's content
    if (words_ != nullptr) {
      const std::size_t held = HeapBytes(out);
      const std::string_view s = TapeString();
      if (s.size() > out.capacity()) {
        out = std::string(s);  // one allocation, no copy of the old text
      } else {
        out.assign(s.data(), s.size());
      }
      ChargeReplaced(held, out);
      return;
    }
    TextReadString(out);
  }
  // Returns the unescaped string; valid until the next call.
  std::string_view ReadStringView(std::string& scratch) {
    if (words_ != nullptr) return TapeString();
    return TextReadStringView(scratch);
  }
  // Numbers: each reads one number and returns false, leaving out unchanged,
  // when it does not fit the type (a fraction or exponent for an integer, out
  // of range); NumberError() then reports it.
  bool ReadInt64(int64_t& out) {
    if (words_ != nullptr && internal::TapeType(words_[pos_]) == 'l') {
      std::memcpy(&out, &words_[pos_ + 1], sizeof out);
      last_number_pos_ = pos_;
      pos_ += 2;
      return true;
    }
    return ReadInt64Slow(out);
  }
  bool ReadUint64(uint64_t& out);
  bool ReadDouble(double& out) {
    if (words_ != nullptr) {
      const char type = internal::TapeType(words_[pos_]);
      last_number_pos_ = pos_;
      if (type == 'd') {
        std::memcpy(&out, &words_[pos_ + 1], sizeof out);
        pos_ += 2;
        return true;
      }
      int64_t n;
      std::memcpy(&n, &words_[pos_ + 1], sizeof n);
      if (type == 'l' && n != 0) {  // a zero may have been written -0
        out = static_cast<double>(n);
        pos_ += 2;
        return true;
      }
    }
    return ReadDoubleSlow(out);
  }
  bool ReadFloat(float& out);
  // The literal text of the number.
  std::string_view ReadNumberText();
  bool ReadBool() {
    if (words_ != nullptr) return internal::TapeType(words_[pos_++]) == 't';
    if (*p_ == 't') {
      p_ += 4;
      return true;
    }
    p_ += 5;
    return false;
  }
  void ReadNull() {
    if (stopped_) return;
    if (words_ != nullptr) {
      ++pos_;
    } else {
      p_ += 4;
    }
  }
  void Skip() {  // any value
    if (stopped_) return;
    if (words_ != nullptr) {
      pos_ = internal::TapeAfter(words_, pos_);
      return;
    }
    TextSkip();
  }

  // Object members: ObjectBegin() consumes '{'; NextKey() returns false
  // after consuming '}', else gives the unescaped key (valid until the next
  // call) and consumes ':'.
  void ObjectBegin() {
    if (words_ != nullptr) {
      ++pos_;
    } else {
      ++p_;
    }
  }
  bool NextKey(std::string_view& key) {
    if (stopped_) return false;
    if (words_ != nullptr) {
      if (internal::TapeType(words_[pos_]) == '}') {
        ++pos_;
        return false;
      }
      key = TapeString();
      return true;
    }
    return TextNextKey(key);
  }
  // List elements: ListBegin() consumes '[' and returns the number of
  // elements, or kUnknownLength; NextElement() returns false after consuming
  // ']'.
  std::size_t ListBegin() {
    if (words_ != nullptr) {
      const std::size_t n = internal::TapeLength(words_, pos_);
      ++pos_;
      return n;
    }
    ++p_;
    return kUnknownLength;
  }
  bool NextElement() {
    if (stopped_) return false;
    if (words_ != nullptr) {
      if (internal::TapeType(words_[pos_]) == ']') {
        ++pos_;
        return false;
      }
      return true;
    }
    return TextNextElement();
  }

  void ReadAny(Any& out);  // replaces out
  // Reads one value and returns the JSON text that the writer gives for the
  // Any that ReadAny() would read (keys sorted, a repeated key's last value,
  // numbers and strings as the writer writes them), mostly without building
  // that Any. Valid until the next call; charges nothing (the caller charges
  // what it keeps).
  std::string_view ReadAnyText();

  // Memory estimate. Charge adds `bytes` that the value is about to hold;
  // Grow replaces a buffer of old_bytes by one of new_bytes (both are held
  // while the elements move, so both must fit). Each returns false, having
  // stopped decoding, when the estimate would pass the limit; the caller
  // then does not allocate.
  bool Charge(std::size_t bytes) {
    if (bytes > memory_limit_ - memory_used_) return Stop();
    memory_used_ += bytes;
    return true;
  }
  bool Grow(std::size_t old_bytes, std::size_t new_bytes) {
    if (new_bytes > memory_limit_ - memory_used_) return Stop();
    memory_used_ += new_bytes - old_bytes;
    return true;
  }
  // Makes room for one more element of list v when its estimate, which
  // covers `charged` elements, is full: the estimate grows as the storage of
  // a growing list would (4, 8, 16, ... elements), while the storage itself
  // is reserved once for the whole list when its length (ListBegin()) is
  // known and fits the limit, else step by step with the estimate. Returns
  // false, having stopped decoding, when the estimate would pass the limit.
  template <class V>
  bool MakeListRoom(V& v, std::size_t& charged, std::size_t length) {
    using E = typename V::value_type;
    const std::size_t grown = charged == 0 ? 4 : 2 * charged;
    if (!Grow(charged * sizeof(E), grown * sizeof(E))) return false;
    charged = grown;
    if (v.capacity() > v.size()) return true;
    if (length != kUnknownLength && Fits(length * sizeof(E))) {
      v.reserve(length);
    } else {
      v.reserve(grown < length ? grown : length);
    }
    return true;
  }
  // The elements the estimate counts for a list of `size` elements read
  // before: what that growth would have reached.
  static std::size_t ChargedLength(std::size_t size) {
    std::size_t n = 0;
    while (n < size) n = n == 0 ? 4 : 2 * n;
    return n;
  }
  // True when `bytes` more would still be inside the limit (charges nothing).
  bool Fits(std::size_t bytes) const { return bytes <= memory_limit_ - memory_used_; }
  // The heap bytes a string holds outside its own object.
  static std::size_t HeapBytes(const std::string& s) {
    return s.capacity() > kInlineStringCapacity ? s.capacity() + 1 : 0;
  }
  // Charges what a string read over one that held `held` heap bytes holds
  // more (a key given twice reuses or replaces the first value's buffer).
  void ChargeReplaced(std::size_t held, const std::string& s) {
    const std::size_t now = HeapBytes(s);
    if (now > held) Charge(now - held);
  }
  // Estimate of what one more node of a tree or hash map holds besides its
  // value.
  static constexpr std::size_t kNodeOverhead = 32;
  // Longest string kept inside its own object. Not constexpr: clang cannot
  // evaluate GCC 12's std::string constructor at compile time.
  static inline const std::size_t kInlineStringCapacity = std::string().capacity();
  std::size_t memory_used() const { return memory_used_; }

  // Errors.
  // A value of kind `kind` (already consumed or about to be skipped by the
  // caller) does not fit type `type`.
  void TypeError(Kind kind, std::string_view type);
  // The number just read does not fit type `type`.
  void NumberError(std::string_view type);
  // A number literal (such as a map key) does not fit type `type`.
  void NumberError(std::string_view literal, std::string_view type);
  void PushPath(std::string_view field) {
    if (depth_ < path_.size()) {
      path_[depth_] = field;
    } else {
      deep_path_.push_back(field);
    }
    ++depth_;
  }
  void PopPath() {
    --depth_;
    if (depth_ >= path_.size()) deep_path_.pop_back();
  }
  utilerror::Error TakeError() { return std::move(error_); }
  bool keep_number_text() const { return keep_number_text_; }
  // True once decoding stopped at the memory limit.
  bool stopped() const { return stopped_; }

 private:
  static constexpr std::array<Kind, 256> kTapeKinds = [] {
    std::array<Kind, 256> kinds{};
    kinds.fill(Kind::kNumber);  // 'l', 'u', 'd'
    kinds['{'] = Kind::kObject;
    kinds['['] = Kind::kList;
    kinds['"'] = Kind::kString;
    kinds['t'] = Kind::kBool;
    kinds['f'] = Kind::kBool;
    kinds['n'] = Kind::kNull;
    return kinds;
  }();
  static Kind TapeKind(uint64_t word) { return kTapeKinds[word >> 56]; }
  // The string at the cursor, consumed.
  std::string_view TapeString() { return internal::TapeStringAt(words_, strings_, pos_++); }
  // The literal text of the number whose tape word is at `pos`.
  std::string_view TapeNumberText(std::size_t pos);

  Kind TextPeek();
  void TextReadString(std::string& out);
  std::string_view TextReadStringView(std::string& scratch);
  std::string_view TextReadNumber();
  void TextSkip();
  bool TextNextKey(std::string_view& key);
  bool TextNextElement();
  bool ReadInt64Slow(int64_t& out);
  bool ReadDoubleSlow(double& out);
  // The literal of the number just read, for its error.
  std::string_view LastNumberText();

  // ReadAnyText() over the parsed document; false, having appended a part
  // of the value, when an object's keys are not in ascending order without
  // repeats (the caller then reads the value as an Any instead).
  bool TapeAnyText(std::string& out);

  bool Stop();
  void SetError(std::string what, std::string_view type);

  // The parsed document, when there is one; pos_ indexes words_.
  const uint64_t* words_;
  const uint8_t* strings_;
  std::size_t pos_;
  // Finds number literals in the text for tape positions (the tape keeps
  // only their values); it only moves forward, as decoding does.
  internal::TapeTextCursor literals_;
  std::size_t last_number_pos_ = 0;
  // The text, and the position of the text reader.
  std::string_view text_;
  const char* p_;
  const char* end_;
  std::string_view last_number_text_;
  bool keep_number_text_;
  bool stopped_ = false;
  std::size_t memory_limit_;
  std::size_t memory_used_ = 0;
  std::string key_scratch_;
  std::string own_scratch_;
  std::string& text_scratch_;  // ReadAnyText()'s result: the document's buffer, else own_scratch_
  // The member names down to the value being read; deep_path_ holds what
  // does not fit path_.
  std::size_t depth_ = 0;
  std::array<std::string_view, 16> path_;
  std::vector<std::string_view> deep_path_;
  utilerror::Error error_;
};

}  // namespace utiljson
