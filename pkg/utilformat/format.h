// Sprintf writes values into a format string with Go-style verbs, type-safely.
//
//   utilformat::Sprintf("sent %d records to %s [%v]", n, url, err);
//
// Verbs: %v (natural form), %s, %d, %t, %q, %x %X %o %b %c (integers), %f %e %g
// (floats; %v on a float is Go's shortest form: exponent when exp < -4 or
// exp >= 6 significant places, e.g. 1e+06), %% (a percent sign). Flags
// "-+# 0", a width and a precision (digits or '*' taking an int argument) are
// understood: "%.*s" cuts a text to that many characters, "%5d" pads, "%.2f"
// rounds.
//
// Natural forms: booleans "true"/"false"; integers in decimal; texts as they are;
// an error (anything with Message() and a bool conversion, such as
// utilerror::Error) as its message, or "<nil>" when empty; anything with
// String() as that text; lists and sets as "[a b c]"; maps as "map[k1:v1 k2:v2]"
// with keys in ascending order; std::optional and smart pointers as their
// value, or "<nil>" when empty; std::chrono durations like Go ("1.5s", "2m0s");
// enums as their number.
//
// Mismatches never throw: a missing argument becomes "%!d(MISSING)", unused ones
// are listed as "%!(EXTRA int=1, string=x)", an impossible verb as
// "%!z(int=5)". %s and %d are lenient: they print any value in its natural form.
//
// Append writes into an existing string (no temporary), which the log writer uses.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace utilformat {

// One parsed conversion: %[flags][width][.precision]verb.
struct Directive {
  char32_t verb = 'v';
  bool minus = false;  // pad on the right
  bool plus = false;   // always print a sign
  bool sharp = false;  // alternate form (0x prefix)
  bool space = false;
  bool zero = false;   // pad numbers with leading zeros
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
};

namespace internal {

// Scalar writers. They return false when the verb does not apply to the kind.
bool WriteBool(std::string& out, bool value, const Directive& directive);
bool WriteSigned(std::string& out, int64_t value, const Directive& directive);
bool WriteUnsigned(std::string& out, uint64_t value, const Directive& directive);
bool WriteFloat(std::string& out, double value, const Directive& directive);
bool WriteText(std::string& out, std::string_view value, const Directive& directive);
void WriteDuration(std::string& out, int64_t nanoseconds);
// Pads out[start..] to directive.width; numeric values take zeros after their sign.
void Pad(std::string& out, size_t start, const Directive& directive, bool numeric);
void WriteBadVerbStart(std::string& out, const Directive& directive);

template <class T>
concept ErrorLike = requires(const T& t) {
  { t.Message() } -> std::convertible_to<std::string_view>;
  static_cast<bool>(t);
};

template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string_view>;
};

template <class T>
concept TextLike =
    std::is_convertible_v<const T&, std::string_view> && !std::is_null_pointer_v<T>;

template <class T>
concept MapLike = std::ranges::input_range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
concept SortedMap = MapLike<T> && requires { typename T::key_compare; };

template <class T>
concept ListLike = std::ranges::input_range<const T> && !TextLike<T> && !MapLike<T>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPointer : std::false_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class T>
struct IsAtomic : std::false_type {};
template <class T>
struct IsAtomic<std::atomic<T>> : std::true_type {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

// Go-like type name, used in "%!z(int=5)" and "%!(EXTRA string=x)".
template <class T>
void TypeName(std::string& out) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out += "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    out += "int32";
  } else if constexpr (std::is_enum_v<U>) {
    out += "int";
  } else if constexpr (std::is_integral_v<U>) {
    out += std::is_signed_v<U> ? "int" : "uint";
    if constexpr (sizeof(U) < 4) out += sizeof(U) == 1 ? "8" : "16";
  } else if constexpr (std::is_floating_point_v<U>) {
    out += sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (IsDuration<U>::value) {
    out += "time.Duration";
  } else if constexpr (ErrorLike<U>) {
    out += "error";
  } else if constexpr (TextLike<U>) {
    out += "string";
  } else if constexpr (IsOptional<U>::value) {
    out += '*';
    TypeName<typename U::value_type>(out);
  } else if constexpr (IsSmartPointer<U>::value) {
    out += '*';
    TypeName<typename U::element_type>(out);
  } else if constexpr (MapLike<U>) {
    out += "map[";
    TypeName<typename U::key_type>(out);
    out += ']';
    TypeName<typename U::mapped_type>(out);
  } else if constexpr (ListLike<U>) {
    out += "[]";
    TypeName<std::ranges::range_value_t<const U>>(out);
  } else {
    out += "struct";
  }
}

template <class T>
void WriteValue(std::string& out, const T& value, const Directive& directive);

