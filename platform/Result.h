// Error and Result: how expected failures travel between modules.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace kst {

// The domain says which set of codes a code belongs to, so a code has meaning only together with
// it.
struct Error {
  std::string domain;
  int code = 0;
  std::string message;

  // Domain "net", code 5 and message "timed out" give "net 5: timed out".
  std::string describe() const { return domain + " " + std::to_string(code) + ": " + message; }
};

// A value or an Error. Access to the wrong side is a programming error.
template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit, so a function can return either a plain T or an Error.
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  // Index 0 is T because it comes first in the variant; swapping the order would invert every
  // check.
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // Moves the value out of an expiring Result, which still reports ok() afterwards.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

// A variant cannot hold void, so a flag carries success, and a default-constructed Result<void>
// means success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error)
      : error_(std::move(error)), ok_(false) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const {
    assert(!ok_);
    return error_;
  }

 private:
  Error error_;
  bool ok_ = true;
};

}  // namespace kst
