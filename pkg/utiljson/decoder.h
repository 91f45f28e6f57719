// Decoder walks a JSON text that Validate() has accepted, one token at a
// time, for the codecs in codec.h. It records the first type error (a value
// of the wrong kind for its target) and lets decoding continue.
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

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utilerror/error.h"

namespace utiljson {

class Any;

inline constexpr std::size_t kNoMemoryLimit = std::numeric_limits<std::size_t>::max();
inline constexpr const char kMemoryLimitError[] = "json: decoded value passes the memory limit";

class Decoder {
 public:
  enum class Kind : uint8_t { kObject, kList, kString, kNumber, kBool, kNull };

  Decoder(std::string_view text, bool keep_number_text, std::size_t memory_limit = kNoMemoryLimit)
      : p_(text.data()),
        end_(text.data() + text.size()),
        keep_number_text_(keep_number_text),
        memory_limit_(memory_limit) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Kind of the next value (skips whitespace); null once decoding stopped.
  Kind Peek() {
    if (stopped_) return Kind::kNull;
    SkipSpace();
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

  // Consumers; each requires Peek() to have returned the matching kind.
  void ReadString(std::string& out);  // replaces out's content
  // Returns the unescaped string; a view into the input when it holds no
  // escapes and no invalid UTF-8, else into scratch.
  std::string_view ReadStringView(std::string& scratch);
  std::string_view ReadNumber();  // the literal text
  bool ReadBool();
  void ReadNull() {
    if (!stopped_) p_ += 4;
  }
  void Skip();  // any value

  // Object members: ObjectBegin() consumes '{'; NextKey() returns false
  // after consuming '}', else gives the unescaped key and consumes ':'.
  void ObjectBegin() { ++p_; }
  bool NextKey(std::string_view& key);
  // List elements: ListBegin() consumes '['; NextElement() returns false
  // after consuming ']'.
  void ListBegin() { ++p_; }
  bool NextElement();

  void ReadAny(Any& out);  // replaces out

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
  // The heap bytes a string holds outside its own object.
  static std::size_t HeapBytes(const std::string& s) {
    return s.capacity() > kInlineStringCapacity ? s.capacity() + 1 : 0;
  }
  // Estimate of what one more node of a tree or hash map holds besides its
  // value.
  static constexpr std::size_t kNodeOverhead = 32;
  std::size_t memory_used() const { return memory_used_; }

  // Errors.
  // A value of kind `kind` (already consumed or about to be skipped by the
  // caller) does not fit type `type`.
  void TypeError(Kind kind, std::string_view type);
  // A number literal does not fit type `type`.
  void NumberError(std::string_view literal, std::string_view type);
  void PushPath(std::string_view field) { path_.push_back(field); }
  void PopPath() { path_.pop_back(); }
  utilerror::Error TakeError() { return std::move(error_); }
  bool keep_number_text() const { return keep_number_text_; }

 private:
  static constexpr std::size_t kInlineStringCapacity = std::string().capacity();

  bool Stop();
  void SkipSpace() {
    while (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t') ++p_;
  }
  void SetError(std::string what, std::string_view type);

  const char* p_;
  const char* end_;
  bool keep_number_text_;
  bool stopped_ = false;
  std::size_t memory_limit_;
  std::size_t memory_used_ = 0;
  std::string key_scratch_;
  std::vector<std::string_view> path_;
  utilerror::Error error_;
};

}  // namespace utiljson
