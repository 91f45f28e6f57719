// Codec<T> reads and writes one C++ type as JSON. Codecs exist for every
// member type listed in record.h; a new type is supported by specialising
//
//   template <> struct utiljson::Codec<MyType> {
//     static void Encode(utiljson::Writer& w, const MyType& v);
//     static void Decode(utiljson::Decoder& d, MyType& v);   // see decoder.h
//     static constexpr std::string_view TypeName() { return "MyType"; }
//     static bool IsEmpty(const MyType&) { return false; }   // for kOmitEmpty
//   };
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/utiljson/any.h"
#include "pkg/utiljson/containers.h"
#include "pkg/utiljson/decoder.h"
#include "pkg/utiljson/record.h"
#include "pkg/utiljson/writer.h"

namespace utiljson {

// Maps C++ types to JSON and back by choosing a Codec specialisation at compile time. Containers,
// optionals, pointers and records call the codec of what they hold, so a nested value is handled
// by recursion on one shared Writer or Decoder. A record is written in the order of RecordFields;
// on reading, each key is looked up in a constant table whose entries call the member's codec.
// Decoding works over the value already held: null leaves scalars and records as they are but
// resets lists, maps, optionals and pointers. A value of the wrong kind is reported and skipped,
// so that reading can go on behind it.
template <class T, class Enable = void>
struct Codec;

namespace internal {

// Number parsing with the reader's rules. Each returns false when the
// literal does not fit (fraction or exponent for an integer, out of range).
bool ParseInt64(std::string_view lit, int64_t& out);
bool ParseUint64(std::string_view lit, uint64_t& out);
bool ParseDouble(std::string_view lit, double& out);
bool ParseFloat(std::string_view lit, float& out);

// Key matching: exact, then without regard to letter case.
enum class FoldKind : uint8_t { kAscii, kUnicode };
bool FoldEqualAscii(std::string_view name, std::string_view key);
bool FoldEqualUnicode(std::string_view name, std::string_view key);

// One byte of 0x80 or above is enough to choose the Unicode comparison. The choice depends on the
// member name alone, so it is made while the table is built and not for each key read.
constexpr FoldKind FoldKindOf(std::string_view name) {
  for (char c : name) {
    // Where char is signed, bytes above 0x7F are negative and would never reach 0x80 without the
    // cast.
    if (static_cast<unsigned char>(c) >= 0x80) return FoldKind::kUnicode;
  }
  return FoldKind::kAscii;
}

// Byte equality for short texts such as member names, without a library
// call.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  // Compares eight bytes at a time, then the rest singly: for n = 11, one word and three bytes.
  // The memcpy allows texts at any alignment. Both texts must have n readable bytes, so callers
  // compare the lengths first.
  while (n >= 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
    a += 8;
    b += 8;
    n -= 8;
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// What the record reader needs for one member, with the member's type hidden behind a function
// pointer so that members of different types fit in one array. The void* given to decode must
// point to the record type the table was made for.
struct FieldEntry {
  std::string_view name;
  FoldKind fold;
  void (*decode)(Decoder&, void*);
};

template <size_t N>
struct FieldTable {
  std::array<FieldEntry, N> entries;

  // Index of the member for key, or -1. hint is where the previous key
  // matched; keys usually come in declaration order.
  int Find(std::string_view key, size_t& hint) const {
    // Exact pass, starting at hint and wrapping round: with N = 3 and hint = 2 it tries 2, 0, 1.
    // One subtraction is enough because hint stays below N. When keys come in declaration order
    // the first comparison matches. A record without members skips both loops and yields -1.
    for (size_t n = 0; n < N; ++n) {
      size_t i = hint + n;
      if (i >= N) i -= N;
      const FieldEntry& e = entries[i];
      if (e.name.size() == key.size() && SameBytes(e.name.data(), key.data(), key.size())) {
        // Points at the member after the match, and from the last member back to 0, which keeps
        // hint below N.
        hint = i + 1 == N ? 0 : i + 1;
        return static_cast<int>(i);
      }
    }
    // Runs only when no name matched exactly, so an exact match wins over an earlier one that
    // differs in case: with members "a" and "A", the key "A" finds the second. Among several
    // folded matches the first declared wins, and hint stays where it was.
    for (size_t i = 0; i < N; ++i) {
      const FieldEntry& e = entries[i];
      bool eq = e.fold == FoldKind::kAscii ? FoldEqualAscii(e.name, key) : FoldEqualUnicode(e.name, key);
      if (eq) return static_cast<int>(i);
    }
    return -1;
  }
};

// Instantiated once per member; its address is what FieldEntry stores. It restores the record type
// from the void* and passes the member to its own codec.
template <class T, size_t I>
void DecodeField(Decoder& d, void* obj) {
  constexpr auto f = std::get<I>(RecordFields<T>());
  using M = typename decltype(f)::Member;
  Codec<M>::Decode(d, static_cast<T*>(obj)->*(f.member));
}

template <class T, size_t... I>
constexpr FieldTable<sizeof...(I)> MakeFieldTable(std::index_sequence<I...>) {
  return FieldTable<sizeof...(I)>{{FieldEntry{std::get<I>(RecordFields<T>()).name,
                                               FoldKindOf(std::get<I>(RecordFields<T>()).name),
                                               &DecodeField<T, I>}...}};
}

// One table per record type, computed at compile time, so decoding a record needs no set-up or
// locking.
template <class T>
inline constexpr auto kFieldTable =
    MakeFieldTable<T>(std::make_index_sequence<std::tuple_size_v<decltype(RecordFields<T>())>>());

// The value must be skipped after the error is reported: every Decode has to leave the decoder
// behind its value, or the next read would start on this one. The target is not touched.
template <class T>
void SkipWrongKind(Decoder& d, Decoder::Kind k) {
  d.TypeError(k, Codec<T>::TypeName());
  d.Skip();
}

template <class T>
struct IsListLike : std::false_type {};
template <class T, class A>
struct IsListLike<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsListLike<List<T>> : std::true_type {};

// kSorted tells the writer that it may use the map's own iteration order for string keys instead
// of sorting first.
template <class M>
struct MapTraits : std::false_type {};
template <class K, class V, class C, class A>
struct MapTraits<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Value = V;
  static constexpr bool kSorted = true;
};
template <class K, class V>
struct MapTraits<Map<K, V>> : std::true_type {
  using Key = K;
  using Value = V;
  static constexpr bool kSorted = true;
};
template <class K, class V, class H, class E, class A>
struct MapTraits<std::unordered_map<K, V, H, E, A>> : std::true_type {
  using Key = K;
  using Value = V;
  static constexpr bool kSorted = false;
};

template <class K>
constexpr bool kStringKey = std::is_same_v<K, std::string>;
template <class K>
constexpr bool kIntKey = std::is_integral_v<K> && !std::is_same_v<K, bool>;

}  // namespace internal

// ---- scalars ----

template <>
struct Codec<bool> {
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  // A null is consumed and v keeps its value, as it does after a wrong kind. The number and string
  // codecs below follow the same rule.
  static void Decode(Decoder& d, bool& v) {
    Decoder::Kind k = d.Peek();
    if (k == Decoder::Kind::kBool) {
      v = d.ReadBool();
    } else if (k == Decoder::Kind::kNull) {
      d.ReadNull();
    } else {
      internal::SkipWrongKind<bool>(d, k);
    }
  }
  static constexpr std::string_view TypeName() { return "bool"; }
  static bool IsEmpty(bool v) { return !v; }
};

// Takes in char and its variants as well, since they are integral types; they are written as
// numbers, not as text.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  }
  static void Decode(Decoder& d, T& v) {
    Decoder::Kind k = d.Peek();
    if (k == Decoder::Kind::kNumber) {
      if constexpr (std::is_signed_v<T>) {
        int64_t n;
        // Reads at full width, then checks the range of T: 300 for an int8_t is read as 300,
        // exceeds 127 and ends in NumberError with v unchanged. n has no initial value, so the
        // range test must stay behind the successful read.
        if (d.ReadInt64(n) && n >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
            n <= static_cast<int64_t>(std::numeric_limits<T>::max())) {
          v = static_cast<T>(n);
        } else {
          d.NumberError(TypeName());
        }
      } else {
        uint64_t n;
        if (d.ReadUint64(n) && n <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          v = static_cast<T>(n);
        } else {
          d.NumberError(TypeName());
        }
      }
    } else if (k == Decoder::Kind::kNull) {
      d.ReadNull();
    } else {
      internal::SkipWrongKind<T>(d, k);
    }
  }
  // The name follows width and signedness, not the C++ spelling, so two distinct 8-byte signed
  // types are both "int64" in error messages.
  static constexpr std::string_view TypeName() {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return "int8";
      if constexpr (sizeof(T) == 2) return "int16";
      if constexpr (sizeof(T) == 4) return "int32";
      return "int64";
    } else {
      if constexpr (sizeof(T) == 1) return "uint8";
      if constexpr (sizeof(T) == 2) return "uint16";
      if constexpr (sizeof(T) == 4) return "uint32";
      return "uint64";
    }
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct Codec<double> {
  static void Encode(Writer& w, double v) { w.Double(v); }
  static void Decode(Decoder& d, double& v) {
    Decoder::Kind k = d.Peek();
    if (k == Decoder::Kind::kNumber) {
      // Read into a local first, so that a number that does not fit leaves v as it was.
      double n;
      if (d.ReadDouble(n)) {
        v = n;
      } else {
        d.NumberError(TypeName());
      }
    } else if (k == Decoder::Kind::kNull) {
      d.ReadNull();
    } else {
      internal::SkipWrongKind<double>(d, k);
    }
  }
  static constexpr std::string_view TypeName() { return "float64"; }
  // -0.0 compares equal to 0, so kOmitEmpty leaves it out too; NaN does not and counts as filled.
  static bool IsEmpty(double v) { return v == 0; }
};

template <>
struct Codec<float> {
  static void Encode(Writer& w, float v) { w.Float(v); }
  static void Decode(Decoder& d, float& v) {
    Decoder::Kind k = d.Peek();
    if (k == Decoder::Kind::kNumber) {
      float n;
      if (d.ReadFloat(n)) {
        v = n;
      } else {
        d.NumberError(TypeName());
      }
    } else if (k == Decoder::Kind::kNull) {
      d.ReadNull();
    } else {
      internal::SkipWrongKind<float>(d, k);
    }
  }
  static constexpr std::string_view TypeName() { return "float32"; }
  static bool IsEmpty(float v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static void Decode(Decoder& d, std::string& v) {
    Decoder::Kind k = d.Peek();
    if (k == Decoder::Kind::kString) {
      d.ReadString(v);
    } else if (k == Decoder::Kind::kNull) {
      d.ReadNull();
    } else {
      internal::SkipWrongKind<std::string>(d, k);
    }
  }
  static constexpr std::string_view TypeName() { return "string"; }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<Any> {
  static void Encode(Writer& w, const Any& v);  // any.cpp
  // No Peek() here: an Any can hold any kind, null included, so there is no wrong kind to report.
  static void Decode(Decoder& d, Any& v) { d.ReadAny(v); }
  static constexpr std::string_view TypeName() { return "interface {}"; }
  static bool IsEmpty(const Any& v) { return v.IsNull(); }
};

// ---- records ----

template <Record T>
struct Codec<T> {
  static void Encode(Writer& w, const T& v) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (EncodeField(w, v, f), ...); }, RecordFields<T>());
    w.EndObject();
  }
  // Reads over the record as it stands: members whose keys are absent keep their values, and a
  // repeated key is decoded again over what the first one left.
  static void Decode(Decoder& d, T& v) {
    Decoder::Kind k = d.Peek();
    if (k == Decoder::Kind::kNull) {
      d.ReadNull();
      return;
    }
    if (k != Decoder::Kind::kObject) {
      internal::SkipWrongKind<T>(d, k);
      return;
    }
    constexpr const auto& table = internal::kFieldTable<T>;
    d.ObjectBegin();
    std::string_view key;
    size_t hint = 0;
    while (d.NextKey(key)) {
      int i = table.Find(key, hint);
      if (i < 0) {
        // The value of an unknown key still has to be consumed before NextKey() can find the next
        // key.
        d.Skip();
        continue;
      }
      const internal::FieldEntry& e = table.entries[static_cast<size_t>(i)];
      // The path holds the declared name, not the key's own spelling, so errors inside the value
      // name the member the same way in whatever case the key came. Push and pop must stay paired
      // around the decode call.
      d.PushPath(e.name);
      e.decode(d, &v);
      d.PopPath();
    }
  }
  static constexpr std::string_view TypeName() { return "struct"; }
  // A record never counts as empty, so kOmitEmpty has no effect on a record member held directly.
  static bool IsEmpty(const T&) { return false; }

