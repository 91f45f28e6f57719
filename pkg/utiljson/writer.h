// Writer appends JSON text to one std::string, token by token, with the
// system's JSON conventions: strings escaped as the writer of every record
// escapes them (<, >, & as \u003c, \u003e, \u0026; U+2028/U+2029 escaped;
// invalid UTF-8 as \ufffd), floating-point numbers in their shortest exact
// form. Commas and colons are inserted automatically; the token calls return
// the writer, so they chain.
//
//   std::string body;
//   utiljson::Writer w(body);
//   w.BeginList().Int(1700000000000);
//   w.BeginObject().Key("apdex").Double(0.5).EndObject();
//   w.Value(some_record);        // any listable type (see record.h)
//   w.EndList();
//   if (w.error()) ...           // a NaN or infinite number was given
//
// The writer does not check that tokens form a valid document; the caller
// pairs Begin/End calls and gives a Key before each object member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/utilerror/error.h"

namespace utiljson {

class Any;

// Appends s as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);
// Appends a double in its shortest exact form (1 for 1.0, 1e+21, 1e-7).
// Returns false, appending nothing, for NaN and infinities.
bool AppendDouble(std::string& out, double v);
// Appends a float at 32-bit precision. Returns false for NaN and infinities.
bool AppendFloat(std::string& out, float v);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& BeginObject() { Sep(); out_.push_back('{'); comma_ = false; return *this; }
  Writer& EndObject() { out_.push_back('}'); comma_ = true; return *this; }
  Writer& BeginList() { Sep(); out_.push_back('['); comma_ = false; return *this; }
  Writer& EndList() { out_.push_back(']'); comma_ = true; return *this; }
  Writer& Key(std::string_view key) {
    Sep();
    AppendString(out_, key);
    out_.push_back(':');
    comma_ = false;
    return *this;
  }

  Writer& String(std::string_view s) { Sep(); AppendString(out_, s); comma_ = true; return *this; }
  Writer& Int(int64_t v) { Sep(); AppendInt(out_, v); comma_ = true; return *this; }
  Writer& Uint(uint64_t v) { Sep(); AppendUint(out_, v); comma_ = true; return *this; }
  Writer& Double(double v);
  Writer& Float(float v);
  Writer& Bool(bool v) { Sep(); out_.append(v ? "true" : "false"); comma_ = true; return *this; }
  Writer& Null() { Sep(); out_.append("null"); comma_ = true; return *this; }
  // Appends text that is already valid JSON.
  Writer& Raw(std::string_view json) { Sep(); out_.append(json); comma_ = true; return *this; }
  // Any listable value: records, containers, Any, scalars (json.h).
  template <class T>
  void Value(const T& v);

  // The first error met (a NaN or infinite number), or no error.
  const utilerror::Error& error() const { return error_; }
  void SetError(utilerror::Error e) {
    if (!error_) error_ = std::move(e);
  }
  std::string& out() { return out_; }
  // Inserts a comma when a value was already written at this level; used
  // by codecs before they append a value themselves.
  void Sep() {
    if (comma_) out_.push_back(',');
  }
  void Done() { comma_ = true; }

 private:
  std::string& out_;
  bool comma_ = false;
  utilerror::Error error_;
};

}  // namespace utiljson
