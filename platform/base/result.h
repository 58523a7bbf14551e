#pragma once

// Error propagation shared by every layer. Each layer has its own error type and its own
// `Result<T> = std::expected<T, LayerError>`; an error of a lower layer converts into the
// upper one through the upper error's constructor when it is propagated.

#include <expected>
#include <utility>

#define QUARN_INTERNAL_CONCAT2(a, b) a##b
#define QUARN_INTERNAL_CONCAT(a, b) QUARN_INTERNAL_CONCAT2(a, b)

// Returns the error of `expr` (a std::expected) from the enclosing function.
#define QUARN_TRY(expr)                                          \
  do {                                                           \
    auto&& quarn_try_result_ = (expr);                           \
    if (!quarn_try_result_.has_value()) [[unlikely]]             \
      return ::std::unexpected(std::move(quarn_try_result_).error()); \
  } while (false)

// Evaluates `expr` (a std::expected<T, E>); on error returns it, otherwise moves the value
// into `lhs`, which may be a declaration (`auto x`) or an existing variable.
#define QUARN_ASSIGN_OR_RETURN(lhs, expr) \
  QUARN_INTERNAL_ASSIGN_OR_RETURN(QUARN_INTERNAL_CONCAT(quarn_result_, __LINE__), lhs, expr)

#define QUARN_INTERNAL_ASSIGN_OR_RETURN(tmp, lhs, expr)      \
  auto tmp = (expr);                                         \
  if (!tmp.has_value()) [[unlikely]]                         \
    return ::std::unexpected(std::move(tmp).error());        \
  lhs = std::move(tmp).value()
