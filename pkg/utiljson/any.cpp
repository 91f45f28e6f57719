#include "pkg/utiljson/any.h"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "pkg/utiljson/codec.h"
#include "pkg/utiljson/writer.h"

namespace utiljson {

namespace {
const std::string kEmptyString;
const Any::ListType kEmptyList;
const Any::ObjectType kEmptyObject;

template <class T>
constexpr bool kNumberAlternative = std::is_same_v<T, double> || std::is_same_v<T, int64_t> ||
                                    std::is_same_v<T, uint64_t> || std::is_same_v<T, Any::Literal>;

template <class T>
constexpr bool kUnhandled = false;
}  // namespace

Any::Kind Any::kind() const {
  return std::visit(
      [](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Kind::kNull;
        } else if constexpr (std::is_same_v<T, bool>) {
          return Kind::kBool;
        } else if constexpr (kNumberAlternative<T>) {
          return Kind::kNumber;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Kind::kString;
        } else if constexpr (std::is_same_v<T, ListType>) {
          return Kind::kList;
        } else {
          static_assert(std::is_same_v<T, ObjectType>, "Any: every alternative needs its Kind");
          return Kind::kObject;
        }
      },
      v_);
}

bool Any::AsBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b != nullptr && *b;
}

double Any::AsDouble() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (const uint64_t* u = std::get_if<uint64_t>(&v_)) return static_cast<double>(*u);
  if (const Literal* l = std::get_if<Literal>(&v_)) {
    double d = 0;
    internal::ParseDouble(l->text, d);
    return d;
  }
  return 0;
}

int64_t Any::AsInt64() const {
  if (const double* p = std::get_if<double>(&v_)) {
    const double d = *p;
    if (!(d > -9.3e18 && d < 9.3e18)) return 0;
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return *i;
  if (const uint64_t* u = std::get_if<uint64_t>(&v_)) return static_cast<int64_t>(*u);
  if (const Literal* l = std::get_if<Literal>(&v_)) {
    int64_t n = 0;
    if (internal::ParseInt64(l->text, n)) return n;
    return Any(AsDouble()).AsInt64();
  }
  return 0;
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
  std::visit(
      [&w](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(value);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(value);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(value);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(value);
        } else if constexpr (std::is_same_v<T, Any::Literal>) {
          w.Raw(value.text);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(value);
        } else if constexpr (std::is_same_v<T, Any::ListType>) {
          w.BeginList();
          for (const Any& e : value) Encode(w, e);
          w.EndList();
        } else if constexpr (std::is_same_v<T, Any::ObjectType>) {
          w.BeginObject();
          for (const auto& [key, member] : value) {
            w.Key(key);
            Encode(w, member);
          }
          w.EndObject();
        } else {
          static_assert(kUnhandled<T>, "Any: every alternative needs its writer");
        }
      },
      v.storage());
}

}  // namespace utiljson
