// Errors are values. An Error is either empty (no error, like a nil error) or
// carries a message. Result<T> is a value or an Error.
//
//   utilerror::Error err = DoSomething();
//   if (err) log("failed [%v]", err);          // true when there IS an error
//
//   utilerror::Result<int> r = Parse(text);
//   if (!r.ok()) return r.error();
//   use(*r);
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace utilerror {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  // True when this holds an error.
  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& Message() const { return message_; }

  bool operator==(const Error& other) const {
    return set_ == other.set_ && message_ == other.message_;
  }

 private:
  std::string message_;
  bool set_ = false;
};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return error_; }

  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace utilerror
