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

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "pkg/utiljson/codec.h"
#include "pkg/utiljson/fast_check.h"

namespace utiljson {

template <class T>
class InlineBoxed;

template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(T value) { Set(std::move(value)); }                // NOLINT: implicit on purpose
  Boxed(InlineBoxed<T> value) { Set(std::move(value.Mutable())); }  // NOLINT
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

namespace utiljson {

// InlineBoxed<T>: the interface of Boxed<T> over a value held inside the
// record, for a member that most records fill, so that a box of its own
// would cost an allocation for nearly every record. Reads and writes exactly
// as a plain T member; converts to Boxed<T>.
template <class T>
class InlineBoxed {
 public:
  InlineBoxed() = default;
  InlineBoxed(T value) : v_(std::move(value)) {}                                      // NOLINT: implicit on purpose
  InlineBoxed(const char* text) requires std::is_same_v<T, std::string> : v_(text) {}  // NOLINT

  const T& get() const { return v_; }
  const T& operator*() const { return v_; }
  const T* operator->() const { return &v_; }
  T& Mutable() { return v_; }
  void Set(T value) { v_ = std::move(value); }

  friend bool operator==(const InlineBoxed& a, const InlineBoxed& b) { return a.v_ == b.v_; }

 private:
  T v_{};
};

template <class T>
struct Codec<InlineBoxed<T>> {
  static void Encode(Writer& w, const InlineBoxed<T>& v) { Codec<T>::Encode(w, v.get()); }
  static void Decode(Decoder& d, InlineBoxed<T>& v) { Codec<T>::Decode(d, v.Mutable()); }
  static constexpr std::string_view TypeName() { return Codec<T>::TypeName(); }
  static bool IsEmpty(const InlineBoxed<T>& v) { return Codec<T>::IsEmpty(v.get()); }
};

// TextBoxed<T>: a Boxed<T> for a List<Any> or Map<std::string, Any> member
// that is mostly passed on as it came. A value read from JSON is kept as the
// text the writer writes for it (one allocation); the tree is built from that
// text the first time it is asked for (*, ->, ==), and a change (Mutable(),
// Set()) holds the tree instead of the text. Reading, writing, copying and
// the null / empty rules are those of Boxed<T>, and the tree read back from
// the text equals the one read from the original JSON.
//
//   utiljson::TextBoxed<utiljson::List<utiljson::Any>> Frames;
//   w.Value(Frames);                         // the kept text, as it is
//   for (const Any& f : *Frames) ...         // builds the tree once
template <class T>
class TextBoxed {
 public:
  TextBoxed() = default;
  TextBoxed(T value) { Set(std::move(value)); }  // NOLINT: implicit on purpose
  TextBoxed(const TextBoxed& other) {
    if (const Text* t = other.text_block()) {
      SetText(t->view(), t->keep_number_text);
    } else {
      p_ = other.Owned() ? reinterpret_cast<std::uintptr_t>(new T(other.get())) : other.p_;
    }
  }
  TextBoxed(TextBoxed&& other) noexcept : p_(std::exchange(other.p_, 0)) {}
  TextBoxed& operator=(const TextBoxed& other) {
    if (this != &other) {
      TextBoxed copy(other);
      std::swap(p_, copy.p_);
    }
    return *this;
  }
  TextBoxed& operator=(TextBoxed&& other) noexcept {
    if (this != &other) {
      Free();
      p_ = std::exchange(other.p_, 0);
    }
    return *this;
  }
  ~TextBoxed() { Free(); }

  // The tree; built from the kept text on first use (safe from several
  // threads at once).
  const T& get() const {
    if (const Text* t = text_block()) return t->Tree();
    return p_ != 0 ? *reinterpret_cast<const T*>(p_) : Zero();
  }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }

