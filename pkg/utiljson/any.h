// Any holds one arbitrary JSON value: null, a boolean, a number, a string,
// a list of values or an object (keys kept in ascending byte order). It is
// what a "map string to any" member holds, and it is written back exactly
// as the writer writes every value (numbers by the float rules, so 1.0 is
// written as 1 and 12345678901234567890 as 12345678901234567000).
//
// Numbers read from JSON are doubles, like Go's interface{}. A value built in
// code may also hold a 64-bit integer (written exactly), and a reader created
// with the keep-number-text option keeps the literal text of every number
// (written back unchanged).
//
//   utiljson::Any v = utiljson::Any::MakeObject();
//   v.Set("name", "checkout");
//   v.Set("count", int64_t{3});
//   v["tags"] = utiljson::Any::MakeList();
//   v["tags"].Append(1.5);
//   if (const utiljson::Any* n = v.Find("name"); n && n->IsString()) ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace utiljson {

class Any {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kList, kObject };
  using ListType = std::vector<Any>;
  using ObjectType = std::map<std::string, Any, std::less<>>;

  Any() = default;  // null
  Any(std::nullptr_t) {}  // NOLINT: implicit on purpose
  Any(bool b) : v_(b) {}  // NOLINT
  Any(double d) : v_(d) {}  // NOLINT
  Any(float f) : v_(static_cast<double>(f)) {}  // NOLINT
  Any(int i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  Any(int64_t i) : v_(i) {}  // NOLINT
  Any(uint64_t u) : v_(u) {}  // NOLINT
  Any(std::string s) : v_(std::move(s)) {}  // NOLINT
  Any(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Any(const char* s) : v_(std::string(s)) {}  // NOLINT
  Any(ListType l) : v_(std::move(l)) {}  // NOLINT
  Any(ObjectType o) : v_(std::move(o)) {}  // NOLINT

  static Any MakeList() { return Any(ListType{}); }
  static Any MakeObject() { return Any(ObjectType{}); }
  // A number kept as its literal JSON text (written back unchanged). The
  // text must be a valid JSON number.
  static Any NumberText(std::string literal) {
    Any a;
    a.v_ = Literal{std::move(literal)};
    return a;
  }

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Accessors return a zero value when the kind differs.
  bool AsBool() const;
  double AsDouble() const;    // any number kind, converted
  int64_t AsInt64() const;    // any number kind, truncated toward zero
  const std::string& AsString() const;  // empty for non-strings
  const ListType& AsList() const;       // empty for non-lists
  const ObjectType& AsObject() const;   // empty for non-objects
  // The literal text of a number read with the keep-number-text option;
  // empty otherwise.
  std::string_view NumberLiteral() const;

  // Mutable access: converts this value to a list / object first when it is
  // not one already.
  ListType& MutableList();
  ObjectType& MutableObject();
  void Append(Any v) { MutableList().push_back(std::move(v)); }
  void Set(std::string key, Any v) { MutableObject()[std::move(key)] = std::move(v); }
  Any& operator[](std::string_view key);
  // Object member lookup; nullptr when absent or not an object.
  const Any* Find(std::string_view key) const;

  bool operator==(const Any& other) const;

  // Internal representation; use the accessors above.
  struct Literal {
    std::string text;
    bool operator==(const Literal& o) const { return text == o.text; }
  };
  using Storage = std::variant<std::monostate, bool, double, int64_t, uint64_t, Literal,
                               std::string, ListType, ObjectType>;
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

}  // namespace utiljson
