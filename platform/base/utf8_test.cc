#include "platform/base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8, Validates) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));  // é € 😀
  EXPECT_FALSE(is_valid_utf8("\xC3"));                                 // truncated
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));                             // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));                         // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));                     // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

TEST(Utf8, RepairsEachIllFormedSequenceWithOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},              // truncated at the end: one replacement
      {"\xE2\x82z", r + "z"},       // cut short by an ASCII byte
      {"\xC0\xAF", r + r},          // overlong lead: each byte on its own
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF0\x9F\x98\x80\xF0\x9F", "\xF0\x9F\x98\x80" + r},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace base
