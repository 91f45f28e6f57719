// The one JSON module of the system: encoding and decoding of declared
// records (record.h), containers, Any values and scalars with the system's
// JSON conventions.
//
//   utilerror::Result<std::string> text = utiljson::Marshal(record);
//   utilerror::Error err = utiljson::Unmarshal(json, record);
//   utilerror::Error err = utiljson::UnmarshalMerge(answer, stored);
//
// Unmarshal reads json over the existing value:
//   - The whole input is checked first; invalid JSON (including nesting
//     deeper than 1000 levels) is an error and changes nothing.
//   - Keys select members exactly, else without regard to letter case; unknown
//     keys are ignored; absent keys leave members unchanged.
//   - null leaves strings, numbers, booleans and records unchanged, and resets
//     lists, maps, optionals, pointers and Any values to null / empty.
//   - Nested records are read member by member over the stored record. A list
//     takes the length of the JSON list; element i is read over the stored
//     element i, elements beyond the stored length start empty. A map keeps its
//     stored keys; each present key gets a freshly read value.
//   - A value of the wrong kind (a string for a number, a fraction or an out-of-
//     range number for an integer, an object for a list, ...) is an error, but
//     reading continues: every other member is still filled, the offending
//     member keeps its value, and the first such error is returned.
//   - With a memory limit (DecodeOptions), decoding keeps an estimate of the
//     heap bytes the value takes (list storage counted as a list grown 4, 8,
//     16, ... elements, map storage, strings, created objects; not the
//     outermost object itself) and stops as soon as it would pass the limit:
//     the error is kMemoryLimitError and the value is left partly read, to be
//     thrown away. Lists are allocated once, at their length, when that fits.
//   - The text is parsed once (one parser per thread, reused); decoding reads
//     the parsed form (decoder.h).
// UnmarshalMerge is the transactional form used to merge collector answers:
// it reads over a copy and keeps the result only when there was no error, so
// a failed merge changes nothing.
//
// Marshal writes record members in declaration order and map keys in
// ascending byte order; it fails only for NaN or infinite numbers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/utiljson/any.h"
#include "pkg/utiljson/codec.h"
#include "pkg/utiljson/containers.h"
#include "pkg/utiljson/fast_check.h"
#include "pkg/utiljson/record.h"
#include "pkg/utiljson/writer.h"
#include "pkg/utilerror/error.h"

namespace utiljson {

struct DecodeOptions {
  // Numbers read into Any keep their literal text (written back unchanged)
  // instead of becoming doubles.
  bool keep_number_text = false;
  // Decoding stops with kMemoryLimitError once the estimate of the heap bytes
  // the value takes would pass this.
  std::size_t memory_limit = kNoMemoryLimit;
  // When set, receives that estimate (also when decoding failed).
  std::size_t* memory_used = nullptr;
};

// Checks that text is one complete JSON document (whitespace around it is
// allowed). Returns the syntax error, or no error.
utilerror::Error Validate(std::string_view text);

template <class T>
utilerror::Error MarshalAppend(const T& v, std::string& out) {
  Writer w(out);
  w.Value(v);
  return w.error();
}

template <class T>
utilerror::Result<std::string> Marshal(const T& v) {
  std::string out;
  utilerror::Error err = MarshalAppend(v, out);
  if (err) return err;
  return out;
}

template <class T>
utilerror::Error Unmarshal(std::string_view json, T& out, const DecodeOptions& options = {}) {
  internal::Document doc(json);
  if (!doc.ok()) return doc.TakeError();
  Decoder d(doc.tape(), json, options.keep_number_text, options.memory_limit);
  Codec<T>::Decode(d, out);
  if (options.memory_used != nullptr) *options.memory_used = d.memory_used();
  return d.TakeError();
}

template <class T>
utilerror::Error UnmarshalMerge(std::string_view json, T& stored, const DecodeOptions& options = {}) {
  internal::Document doc(json);
  if (!doc.ok()) return doc.TakeError();
  T copy = stored;
  Decoder d(doc.tape(), json, options.keep_number_text, options.memory_limit);
  Codec<T>::Decode(d, copy);
  if (options.memory_used != nullptr) *options.memory_used = d.memory_used();
  utilerror::Error err = d.TakeError();
  if (!err) stored = std::move(copy);
  return err;
}

template <class T>
void Writer::Value(const T& v) {
  Codec<T>::Encode(*this, v);
}

}  // namespace utiljson
