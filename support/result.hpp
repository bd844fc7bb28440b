// A value or an error text. Operations that can fail in an expected way return this instead of throwing.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

// The error side of a Result: one short human-readable text.
struct Error {
  std::string message;
  explicit Error(std::string m) : message(std::move(m)) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  // A value is moved in once: a Result is often returned from a named local.
  Result(const T& value) : v_(std::in_place_index<0>, value) {}          // NOLINT: implicit by design
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}    // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const& {
    assert(!ok());
    return std::get<1>(v_).message;
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), ok_(false) {}  // NOLINT

  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  const std::string& error() const& {
    assert(!ok_);
    return error_;
  }

 private:
  std::string error_;
  bool ok_ = true;
};

inline Result<void> ok() {
  return {};
}

}  // namespace support
