// Boxed<T>: a record member kept behind one pointer, for members that most
// records leave empty. While it holds T's zero value (an empty string, a null
// List or Map) or a created-but-empty List or Map, it owns no memory and costs
// one pointer; the first other value is allocated. JSON reads and writes it
// exactly as a plain T member (same keys, same null / [] / {} rules).
//
//   utiljson::Boxed<std::string> Query;
//   if (!Query->empty()) Use(*Query);
//   Query = "SELECT 1";                         // allocates
//   utiljson::Boxed<utiljson::List<int64_t>> Children;
//   Children.Mutable().push_back(3);             // allocates on first change
//
// Copies are deep, as for the plain member. T must be std::string or another
// type with operator==, or a List / Map.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "pkg/utiljson/codec.h"

namespace utiljson {

template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(T value) { Set(std::move(value)); }                // NOLINT: implicit on purpose
  Boxed(const char* text) requires std::is_same_v<T, std::string> { Set(T(text)); }  // NOLINT
  Boxed(const Boxed& other) : p_(other.Owned() ? new T(*other.p_) : other.p_) {}
  Boxed(Boxed&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Boxed& operator=(const Boxed& other) {
    if (this != &other) {
      Boxed copy(other);
      std::swap(p_, copy.p_);
    }
    return *this;
  }
  Boxed& operator=(Boxed&& other) noexcept {
    if (this != &other) {
      Free();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Boxed() { Free(); }

  const T& get() const { return p_ != nullptr ? *p_ : Zero(); }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }

  // The value for changing; allocates it when nothing is owned yet.
  T& Mutable() {
    if (!Owned()) p_ = new T(get());
    return *const_cast<T*>(p_);  // owned values are created non-const
  }

  // Replaces the value; a zero or created-empty value frees the box.
  void Set(T value) {
    Free();
    if (IsZero(value)) return;
    if (!Allocates(value)) {
      if constexpr (kCreatable) p_ = &CreatedEmpty();
      return;
    }
    p_ = new T(std::move(value));
  }
  // True when holding `value` takes an allocation of its own.
  static bool Allocates(const T& value) {
    if constexpr (kCreatable) return !value.empty();
    return !IsZero(value);
  }
  // True when the value costs an allocation of its own.
  bool Owned() const {
    if constexpr (kCreatable) return p_ != nullptr && p_ != &CreatedEmpty();
    return p_ != nullptr;
  }

  friend bool operator==(const Boxed& a, const Boxed& b) { return a.get() == b.get(); }

 private:
  static constexpr bool kCreatable = requires(const T& v) { v.IsNull(); };

  static bool IsZero(const T& v) {
    if constexpr (kCreatable) {
      return v.IsNull();
    } else {
      return v == Zero();
    }
  }
  static const T& Zero() {
    static const T zero{};
    return zero;
  }
  static const T& CreatedEmpty() {
    static const T empty = T::Empty();
    return empty;
  }
  void Free() {
    if (Owned()) delete p_;
    p_ = nullptr;
  }

  const T* p_ = nullptr;  // null: the zero value; CreatedEmpty(): an empty List / Map
};

template <class T>
struct Codec<Boxed<T>> {
  static void Encode(Writer& w, const Boxed<T>& v) { Codec<T>::Encode(w, v.get()); }
  static void Decode(Decoder& d, Boxed<T>& v) {
    if (v.Owned()) {
      Codec<T>::Decode(d, v.Mutable());
      if (!Boxed<T>::Allocates(v.get())) v.Set(T(v.get()));  // emptied: give the box back
      return;
    }
    // Read beside the box, so that an empty value allocates nothing.
    T value = v.get();
    Codec<T>::Decode(d, value);
    if (Boxed<T>::Allocates(value) && !d.Charge(sizeof(T))) return;
    v.Set(std::move(value));
  }
  static constexpr std::string_view TypeName() { return Codec<T>::TypeName(); }
  static bool IsEmpty(const Boxed<T>& v) { return Codec<T>::IsEmpty(v.get()); }
};

}  // namespace utiljson
