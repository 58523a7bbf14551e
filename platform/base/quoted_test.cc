/*
 * Checks the escaping with a table of inputs and expected literals, from empty text to control
 * characters and UTF-8.
 */
#include "platform/base/quoted.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(DebugQuoted, EscapesWhatCouldEndTheLiteralOrTheLine) {
  // The literal with \x01 is split before the b, which is a hex digit and would otherwise extend
  // the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("a\x01" "b\x1f", 4), "\"a\\u{1}b\\u{1f}\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // text beyond ASCII is kept as it is
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted) << text;
}

}  // namespace
}  // namespace base