// Writes the value without padding; false when the verb does not apply.
template <class T>
bool WriteUnpadded(std::string& out, const T& value, const Directive& directive, bool& numeric) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return WriteBool(out, value, directive);
  } else if constexpr (std::is_same_v<U, char>) {
    numeric = true;
    if (directive.verb == 'v' || directive.verb == 's' || directive.verb == 'c') {
      numeric = false;
      out += value;
      return true;
    }
    return WriteSigned(out, static_cast<unsigned char>(value), directive);
  } else if constexpr (std::is_enum_v<U>) {
    numeric = true;
    using I = std::underlying_type_t<U>;
    if constexpr (std::is_signed_v<I>) {
      return WriteSigned(out, static_cast<int64_t>(value), directive);
    } else {
      return WriteUnsigned(out, static_cast<uint64_t>(value), directive);
    }
  } else if constexpr (std::is_integral_v<U>) {
    numeric = true;
    if constexpr (std::is_signed_v<U>) {
      return WriteSigned(out, static_cast<int64_t>(value), directive);
    } else {
      return WriteUnsigned(out, static_cast<uint64_t>(value), directive);
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    numeric = true;
    return WriteFloat(out, static_cast<double>(value), directive);
  } else if constexpr (IsDuration<U>::value) {
    if (directive.verb == 'd') {
      numeric = true;
      return WriteSigned(
          out, std::chrono::duration_cast<std::chrono::nanoseconds>(value).count(), directive);
    }
    WriteDuration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(value).count());
    return true;
  } else if constexpr (ErrorLike<U>) {
    if (!static_cast<bool>(value)) return WriteText(out, "<nil>", directive);
    return WriteText(out, value.Message(), directive);
  } else if constexpr (Stringer<U>) {
    return WriteText(out, value.String(), directive);
  } else if constexpr (std::is_null_pointer_v<U>) {
    return WriteText(out, "<nil>", directive);
  } else if constexpr (TextLike<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (value == nullptr) return WriteText(out, "<nil>", directive);
    }
    return WriteText(out, std::string_view(value), directive);
  } else if constexpr (IsAtomic<U>::value) {
    const auto loaded = value.load();
    return WriteUnpadded(out, loaded, directive, numeric);
  } else {
    static_assert(kAlwaysFalse<U>,
                  "utilformat: no text form for this type; give it String() const");
    return false;
  }
}

template <class T>
void WriteBadVerb(std::string& out, const T& value, const Directive& directive) {
  WriteBadVerbStart(out, directive);
  TypeName<T>(out);
  out += '=';
  WriteValue(out, value, Directive{});
  out += ')';
}

template <class T>
void WriteValue(std::string& out, const T& value, const Directive& directive) {
  using U = std::remove_cvref_t<T>;
  if constexpr (IsOptional<U>::value || IsSmartPointer<U>::value) {
    if (!value) {
      const size_t start = out.size();
      WriteText(out, "<nil>", Directive{});
      Pad(out, start, directive, false);
    } else {
      WriteValue(out, *value, directive);
    }
  } else if constexpr (IsPair<U>::value) {
    out += '{';
    WriteValue(out, value.first, directive);
    out += ' ';
    WriteValue(out, value.second, directive);
    out += '}';
  } else if constexpr (MapLike<U> && !ErrorLike<U> && !Stringer<U>) {
    out += "map[";
    auto write_entry = [&out, &directive](const auto& entry, bool first) {
      if (!first) out += ' ';
      WriteValue(out, entry.first, directive);
      out += ':';
      WriteValue(out, entry.second, directive);
    };
    if constexpr (SortedMap<U>) {
      bool first = true;
      for (const auto& entry : value) {
        write_entry(entry, first);
        first = false;
      }
    } else {
      std::vector<const typename U::value_type*> entries;
      entries.reserve(value.size());
      for (const auto& entry : value) entries.push_back(&entry);
      std::sort(entries.begin(), entries.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      for (size_t i = 0; i < entries.size(); ++i) write_entry(*entries[i], i == 0);
    }
    out += ']';
  } else if constexpr (ListLike<U> && !ErrorLike<U> && !Stringer<U>) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ' ';
      first = false;
      WriteValue(out, element, directive);
    }
    out += ']';
  } else {
    const size_t start = out.size();
    bool numeric = false;
    if (!WriteUnpadded(out, value, directive, numeric)) {
      out.resize(start);
      WriteBadVerb(out, value, directive);
      return;
    }
    if (directive.width > 0) Pad(out, start, directive, numeric);
  }
}

// One argument seen through function pointers, so the parsing loop is compiled once.
struct Arg {
  const void* value;
  void (*write)(std::string& out, const void* value, const Directive& directive);
  void (*type_name)(std::string& out);
  bool (*to_int)(const void* value, int64_t& result);  // for '*' width/precision
};

template <class T>
void WriteErased(std::string& out, const void* value, const Directive& directive) {
  WriteValue(out, *static_cast<const T*>(value), directive);
}

template <class T>
bool ToInt(const void* value, int64_t& result) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
    const U v = *static_cast<const U*>(value);
    if constexpr (std::is_unsigned_v<U>) {
      if (static_cast<uint64_t>(v) > static_cast<uint64_t>(INT64_MAX)) return false;
    }
    result = static_cast<int64_t>(v);
    return true;
  } else {
    (void)value;
    (void)result;
    return false;
  }
}

template <class T>
Arg MakeArg(const T& value) {
  return Arg{&value, &WriteErased<T>, &TypeName<T>, &ToInt<T>};
}

void Format(std::string& out, std::string_view format, const Arg* args, size_t count);

}  // namespace internal

// Appends the formatted text to out.
template <class... A>
void Append(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    internal::Format(out, format, nullptr, 0);
  } else {
    const internal::Arg list[] = {internal::MakeArg(args)...};
    internal::Format(out, format, list, sizeof...(A));
  }
}

// Returns the formatted text.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(A));
  Append(out, format, args...);
  return out;
}

}  // namespace utilformat
