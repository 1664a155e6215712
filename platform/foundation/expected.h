#pragma once
// Expected<T, E>: a value or an error, for calls that can fail. The error is
// the platform's foundation::Error unless a library names its own error
// carrier (the HTTP client's Duvarel::Error). Values: any thread.

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/foundation/error.h"

namespace platform::foundation {

// Holds either a T or an E. g++ 12 has no std::expected. An error that
// converts implicitly to E (a carrier that wraps other error types) makes an
// error Expected, unless T itself can be made from it.
template <class T, class E = Error>
class [[nodiscard]] Expected {
  template <class F>
  static constexpr bool other_error_v =
      !std::is_same_v<std::remove_cvref_t<F>, E> && std::is_convertible_v<F&&, E> && !std::is_constructible_v<T, F&&>;

 public:
  Expected(const T& value) : v_(std::in_place_index<0>, value) {}
  Expected(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class F>
    requires other_error_v<F>
  Expected(F&& error) : v_(std::in_place_index<1>, E(std::forward<F>(error))) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, E> && !std::is_convertible_v<U&&, E> &&
             !std::is_same_v<std::remove_cvref_t<U>, Expected>)
  Expected(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Expected*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return const_cast<Expected*>(this)->checked(); }
  T&& operator*() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &const_cast<Expected*>(this)->checked(); }

  // Only on an error; calling it on a value is a programming error.
  const E& error() const {
    if (has_value()) throw std::logic_error("Expected::error() called on a value");
    return std::get<1>(v_);
  }
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : T(std::forward<U>(fallback));
  }

 private:
  T& checked() {
    if (!has_value()) throw std::logic_error("Expected::value() called on an error: " + std::get<1>(v_).description());
    return std::get<0>(v_);
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) : error_(std::move(error)) {}
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, E> && std::is_convertible_v<F&&, E>)
  Expected(F&& error) : error_(E(std::forward<F>(error))) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (error_) throw std::logic_error("Expected<void>::value() called on an error: " + error_->description());
  }
  const E& error() const {
    if (!error_) throw std::logic_error("Expected::error() called on a value");
    return *error_;
  }

 private:
  std::optional<E> error_;
};

}  // namespace platform::foundation
