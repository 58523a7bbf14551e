/*
 * Holds either a value or an error in one union, with a flag that tells which member is alive. The
 * constructors start the lifetime of the right member by placement new and set the flag to match;
 * the destructor and both assignments end it through destroy(). Callers test the flag and then use
 * the unchecked accessors, or call value(), which aborts the process when there is an error.
 * and_then and transform pass an error along without calling the given function. A specialisation
 * for void stores just the error.
 */
#pragma once

// A stand-in for std::expected for compilers whose std::expected cannot hold a type with a
// destructor: clang before 16 against libstdc++ 12 (the fuzzing compiler) picks the
// defaulted destructor of std::expected and finds it deleted. It offers the part of
// std::expected's interface that the engine uses, with the same meaning; errors are still
// returned as std::unexpected. Every other compiler uses std::expected itself.

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace quarn_core::internal {

// Lets the converting constructor of Expected tell a std::unexpected argument apart and leave it
// to the error constructors.
template <class T>
struct IsUnexpected : std::false_type {};
template <class G>
struct IsUnexpected<std::unexpected<G>> : std::true_type {};

// Aborts instead of throwing, so a caller cannot catch a value() call on an error.
[[noreturn]] inline void bad_expected_access() {
  std::fputs("value() of a result that holds an error\n", stderr);
  std::abort();
}

template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = std::unexpected<E>;
  template <class U>
  using rebind = Expected<U, E>;

  Expected() : has_(true) { ::new (std::addressof(value_)) T(); }
  // The constraints keep this template from taking over calls meant for others: without the first,
  // copying a non-const Expected would match U&& better than the copy constructor. It is implicit
  // just where U converts to T implicitly.
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Expected> &&
           !IsUnexpected<std::remove_cvref_t<U>>::value &&
           !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
           std::is_constructible_v<T, U>) explicit(!std::is_convertible_v<U, T>) Expected(U&& value)
      : has_(true) {
    ::new (std::addressof(value_)) T(std::forward<U>(value));
  }
  template <class... Args>
  explicit Expected(std::in_place_t, Args&&... args) : has_(true) {
    ::new (std::addressof(value_)) T(std::forward<Args>(args)...);
  }
  template <class G>
  requires std::is_constructible_v<E, const G&>
  explicit(!std::is_convertible_v<const G&, E>) Expected(const std::unexpected<G>& error)
      : has_(false) {
    ::new (std::addressof(error_)) E(error.error());
  }
  template <class G>
  requires std::is_constructible_v<E, G>
  explicit(!std::is_convertible_v<G, E>) Expected(std::unexpected<G>&& error) : has_(false) {
    ::new (std::addressof(error_)) E(std::move(error).error());
  }
  Expected(const Expected& other) : has_(other.has_) {
    if (has_) {
      ::new (std::addressof(value_)) T(other.value_);
    } else {
      ::new (std::addressof(error_)) E(other.error_);
    }
  }
  // The source keeps its flag and a moved-from member, which its own destructor still destroys. As
  // this is noexcept, a move of T or E that throws ends the process.
  Expected(Expected&& other) noexcept : has_(other.has_) {
    if (has_) {
      ::new (std::addressof(value_)) T(std::move(other.value_));
    } else {
      ::new (std::addressof(error_)) E(std::move(other.error_));
    }
  }
  Expected& operator=(const Expected& other) {
    // Assigning to itself would otherwise destroy the member and then read it. Rebuilding the
    // whole object also covers a change from value to error or back.
    if (this != &other) {
      destroy();
      ::new (this) Expected(other);
    }
    return *this;
  }
  Expected& operator=(Expected&& other) noexcept {
    if (this != &other) {
      destroy();
      ::new (this) Expected(std::move(other));
    }
    return *this;
  }
  ~Expected() { destroy(); }

  bool has_value() const noexcept { return has_; }
  explicit operator bool() const noexcept { return has_; }

  // The dereference operators do not check the flag. The caller must know that a value is held,
  // since value_ is not alive otherwise.
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T&& operator*() && { return std::move(value_); }
  T* operator->() { return std::addressof(value_); }
  const T* operator->() const { return std::addressof(value_); }

  // The comma runs the check before the reference is formed.
  T& value() & { return checked(), value_; }
  const T& value() const& { return checked(), value_; }
  T&& value() && { return checked(), std::move(value_); }
  // Unchecked as well: call error() after has_value() has returned false.
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_ ? value_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return has_ ? std::move(value_) : static_cast<T>(std::forward<U>(fallback));
  }

  // The function must itself return an Expected whose error type can be built from E. On an error
  // it is not called, and the error moves into a fresh R, so both returns have the same type.
  template <class F>
  auto and_then(F&& f) && {
    using R = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
    if (has_) return std::invoke(std::forward<F>(f), std::move(value_));
    return R(std::unexpected(std::move(error_)));
  }
  template <class F>
  auto and_then(F&& f) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
    if (has_) return std::invoke(std::forward<F>(f), value_);
    return R(std::unexpected(error_));
  }
  // Unlike and_then, wraps the plain result of the function: a held 3 and a doubling function give
  // an Expected holding 6.
  template <class F>
  auto transform(F&& f) && {
    using U = std::remove_cv_t<std::invoke_result_t<F, T&&>>;
    if (!has_) return Expected<U, E>(std::unexpected(std::move(error_)));
    // A void result cannot be passed to a constructor, so the call stands alone and success is
    // returned without a value.
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f), std::move(value_));
      return Expected<U, E>();
    } else {
      return Expected<U, E>(std::invoke(std::forward<F>(f), std::move(value_)));
    }
  }

 private:
  void checked() const {
    if (!has_) bad_expected_access();
  }
  // Leaves has_ as it was, so the object must be rebuilt or end its life right after this.
  void destroy() {
    if (has_) {
      value_.~T();
    } else {
      error_.~E();
    }
  }

  // The union runs no constructor or destructor of its members by itself; has_ decides which one
  // may be touched.
  union {
    T value_;
    E error_;
  };
  bool has_;
};