 private:
  template <class F>
  static void EncodeField(Writer& w, const T& v, const F& f) {
    using M = typename F::Member;
    const M& m = v.*(f.member);
    if ((f.flags & kOmitEmpty) != 0 && Codec<M>::IsEmpty(m)) return;
    w.Key(f.name);
    Codec<M>::Encode(w, m);
  }
};

// ---- lists ----

template <class L>
struct Codec<L, std::enable_if_t<internal::IsListLike<L>::value>> {
  using E = typename L::value_type;
  // A std::vector has no null state: null is read as an empty vector, which is written as [].
  // Types with IsNull() keep the two apart.
  static constexpr bool kNullable = !std::is_same_v<L, std::vector<E, typename L::allocator_type>>;

  static void Encode(Writer& w, const L& v) {
    if constexpr (kNullable) {
      if (v.IsNull()) {
        w.Null();
        return;
      }
    }
    w.BeginList();
    for (const E& e : v) Codec<E>::Encode(w, e);
    w.EndList();
  }
  // Elements are decoded over the ones already held, and the surplus is cut off at the end:
  // reading [4] over [1,2,3] overwrites the first and erases two. A record element therefore keeps
  // members that its new JSON does not mention.
  static void Decode(Decoder& d, L& v) {
    Decoder::Kind k = d.Peek();
    if (k == Decoder::Kind::kNull) {
      d.ReadNull();
      if constexpr (kNullable) {
        v.SetNull();
      } else {
        v.clear();
      }
      return;
    }
    if (k != Decoder::Kind::kList) {
      internal::SkipWrongKind<L>(d, k);
      return;
    }
    const size_t length = d.ListBegin();
    size_t charged = Decoder::ChargedLength(v.size());
    size_t n = 0;
    while (d.NextElement()) {
      if (n == v.size()) {
        // Memory is charged before the list grows, and only when the size reaches what has been
        // charged so far, not for every element. A refusal ends the loop before an element is
        // added.
        if (v.size() >= charged && !d.MakeListRoom(v, charged, length)) break;
        v.emplace_back();
      }
      Codec<E>::Decode(d, v[n]);
      ++n;
    }
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
    // Needed for []: a null list that received no elements would otherwise still count as null and
    // be written as null.
    if constexpr (kNullable) v.MarkCreated();
  }
  static constexpr std::string_view TypeName() { return "slice"; }
  static bool IsEmpty(const L& v) { return v.empty(); }
};

