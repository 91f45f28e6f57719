// ShortString: an owned text for record members that are nearly always short
// (span ids, 16 hex digits). Up to kInline bytes live inside the object, so
// such a member costs no allocation; longer texts go to the heap. It reads,
// compares and writes exactly as a std::string member would (same JSON,
// byte-wise comparison, moved-from left empty).
//
//   utiljson::ShortString id = "1f2e3d4c5b6a7980";   // no allocation
//   if (id == parent) ...
//   std::string copy = id;
//
// ShortString keeps 23 bytes inside (an object of 32 bytes, as a
// std::string); IdString keeps 39 (48 bytes), for the ids of 32 hex digits
// that every transaction carries (instance and trace ids).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/utiljson/codec.h"

namespace utiljson {

template <std::size_t Inline>
class BasicShortString {
 public:
  static constexpr std::size_t kInline = Inline;

  BasicShortString() noexcept { inline_[0] = '\0'; }
  BasicShortString(std::string_view s) { Init(s); }     // NOLINT: implicit on purpose
  BasicShortString(const std::string& s) { Init(s); }   // NOLINT
  BasicShortString(const char* s) { Init(s); }          // NOLINT
  BasicShortString(const BasicShortString& other) { Init(other.view()); }
  BasicShortString(BasicShortString&& other) noexcept { Take(other); }
  BasicShortString& operator=(const BasicShortString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  BasicShortString& operator=(BasicShortString&& other) noexcept {
    if (this != &other) {
      Free();
      Take(other);
    }
    return *this;
  }
  BasicShortString& operator=(std::string_view s) { return assign(s); }
  BasicShortString& operator=(const std::string& s) { return assign(s); }
  BasicShortString& operator=(const char* s) { return assign(s); }
  ~BasicShortString() { Free(); }

  // Replaces the content; a text that fits the room already held is copied
  // in place.
  BasicShortString& assign(std::string_view s) {
    if (s.size() <= Room()) {
      char* p = Data();
      if (!s.empty()) std::memmove(p, s.data(), s.size());  // an empty view may hold no pointer
      p[s.size()] = '\0';
      size_ = s.size();
      return *this;
    }
    BasicShortString copy(s);
    Free();
    Take(copy);
    return *this;
  }

  const char* data() const { return OnHeap() ? heap_.p : inline_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { assign(std::string_view()); }
  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: implicit on purpose
  operator std::string() const { return std::string(view()); }  // NOLINT
  // Heap bytes held beside the object (0 for an inline text).
  std::size_t HeapBytes() const { return OnHeap() ? heap_.capacity + 1 : 0; }

  friend bool operator==(const BasicShortString& a, std::string_view b) { return a.view() == b; }
  friend auto operator<=>(const BasicShortString& a, std::string_view b) { return a.view() <=> b; }
  friend std::ostream& operator<<(std::ostream& os, const BasicShortString& s) { return os << s.view(); }

 private:
  struct Heap {
    char* p;
    std::size_t capacity;
  };

  bool OnHeap() const { return on_heap_; }
  std::size_t Room() const { return OnHeap() ? heap_.capacity : kInline; }
  char* Data() { return OnHeap() ? heap_.p : inline_; }
  void Init(std::string_view s) {
    size_ = s.size();
    if (s.size() <= kInline) {
      if (!s.empty()) std::memcpy(inline_, s.data(), s.size());
      inline_[s.size()] = '\0';
      return;
    }
    on_heap_ = true;
    heap_.p = new char[s.size() + 1];
    heap_.capacity = s.size();
    std::memcpy(heap_.p, s.data(), s.size());
    heap_.p[s.size()] = '\0';
  }
  // Takes other's content and leaves it empty.
  void Take(BasicShortString& other) noexcept {
    size_ = other.size_;
    on_heap_ = other.on_heap_;
    if (on_heap_) {
      heap_ = other.heap_;
    } else {
      std::memcpy(inline_, other.inline_, size_ + 1);
    }
    other.on_heap_ = false;
    other.size_ = 0;
    other.inline_[0] = '\0';
  }
  void Free() {
    if (on_heap_) delete[] heap_.p;
    on_heap_ = false;
    size_ = 0;
    inline_[0] = '\0';
  }

  // Zeroed first, so that no byte of either member is ever read unset.
  union {
    char inline_[kInline + 1] = {};
    Heap heap_;
  };
  uint32_t size_ = 0;
  bool on_heap_ = false;
};

using ShortString = BasicShortString<23>;
using IdString = BasicShortString<39>;
static_assert(sizeof(ShortString) == 32 && sizeof(IdString) == 48);

template <std::size_t Inline>
struct Codec<BasicShortString<Inline>> {
  static void Encode(Writer& w, const BasicShortString<Inline>& v) { w.String(v.view()); }
  static void Decode(Decoder& d, BasicShortString<Inline>& v) {
    Decoder::Kind k = d.Peek();
    if (k == Decoder::Kind::kString) {
      std::string scratch;
      const std::size_t held = v.HeapBytes();  // a key given twice reuses the buffer
      v.assign(d.ReadStringView(scratch));
      if (v.HeapBytes() > held) d.Charge(v.HeapBytes() - held);
    } else if (k == Decoder::Kind::kNull) {
      d.ReadNull();
    } else {
      internal::SkipWrongKind<BasicShortString<Inline>>(d, k);
    }
  }
  static constexpr std::string_view TypeName() { return "string"; }
  static bool IsEmpty(const BasicShortString<Inline>& v) { return v.empty(); }
};

}  // namespace utiljson
