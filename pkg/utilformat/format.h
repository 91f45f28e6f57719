// Sprintf writes values into a format string with Go-style verbs, type-safely.
//
//   utilformat::Sprintf("sent %d records to %s [%v]", n, url, err);
//
// Verbs: %v, %s and %d print any value in its natural form; %d differs only
// for a char (its number) and a duration (its nanoseconds). %q writes a text
// in double quotes with Go's escapes (\", \\, \n, \xNN ...). %% is a percent
// sign. "%.*s" takes an int argument and cuts the text that follows to that
// many characters (the precision is ignored for values that are not texts).
// There are no flags or widths: "%5d" is read as the verb '5'.
//
// Natural forms: booleans "true"/"false"; integers in decimal; floats in Go's
// shortest form (exponent when the decimal exponent is below -4 or at least 6:
// 0.0001, 1e-05, 100000, 1e+06; NaN, +Inf, -Inf); texts as they are; a char as
// itself; an error (anything with Message() and a bool conversion, such as
// utilerror::Error) as its message, or "<nil>" when empty; anything with
// String() as that text; lists and sets as "[a b c]"; maps as "map[k1:v1 k2:v2]"
// with keys in ascending order; std::optional and smart pointers as their
// value, or "<nil>" when empty; std::chrono durations like Go ("1.5s", "2m0s");
// enums as their number. A verb given to a list or map applies to each element.
//
// Mismatches never throw: a missing argument becomes "%!d(MISSING)", unused ones
// are listed as "%!(EXTRA int=1, string=x)", a verb that does not apply to the
// value (any other letter, or %q on a number) as "%!z(int=5)", a '*' argument
// that is not a non-negative int as "%!(BADPREC)", a '%' at the end as
// "%!(NOVERB)".
//
// Append writes into an existing string (no temporary), which the log writer uses.
#pragma once

#include <algorithm>
#include <atomic>
#include <charconv>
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
namespace internal {

// One parsed conversion: %[.*]verb.
struct Directive {
  char32_t verb = 'v';
  int64_t precision = -1;  // from "%.*": cuts texts; -1: none
};

// %v, %s and %d: the natural form.
inline bool Natural(const Directive& directive) {
  return directive.verb == 'v' || directive.verb == 's' || directive.verb == 'd';
}

// Scalar writers; the verb has been checked by the caller, except for texts.
template <class I>
void WriteInteger(std::string& out, I value) {
  using Wide = std::conditional_t<std::is_signed_v<I>, int64_t, uint64_t>;
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), static_cast<Wide>(value));
  out.append(digits, result.ptr);
}
void WriteFloat(std::string& out, double value);
void WriteDuration(std::string& out, int64_t nanoseconds);
// Natural or quoted (%q) text, cut to the precision; false for any other verb.
bool WriteText(std::string& out, std::string_view value, const Directive& directive);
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

// Writes a value that is no container; false, with nothing written, when the
// verb does not apply.
template <class T>
bool WriteScalar(std::string& out, const T& value, const Directive& directive) {
  using U = std::remove_cvref_t<T>;
  if constexpr (ErrorLike<U>) {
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
    return WriteScalar(out, loaded, directive);
  } else {
    if (!Natural(directive)) return false;
    if constexpr (std::is_same_v<U, bool>) {
      out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<U, char>) {
      if (directive.verb == 'd') {
        WriteInteger(out, static_cast<unsigned char>(value));
      } else {
        out += value;
      }
    } else if constexpr (std::is_enum_v<U>) {
      WriteInteger(out, static_cast<std::underlying_type_t<U>>(value));
    } else if constexpr (std::is_integral_v<U>) {
      WriteInteger(out, value);
    } else if constexpr (std::is_floating_point_v<U>) {
      WriteFloat(out, static_cast<double>(value));
    } else if constexpr (IsDuration<U>::value) {
      const int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(value).count();
      if (directive.verb == 'd') {
        WriteInteger(out, nanoseconds);
      } else {
        WriteDuration(out, nanoseconds);
      }
    } else {
      static_assert(kAlwaysFalse<U>,
                    "utilformat: no text form for this type; give it String() const");
    }
    return true;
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
      out += "<nil>";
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
  } else if (!WriteScalar(out, value, directive)) {
    WriteBadVerb(out, value, directive);
  }
}

// One argument seen through function pointers, so the parsing loop is compiled once.
struct Arg {
  const void* value;
  void (*write)(std::string& out, const void* value, const Directive& directive);
  void (*type_name)(std::string& out);
  bool (*to_int)(const void* value, int64_t& result);  // for the '*' precision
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
