#include "pkg/utiljson/fast_check.h"

#include <simdjson.h>

#include <cstring>
#include <memory>

namespace utiljson::internal {

namespace {

// Nesting accepted by the SIMD parser; at most the reader's own limit.
constexpr size_t kFastMaxDepth = 1000;
// Documents up to this size reuse the per-thread parser and buffer; larger
// ones use a temporary parser so a thread does not keep a large buffer.
constexpr size_t kCachedLimit = size_t{256} << 10;
// Parser capacity allocated up front; it grows with larger documents.
constexpr size_t kInitialCapacity = size_t{64} << 10;

class Checker {
 public:
  bool Accepts(std::string_view text) {
    if (!ready_) {
      if (parser_.allocate(kInitialCapacity, kFastMaxDepth) != simdjson::SUCCESS) return false;
      ready_ = true;
    }
    size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (need > capacity_) {
      size_t cap = capacity_ == 0 ? 8192 : capacity_;
      while (cap < need) cap *= 2;
      buffer_.reset(new char[cap]);
      capacity_ = cap;
    }
    std::memcpy(buffer_.get(), text.data(), text.size());
    std::memset(buffer_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    simdjson::dom::element doc;
    return parser_.parse(buffer_.get(), text.size(), false).get(doc) == simdjson::SUCCESS;
  }

 private:
  simdjson::dom::parser parser_;
  bool ready_ = false;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
};

}  // namespace

bool FastAccepts(std::string_view text) {
  if (text.size() > kCachedLimit) {
    Checker once;
    return once.Accepts(text);
  }
  // A parse cache, not shared state: each thread has its own.
  thread_local Checker checker;
  return checker.Accepts(text);
}

}  // namespace utiljson::internal
