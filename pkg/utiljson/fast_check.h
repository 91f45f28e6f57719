// One JSON document checked and parsed once for reading.
//
// The SIMD parser checks the text and builds its parsed form (tape.h), which
// Decoder then reads. A document it refuses goes to the reader's own checker,
// which gives the verdict and the error text: the reader also accepts what the
// SIMD parser refuses (invalid UTF-8 inside strings, lone surrogate escapes,
// numbers beyond 64-bit range), and such a document is read from its text.
// A document the SIMD parser accepts is also accepted by the own checker (its
// nesting limit is not above the reader's).
#pragma once

#include <memory>
#include <string_view>

#include "pkg/utiljson/tape.h"
#include "pkg/utilerror/error.h"

namespace utiljson::internal {

class Document {
 public:
  // Checks and parses text. Each thread keeps one parser and reuses it for
  // documents up to a size limit; larger documents, and a document parsed
  // while the thread's parser is still held by another, get their own.
  explicit Document(std::string_view text);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The syntax error, or no error.
  utilerror::Error TakeError() { return std::move(error_); }
  bool ok() const { return !error_; }
  // The parsed form while this object lives; empty when the document must be
  // read from its text.
  Tape tape() const { return tape_; }

  class Parser;

 private:
  Parser* parser_ = nullptr;
  std::unique_ptr<Parser> own_parser_;
  Tape tape_;
  utilerror::Error error_;
};

// The reader's own syntax check, byte by byte, with the error texts of the
// reference implementation.
utilerror::Error CheckSyntax(std::string_view text);

}  // namespace utiljson::internal
