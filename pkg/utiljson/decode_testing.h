// Test support: decodes one text into a fresh value by each of the decoder's
// two readers (the parsed document and the text itself), so that tests can
// keep their results aligned.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/utiljson/json.h"

namespace utiljson::testing {

struct DecodeOutcome {
  bool read = false;   // false: the reader could not take this text
  std::string error;   // the error text, empty when none
  std::string value;   // the value written back, also after an error
  std::size_t memory_used = 0;

  bool operator==(const DecodeOutcome&) const = default;
};

enum class Reader { kDocument, kText };

template <class T>
DecodeOutcome DecodeWith(Reader reader, std::string_view text, const DecodeOptions& options = {}) {
  DecodeOutcome out;
  internal::Document doc(text);
  if (!doc.ok()) {
    out.error = doc.TakeError().Message();
    return out;
  }
  const internal::Tape tape = reader == Reader::kDocument ? doc.tape() : internal::Tape{};
  if (reader == Reader::kDocument && tape.words == nullptr) return out;
  T value{};
  Decoder d(tape, text, options.keep_number_text, options.memory_limit);
  Codec<T>::Decode(d, value);
  out.read = true;
  out.error = d.TakeError().Message();
  out.memory_used = d.memory_used();
  utilerror::Result<std::string> written = Marshal(value);
  out.value = written.ok() ? *written : "unwritable: " + written.error().Message();
  return out;
}

}  // namespace utiljson::testing
