/*
 * Sends an error of one layer through both propagation macros into functions with another error
 * type, one returning a value and one returning nothing.
 */
#include "platform/base/result.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct LowError {
  int code;
};
struct HighError {
  // Takes no source location, so propagation uses the branch that passes the error alone.
  HighError(LowError low) : text("low " + std::to_string(low.code)) {}
  std::string text;
};

std::expected<int, LowError> parse(bool ok) {
  if (!ok) return std::unexpected(LowError{7});
  return 5;
}

std::expected<int, HighError> twice(bool ok) {
  QUARN_ASSIGN_OR_RETURN(int value, parse(ok));
  return value * 2;
}

std::expected<void, HighError> check(bool ok) {
  QUARN_TRY(parse(ok));
  return {};
}

TEST(Result, PropagatesAndConvertsErrors) {
  EXPECT_EQ(twice(true).value(), 10);
  ASSERT_FALSE(twice(false).has_value());
  EXPECT_EQ(twice(false).error().text, "low 7");
  EXPECT_TRUE(check(true).has_value());
  EXPECT_EQ(check(false).error().text, "low 7");
}

}  // namespace