// Success has nothing to store here, so error_ is alive exactly when has_ is false, and copies,
// moves and destruction touch it just in that case.
template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = std::unexpected<E>;
  template <class U>
  using rebind = Expected<U, E>;

  Expected() : has_(true) {}
  explicit Expected(std::in_place_t) : has_(true) {}
  template <class G>
  requires std::is_constructible_v<E, const G&>
  explicit(!std::is_convertible_v<const G&, E>) Expected(const std::unexpected<G>& error)
      : has_(false) {
    ::new (std::addressof(error_)) E(error.error());
  }
  template <class G>
  requires std::is_constructible_v<E, G>
  explicit(!std::is_convertible_v<G, E>) Expected(std::unexpected<G>&& error) : has_(false) {
    ::new (std::addressof(error_)) E(std::move(error).error());
  }
  Expected(const Expected& other) : has_(other.has_) {
    if (!has_) ::new (std::addressof(error_)) E(other.error_);
  }
  Expected(Expected&& other) noexcept : has_(other.has_) {
    if (!has_) ::new (std::addressof(error_)) E(std::move(other.error_));
  }
  Expected& operator=(const Expected& other) {
    if (this != &other) {
      destroy();
      ::new (this) Expected(other);
    }
    return *this;
  }
  Expected& operator=(Expected&& other) noexcept {
    if (this != &other) {
      destroy();
      ::new (this) Expected(std::move(other));
    }
    return *this;
  }
  ~Expected() { destroy(); }

  bool has_value() const noexcept { return has_; }
  explicit operator bool() const noexcept { return has_; }
  // Does nothing, so that generic code can dereference a void result like the others.
  void operator*() const noexcept {}
  void value() const {
    if (!has_) bad_expected_access();
  }
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

  // The function takes no argument, as there is no value to hand on.
  template <class F>
  auto and_then(F&& f) && {
    using R = std::remove_cvref_t<std::invoke_result_t<F>>;
    if (has_) return std::invoke(std::forward<F>(f));
    return R(std::unexpected(std::move(error_)));
  }

 private:
  void destroy() {
    if (!has_) error_.~E();
  }

  union {
    E error_;
  };
  bool has_;
};

}  // namespace quarn_core::internal