  // The value for changing; from now on the tree is held instead of the text.
  T& Mutable() {
    if (Text* t = text_block()) {
      T* tree = t->TakeTree();
      FreeText(t);
      p_ = reinterpret_cast<std::uintptr_t>(tree);
    } else if (!Owned()) {
      p_ = reinterpret_cast<std::uintptr_t>(new T(get()));
    }
    return *reinterpret_cast<T*>(p_);
  }
  // Replaces the value; a zero or created-empty value frees the box.
  void Set(T value) {
    Free();
    if (value.IsNull()) return;
    if (value.empty()) {
      p_ = reinterpret_cast<std::uintptr_t>(&CreatedEmpty());
      return;
    }
    p_ = reinterpret_cast<std::uintptr_t>(new T(std::move(value)));
  }
  // Replaces the value by the one written as json: the writer's text of a
  // non-empty T, read with the keep-number-text option as given.
  void SetText(std::string_view json, bool keep_number_text) {
    Free();
    void* block = ::operator new(sizeof(Text) + json.size());
    Text* t = new (block) Text(json.size(), keep_number_text);
    std::memcpy(t->bytes(), json.data(), json.size());
    p_ = reinterpret_cast<std::uintptr_t>(t) | kTextTag;
  }
  // Heap bytes that SetText() takes for a text of `size` bytes.
  static std::size_t TextBytes(std::size_t size) { return sizeof(Text) + size; }

  static bool Allocates(const T& value) { return !value.empty(); }
  bool Owned() const { return p_ != 0 && p_ != reinterpret_cast<std::uintptr_t>(&CreatedEmpty()); }
  // The kept text, when the value is held as text.
  bool HoldsText() const { return (p_ & kTextTag) != 0; }
  std::string_view text() const { return HoldsText() ? text_block()->view() : std::string_view(); }

  friend bool operator==(const TextBoxed& a, const TextBoxed& b) { return a.get() == b.get(); }

 private:
  static constexpr std::uintptr_t kTextTag = 1;

  // The kept text, followed in the same allocation by its bytes.
  struct Text {
    Text(std::size_t n, bool keep) : size(n), keep_number_text(keep) {}
    ~Text() { delete tree.load(std::memory_order_acquire); }
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
    std::string_view view() const { return std::string_view(bytes(), size); }
    const T& Tree() const {
      if (const T* built = tree.load(std::memory_order_acquire)) return *built;
      T* fresh = new T();
      internal::Document doc(view());
      Decoder d(doc.tape(), view(), keep_number_text);
      Codec<T>::Decode(d, *fresh);
      T* expected = nullptr;
      if (!tree.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        delete fresh;  // another thread built it first
        return *expected;
      }
      return *fresh;
    }
    T* TakeTree() {
      Tree();
      return tree.exchange(nullptr, std::memory_order_acq_rel);
    }

    mutable std::atomic<T*> tree{nullptr};
    std::size_t size;
    bool keep_number_text;
  };

  Text* text_block() const { return HoldsText() ? reinterpret_cast<Text*>(p_ & ~kTextTag) : nullptr; }
  static void FreeText(Text* t) {
    t->~Text();
    ::operator delete(t);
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
    if (Text* t = text_block()) {
      FreeText(t);
    } else if (Owned()) {
      delete reinterpret_cast<T*>(p_);
    }
    p_ = 0;
  }

  // 0: the zero value; &CreatedEmpty(): an empty List / Map; an owned tree;
  // or a Text block with kTextTag set.
  std::uintptr_t p_ = 0;
};

template <class T>
struct Codec<TextBoxed<T>> {
  static void Encode(Writer& w, const TextBoxed<T>& v) {
    if (v.HoldsText()) {
      w.Raw(v.text());
    } else {
      Codec<T>::Encode(w, v.get());
    }
  }
  static void Decode(Decoder& d, TextBoxed<T>& v) {
    if (v.Owned()) {
      // Read over the held value by the plain rules (a map keeps its keys).
      Codec<T>::Decode(d, v.Mutable());
      if (!TextBoxed<T>::Allocates(v.get())) v.Set(T(v.get()));
      return;
    }
    constexpr Decoder::Kind kKind = internal::IsListLike<T>::value ? Decoder::Kind::kList : Decoder::Kind::kObject;
    if (d.Peek() != kKind) {  // null, or the wrong kind: as the plain member
      T value = v.get();
      Codec<T>::Decode(d, value);
      v.Set(std::move(value));
      return;
    }
    const std::string_view text = d.ReadAnyText();
    if (d.stopped()) return;
    if (text.size() == 2) {  // [] or {}
      v.Set(T::Empty());
      return;
    }
    if (!d.Charge(TextBoxed<T>::TextBytes(text.size()))) return;
    v.SetText(text, d.keep_number_text());
  }
  static constexpr std::string_view TypeName() { return Codec<T>::TypeName(); }
  static bool IsEmpty(const TextBoxed<T>& v) { return !v.HoldsText() && Codec<T>::IsEmpty(v.get()); }
};

}  // namespace utiljson
