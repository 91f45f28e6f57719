// How a record declares its JSON members.
//
// A record lists its members once, in wire order, in a static constexpr
// function JsonFields() that returns utiljson::Fields(...). Each entry names
// the JSON key and the member. Members that are not listed (derived fields)
// are neither read nor written.
//
//   struct ApplicationInfo {
//     std::string Instance_id;
//     std::string Application_name;
//     int64_t Port = 0;
//     utiljson::List<std::string> Tags;              // null until created
//     utiljson::Map<std::string, utiljson::Any> Extra;  // "map string to any"
//     std::string Server_host;
//     int64_t Transaction_duration = 0;               // derived: not listed
//
//     static constexpr auto JsonFields() {
//       using T = ApplicationInfo;
//       return utiljson::Fields(
//           utiljson::Field("instance_id", &T::Instance_id),
//           utiljson::Field("application_name", &T::Application_name),
//           utiljson::Field("port", &T::Port),
//           utiljson::Field("tags", &T::Tags),
//           utiljson::Field("extra", &T::Extra),
//           utiljson::Field("apm.host", &T::Server_host, utiljson::kOmitEmpty));
//     }
//   };
//
//   utilerror::Result<std::string> text = utiljson::Marshal(info);
//   utilerror::Error err = utiljson::Unmarshal(body, info);
//
// A record that cannot be edited may instead be declared by a free function
// in the record's namespace, found by argument-dependent lookup:
//
//   constexpr auto JsonFields(const ApplicationInfo*) { return utiljson::Fields(...); }
//
// Member types that can be listed:
//   bool; signed and unsigned integers of any width; float (written at 32-bit
//   precision); double; std::string; utiljson::Any; another declared record;
//   std::vector<T> (empty writes []); utiljson::List<T> (null until created);
//   std::map<K, V> (empty writes {}); utiljson::Map<K, V> (null until created),
//   where K is std::string or an integer type (integer keys are written as
//   quoted decimals, sorted as text); std::unordered_map<std::string, V>;
//   std::optional<T> and std::unique_ptr<T> / std::shared_ptr<T> (empty
//   writes null; null read resets them; a present value is read over the held
//   value, creating it when empty); utiljson::Boxed<T> (boxed.h: read and
//   written as T, one pointer while empty).
// Any other type can be made listable by specialising utiljson::Codec<T>
// (see codec.h).
//
// Reading follows the JSON conventions of the whole system: a key selects
// the member whose name equals it exactly, otherwise the first member (in
// declaration order) whose name equals it without regard to letter case;
// unknown keys are ignored; absent keys leave members unchanged.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace utiljson {

// Field flags.
inline constexpr uint32_t kOmitEmpty = 1;  // left out when false, 0, "", empty or null

template <class T, class M>
struct FieldDef {
  using Record = T;
  using Member = M;
  std::string_view name;
  M T::*member;
  uint32_t flags;
};

template <class T, class M>
constexpr FieldDef<T, M> Field(std::string_view name, M T::*member, uint32_t flags = 0) {
  return FieldDef<T, M>{name, member, flags};
}

template <class... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return std::tuple<F...>(fields...);
}

namespace internal {

template <class T>
concept HasMemberFields = requires { T::JsonFields(); };

template <class T>
concept HasFreeFields = requires(const T* p) { JsonFields(p); };

}  // namespace internal

// True for a type that declares its JSON members.
template <class T>
concept Record = internal::HasMemberFields<T> || internal::HasFreeFields<T>;

// The declared field tuple of a record.
template <Record T>
constexpr auto RecordFields() {
  if constexpr (internal::HasMemberFields<T>) {
    return T::JsonFields();
  } else {
    return JsonFields(static_cast<const T*>(nullptr));
  }
}

}  // namespace utiljson
