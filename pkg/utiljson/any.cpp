#include "pkg/utiljson/any.h"

#include <charconv>
#include <cmath>

#include "pkg/utiljson/codec.h"
#include "pkg/utiljson/writer.h"

namespace utiljson {

namespace {
const std::string kEmptyString;
const Any::ListType kEmptyList;
const Any::ObjectType kEmptyObject;
}  // namespace

Any::Kind Any::kind() const {
  switch (v_.index()) {
    case 0: return Kind::kNull;
    case 1: return Kind::kBool;
    case 6: return Kind::kString;
    case 7: return Kind::kList;
    case 8: return Kind::kObject;
    default: return Kind::kNumber;
  }
}

bool Any::AsBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b != nullptr && *b;
}

double Any::AsDouble() const {
  switch (v_.index()) {
    case 2: return std::get<double>(v_);
    case 3: return static_cast<double>(std::get<int64_t>(v_));
    case 4: return static_cast<double>(std::get<uint64_t>(v_));
    case 5: {
      double d = 0;
      internal::ParseDouble(std::get<Literal>(v_).text, d);
      return d;
    }
    default: return 0;
  }
}

int64_t Any::AsInt64() const {
  switch (v_.index()) {
    case 2: {
      double d = std::get<double>(v_);
      if (!(d > -9.3e18 && d < 9.3e18)) return 0;
      if (d >= 9223372036854775807.0) return INT64_MAX;
      if (d <= -9223372036854775808.0) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    case 3: return std::get<int64_t>(v_);
    case 4: return static_cast<int64_t>(std::get<uint64_t>(v_));
    case 5: {
      int64_t n = 0;
      if (internal::ParseInt64(std::get<Literal>(v_).text, n)) return n;
      return Any(AsDouble()).AsInt64();
    }
    default: return 0;
  }
}

const std::string& Any::AsString() const {
  const std::string* s = std::get_if<std::string>(&v_);
  return s != nullptr ? *s : kEmptyString;
}

const Any::ListType& Any::AsList() const {
  const ListType* l = std::get_if<ListType>(&v_);
  return l != nullptr ? *l : kEmptyList;
}

const Any::ObjectType& Any::AsObject() const {
  const ObjectType* o = std::get_if<ObjectType>(&v_);
  return o != nullptr ? *o : kEmptyObject;
}

std::string_view Any::NumberLiteral() const {
  const Literal* l = std::get_if<Literal>(&v_);
  return l != nullptr ? std::string_view(l->text) : std::string_view();
}

Any::ListType& Any::MutableList() {
  if (!IsList()) v_ = ListType{};
  return std::get<ListType>(v_);
}

Any::ObjectType& Any::MutableObject() {
  if (!IsObject()) v_ = ObjectType{};
  return std::get<ObjectType>(v_);
}

Any& Any::operator[](std::string_view key) {
  ObjectType& o = MutableObject();
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Any()).first;
  return it->second;
}

const Any* Any::Find(std::string_view key) const {
  const ObjectType* o = std::get_if<ObjectType>(&v_);
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

bool Any::operator==(const Any& other) const { return v_ == other.v_; }

void Codec<Any>::Encode(Writer& w, const Any& v) {
  const Any::Storage& s = v.storage();
  switch (s.index()) {
    case 0: w.Null(); return;
    case 1: w.Bool(std::get<bool>(s)); return;
    case 2: w.Double(std::get<double>(s)); return;
    case 3: w.Int(std::get<int64_t>(s)); return;
    case 4: w.Uint(std::get<uint64_t>(s)); return;
    case 5: w.Raw(std::get<Any::Literal>(s).text); return;
    case 6: w.String(std::get<std::string>(s)); return;
    case 7:
      w.BeginList();
      for (const Any& e : std::get<Any::ListType>(s)) Encode(w, e);
      w.EndList();
      return;
    default:
      w.BeginObject();
      for (const auto& [key, value] : std::get<Any::ObjectType>(s)) {
        w.Key(key);
        Encode(w, value);
      }
      w.EndObject();
      return;
  }
}

}  // namespace utiljson
