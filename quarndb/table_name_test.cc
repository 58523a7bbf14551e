/*
 * Pins down the table name rule from both sides, running tables of accepted and refused names
 * through the validator and then comparing two complete error messages.
 */
#include "quarndb/table_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarndb {
namespace {

// The rule looks at single characters, not their arrangement, so names made of punctuation alone
// pass.
TEST(ValidateTableName, AcceptsLettersDigitsUnderscoresHyphensAndPeriods) {
  for (const std::string& name :
       std::vector<std::string>{"img_idx", "A-1.b_2", "..", "-", ".", std::string(5000, 'a')}) {
    // Cut to 20 characters so that a failure on the 5000-letter name stays readable.
    SCOPED_TRACE(name.substr(0, 20));
    EXPECT_TRUE(validate_table_name(name).has_value());
  }
}

TEST(ValidateTableName, RefusesWithTheReasonAndTheNameUnchanged) {
  struct Case {
    std::string name;
    std::string_view reason;
  };
  // The explicit length 3 keeps the NUL inside the last name; without it the string would end at
  // "a" and be accepted.
  const Case cases[] = {
      {"", kTableNameEmptyReason},
      {"my table", kTableNameCharactersReason},
      {"a/b", kTableNameCharactersReason},
      {"a\\b", kTableNameCharactersReason},
      {"na\xc3\xafve", kTableNameCharactersReason},
      {"a:b", kTableNameCharactersReason},
      {"name\n", kTableNameCharactersReason},  // "$" is the very end of the text
      {std::string("a\0b", 3), kTableNameCharactersReason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = validate_table_name(c.name);
    // Must stop the test here, since reading `error()` from a successful result is undefined.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DatabaseErrorKind::InvalidTableName);
    EXPECT_EQ(refused.error().text(), c.name);
    EXPECT_EQ(refused.error().reason(), c.reason);
  }
  EXPECT_EQ(validate_table_name("").error().to_string(),
            "Invalid table name (\"\"): Table names cannot be empty strings");
  EXPECT_EQ(validate_table_name("a b").error().to_string(),
            "Invalid table name (\"a b\"): Table names can only contain alphanumeric characters, "
            "underscores, hyphens, and periods");
}

}  // namespace
}  // namespace quarndb