// ---- maps ----

template <class M>
struct Codec<M, std::enable_if_t<internal::MapTraits<M>::value>> {
  using K = typename internal::MapTraits<M>::Key;
  using V = typename internal::MapTraits<M>::Value;
  static_assert(internal::kStringKey<K> || internal::kIntKey<K>, "map keys must be std::string or integers");
  static constexpr bool kNullable = std::is_same_v<M, Map<K, V>>;

  static void Encode(Writer& w, const M& m) {
    if constexpr (kNullable) {
      if (m.IsNull()) {
        w.Null();
        return;
      }
    }
    w.BeginObject();
    if constexpr (internal::kStringKey<K> && internal::MapTraits<M>::kSorted) {
      for (const auto& [key, value] : m) {
        w.Key(key);
        Codec<V>::Encode(w, value);
      }
    } else if constexpr (internal::kStringKey<K>) {
      // Hash order is not stable, so the entries are sorted by key to give the same output for
      // equal maps. Pointers are sorted to avoid copying keys and values.
      std::vector<const typename M::value_type*> items;
      items.reserve(m.size());
      for (const auto& kv : m) items.push_back(&kv);
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (const auto* kv : items) {
        w.Key(kv->first);
        Codec<V>::Encode(w, kv->second);
      }
    } else {
      // Integer keys are ordered by their text, even when the map is sorted by number: 2 and 10
      // are written as "10", "2". The values are only pointed to.
      std::vector<std::pair<std::string, const V*>> items;
      items.reserve(m.size());
      for (const auto& [key, value] : m) {
        // The longest 64-bit key, -9223372036854775808, takes 20 characters, so the conversion
        // always fits.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, key);
        items.emplace_back(std::string(buf, r.ptr), &value);
      }
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, value] : items) {
        w.Key(key);
        Codec<V>::Encode(w, *value);
      }
    }
    w.EndObject();
  }

  // Entries already in the map stay unless their key comes again: reading {"y":2} over {"x":1}
  // leaves both. Lists, in contrast, are cut to what was read.
  static void Decode(Decoder& d, M& m) {
    Decoder::Kind k = d.Peek();
    if (k == Decoder::Kind::kNull) {
      d.ReadNull();
      if constexpr (kNullable) {
        m.SetNull();
      } else {
        m.clear();
      }
      return;
    }
    if (k != Decoder::Kind::kObject) {
      internal::SkipWrongKind<M>(d, k);
      return;
    }
    // Done before the keys are read, so that {} turns a null map into an empty one.
    if constexpr (kNullable) m.MarkCreated();
    d.ObjectBegin();
    std::string_view key;
    while (d.NextKey(key)) {
      if constexpr (internal::kStringKey<K>) {
        // Each present key gets a freshly read value.
        V* slot;
        // Taken where the map can be searched by string_view, which saves building a std::string
        // for a key that is already there. A std::map with the default comparator cannot, and uses
        // the other branch.
        if constexpr (requires { m.lower_bound(key); }) {
          auto it = m.lower_bound(key);
          if (it != m.end() && it->first == key) {
            // Reset first, so that the old value does not show through: {"k":{"a":1}} followed by
            // {"k":{"b":2}} leaves only b under k, and a null gives the zero value.
            it->second = V{};
          } else {
            if (!d.Charge(NodeBytes(key))) break;
            // lower_bound() already found the place, so the hint spares a second search. The key
            // string is built inside the node from the view.
            it = m.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
          }
          slot = &it->second;
        } else {
          if (!d.Charge(NodeBytes(key))) break;
          auto [it, inserted] = m.try_emplace(std::string(key));
          // try_emplace() leaves an existing value alone, so it is reset here as in the branch
          // above.
          if (!inserted) it->second = V{};
          slot = &it->second;
        }
        Codec<V>::Decode(d, *slot);
      } else {
        // The value is read before the key is converted; an unusable key
        // drops the member.
        std::string key_text(key);
        V value{};
        Codec<V>::Decode(d, value);
        K n;
        if (ParseKey(key_text, n)) {
          if (!d.Charge(NodeBytes({}))) break;
          // Different spellings of one number meet in one entry: "1" and "01" both set key 1, and
          // the later value stays.
          m[n] = std::move(value);
        } else {
          d.NumberError(key_text, Codec<K>::TypeName());
        }
      }
    }
  }
  static constexpr std::string_view TypeName() { return "map"; }
  static bool IsEmpty(const M& m) { return m.empty(); }

 private:
  // Estimate of one more entry: the node and a key too long to live inside
  // its string.
  static size_t NodeBytes(std::string_view key) {
    // A key above the inline capacity adds its length and one byte for the terminating null.
    // Integer maps pass an empty key and are charged for the node alone.
    return Decoder::kNodeOverhead + sizeof(typename M::value_type) +
           (key.size() > Decoder::kInlineStringCapacity ? key.size() + 1 : 0);
  }

  static bool ParseKey(std::string_view s, K& out) {
    if constexpr (internal::kIntKey<K>) {
      // Decimal with an optional sign; leading zeros allowed.
      bool neg = false;
      size_t i = 0;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
      }
      // Rejects an empty key and a lone sign.
      if (i == s.size()) return false;
      std::string_view digits = s.substr(i);
      // from_chars() stops at the first character that is not a digit and still reports success,
      // so "12x" would pass as 12 without this check.
      for (char c : digits) {
        if (c < '0' || c > '9') return false;
      }
      uint64_t mag = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
      if (r.ec != std::errc()) return false;
      if constexpr (std::is_signed_v<K>) {
        // The negative side reaches one further: for int8_t the limit is 128 with a minus sign and
        // 127 without. For "-128", 0 - 128 wraps in 64 bits and the cast gives -128, with no
        // signed overflow on the way.
        uint64_t limit = neg ? static_cast<uint64_t>(std::numeric_limits<K>::max()) + 1
                             : static_cast<uint64_t>(std::numeric_limits<K>::max());
        if (mag > limit) return false;
        out = neg ? static_cast<K>(0 - mag) : static_cast<K>(mag);
      } else {
        // Unsigned keys refuse a minus sign even on "-0", but accept a plus sign.
        if (neg || mag > static_cast<uint64_t>(std::numeric_limits<K>::max())) return false;
        out = static_cast<K>(mag);
      }
      return true;
    } else {
      (void)s;
      (void)out;
      return false;
    }
  }
};

