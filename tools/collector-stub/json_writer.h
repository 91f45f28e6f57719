// A small JSON text writer shared by the offline test tools (collector stub and
// agent simulator). It writes compact JSON in the relay's style: members in the
// order they are written, strings escaped like the relay escapes them (", \,
// control characters, <, > and &, U+2028 and U+2029; invalid UTF-8 becomes
// U+FFFD), numbers in their shortest exact form with integral values written
// without a fraction.
//
//   tooljson::JsonWriter w;
//   w.BeginObject().Key("status").Int(200).Key("ok").Bool(true).EndObject();
//   std::string text = w.Take();
//
// The writer does not validate the call sequence beyond placing commas and
// colons; callers pair Begin/End calls and give every object member a Key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tooljson {

// Appends `text` as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view text);

// True when `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// Shortest text that reads back as `value`; integral values carry no fraction,
// very small and very large magnitudes use an exponent ("1e-7", "1e+21").
// NaN and infinities are not JSON and are written as null.
std::string FormatDouble(double value);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Writes already formed JSON text as one value.
  JsonWriter& Raw(std::string_view json);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace tooljson
