// Decoder walks a JSON text that Validate() has accepted, one token at a
// time, for the codecs in codec.h. It records the first type error (a value
// of the wrong kind for its target) and lets decoding continue.
//
// A codec's Decode(Decoder& d, T& v) starts with d positioned before one
// value and must consume exactly that value (Skip() when it does not take it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utilerror/error.h"

namespace utiljson {

class Any;

class Decoder {
 public:
  enum class Kind : uint8_t { kObject, kList, kString, kNumber, kBool, kNull };

  Decoder(std::string_view text, bool keep_number_text)
      : p_(text.data()), end_(text.data() + text.size()), keep_number_text_(keep_number_text) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Kind of the next value (skips whitespace).
  Kind Peek() {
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
  void ReadNull() { p_ += 4; }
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
  void SkipSpace() {
    while (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t') ++p_;
  }
  void SetError(std::string what, std::string_view type);

  const char* p_;
  const char* end_;
  bool keep_number_text_;
  std::string key_scratch_;
  std::vector<std::string_view> path_;
  utilerror::Error error_;
};

}  // namespace utiljson
