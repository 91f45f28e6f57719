#include "pkg/utiljson/fast_check.h"

#include <simdjson.h>

#include <cstring>
#include <memory>
#include <string>

namespace utiljson::internal {

namespace {

// Nesting accepted by the SIMD parser; at most the reader's own limit.
constexpr size_t kFastMaxDepth = 1000;
// Documents up to this size use the thread's parser and buffer; larger ones
// get a parser of their own so that a thread does not keep a large buffer.
constexpr size_t kCachedLimit = size_t{256} << 10;
// Smallest parser capacity; it doubles as larger documents come.
constexpr size_t kInitialCapacity = size_t{4} << 10;

}  // namespace

class Document::Parser {
 public:
  // The parsed form of text, or empty when the SIMD parser refuses it. Valid
  // until the next call.
  Tape Parse(std::string_view text) {
    if (text.size() > parser_.capacity()) {
      size_t cap = kInitialCapacity;
      while (cap < text.size()) cap *= 2;
      if (parser_.allocate(cap, kFastMaxDepth) != simdjson::SUCCESS) return {};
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
    simdjson::dom::element root;
    if (parser_.parse(buffer_.get(), text.size(), false).get(root) != simdjson::SUCCESS) return {};
    return Tape{parser_.doc.tape.get(), parser_.doc.string_buf.get(), &scratch_};
  }

  bool in_use = false;

 private:
  simdjson::dom::parser parser_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  std::string scratch_;
};

Document::Document(std::string_view text) {
  if (text.size() <= kCachedLimit) {
    // A parse cache, not shared state: each thread has its own.
    thread_local Parser thread_parser;
    if (!thread_parser.in_use) {
      parser_ = &thread_parser;
      parser_->in_use = true;
    }
  }
  if (parser_ == nullptr) {
    own_parser_ = std::make_unique<Parser>();
    parser_ = own_parser_.get();
  }
  tape_ = parser_->Parse(text);
  if (tape_.words == nullptr) error_ = CheckSyntax(text);
}

Document::~Document() {
  if (own_parser_ == nullptr && parser_ != nullptr) parser_->in_use = false;
}

}  // namespace utiljson::internal
