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

// Long ASCII runs are read many bytes at a time: an ill-formed byte or a sequence at any
// position of such a run, near its ends included, is still found where it is.
TEST(Utf8, FindsTheFirstIllFormedByteAnywhereInLongAsciiRuns) {
  for (size_t length : {31, 32, 33, 63, 64, 65, 70, 100, 127, 128, 129}) {
    for (size_t at = 0; at < length; ++at) {
      std::string text(length, 'a');
      text[at] = '\xFF';
      EXPECT_EQ(find_invalid_utf8(text), std::optional<size_t>(at)) << length << " " << at;
      if (at + 2 <= length) {
        text[at] = '\xC3';
        text[at + 1] = '\xA9';
        EXPECT_EQ(find_invalid_utf8(text), std::nullopt) << length << " " << at;
      }
    }
  }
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