// ---- optional and pointers ----

template <class T>
struct Codec<std::optional<T>> {
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.Null();
    } else {
      Codec<T>::Encode(w, *v);
    }
  }
  // Null is handled here, so the codec of T never sees it. A value already present is read over,
  // not replaced: a record inside keeps the members its JSON omits.
  static void Decode(Decoder& d, std::optional<T>& v) {
    if (d.Peek() == Decoder::Kind::kNull) {
      d.ReadNull();
      v.reset();
      return;
    }
    if (!v) v.emplace();
    Codec<T>::Decode(d, *v);
  }
  static constexpr std::string_view TypeName() { return Codec<T>::TypeName(); }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

// Matches shared_ptr, and unique_ptr with the default deleter only; a unique_ptr with another
// deleter is a different type and finds no codec here.
template <class P>
struct Codec<P, std::enable_if_t<std::is_same_v<P, std::unique_ptr<typename P::element_type>> ||
                                 std::is_same_v<P, std::shared_ptr<typename P::element_type>>>> {
  using T = typename P::element_type;
  static void Encode(Writer& w, const P& v) {
    if (!v) {
      w.Null();
    } else {
      Codec<T>::Encode(w, *v);
    }
  }
  static void Decode(Decoder& d, P& v) {
    if (d.Peek() == Decoder::Kind::kNull) {
      d.ReadNull();
      v.reset();
      return;
    }
    // An object already held is reused and read over, so other owners of a shared_ptr see the
    // change. Only a new object is charged, before it is allocated; on refusal the pointer stays
    // null.
    if (!v) {
      if (!d.Charge(sizeof(T))) return;
      v = P(new T());
    }
    Codec<T>::Decode(d, *v);
  }
  static constexpr std::string_view TypeName() { return Codec<T>::TypeName(); }
  static bool IsEmpty(const P& v) { return !v; }
};

}  // namespace utiljson
