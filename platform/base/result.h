#pragma once

// Error propagation shared by every layer. Each layer has its own error type and its own
// `Result<T> = std::expected<T, LayerError>`; an error of a lower layer converts into the
// upper one when it is propagated. A conversion that records where it happened gets the
// position of the QUARN_TRY or QUARN_ASSIGN_OR_RETURN that crossed the layer (the upper
// error's constructor taking `(LowerError, std::source_location)`); an error propagated
// within its own layer keeps the position at which it was raised.

#include <expected>
#include <source_location>
#include <type_traits>
#include <utility>

namespace base::internal {

// The error of a failed result on its way out of a function: converts into the
// function's own result type, whatever its value type.
template <class G>
struct PropagatedError {
  G error;
  std::source_location where;

  template <class T, class E>
  operator std::expected<T, E>() && {
    if constexpr (!std::is_same_v<E, G> &&
                  std::is_constructible_v<E, G&&, std::source_location>) {
      return std::unexpected<E>(std::in_place, std::move(error), where);
    } else {
      return std::unexpected<E>(std::in_place, std::move(error));
    }
  }
};

template <class R>
auto propagate(R&& result, std::source_location where) {
  using G = std::remove_cvref_t<decltype(std::forward<R>(result).error())>;
  return PropagatedError<G>{std::forward<R>(result).error(), where};
}

}  // namespace base::internal

#define QUARN_INTERNAL_CONCAT2(a, b) a##b
#define QUARN_INTERNAL_CONCAT(a, b) QUARN_INTERNAL_CONCAT2(a, b)

// Returns the error of `expr` (a std::expected) from the enclosing function.
#define QUARN_TRY(expr)                                                             \
  do {                                                                              \
    auto&& quarn_try_result_ = (expr);                                              \
    if (!quarn_try_result_.has_value()) [[unlikely]]                                \
      return ::base::internal::propagate(std::move(quarn_try_result_),              \
                                         ::std::source_location::current());        \
  } while (false)

// Evaluates `expr` (a std::expected<T, E>); on error returns it, otherwise moves the value
// into `lhs`, which may be a declaration (`auto x`) or an existing variable.
#define QUARN_ASSIGN_OR_RETURN(lhs, expr) \
  QUARN_INTERNAL_ASSIGN_OR_RETURN(QUARN_INTERNAL_CONCAT(quarn_result_, __LINE__), lhs, expr)

#define QUARN_INTERNAL_ASSIGN_OR_RETURN(tmp, lhs, expr)                                  \
  auto tmp = (expr);                                                                     \
  if (!tmp.has_value()) [[unlikely]]                                                     \
    return ::base::internal::propagate(std::move(tmp), ::std::source_location::current()); \
  lhs = std::move(tmp).value()
