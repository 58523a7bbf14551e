/*
 * Checks the tag name rules, the JSON forms of a tag file, and the paths and names in the tags
 * folder. The first two tests run tables of inputs and compare error kinds and texts, so a change
 * of wording or of rule order shows up here.
 */
#include "quarn/tags.h"

#include <gtest/gtest.h>

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;

TEST(TagsTest, RefNameRules) {
  const char* kChars = "Ref characters must be either alphanumeric, '.', '-' or '_'";
  struct Case {
    std::string name;
    const char* broken;  // null: valid
  };
  std::vector<Case> cases = {
      {"alpha", nullptr},
      {"rel-2024_01", nullptr},
      {"a.b", nullptr},
      {"\xC3\xA9t\xC3\xA9", nullptr},  // accented letters
      {"\xD9\xA1\xD9\xA2", nullptr},   // Arabic-Indic digits
      {"", "Ref cannot be empty"},
      {".alpha", "Ref cannot begin with a dot"},
      {"alpha.", "Ref cannot end with a dot"},
      {"alpha.lock", "Ref cannot end with .lock"},
      {"alpha..beta", "Ref cannot have two consecutive dots"},
      {"al pha", kChars},
      {"al/pha", kChars},
      {"al+pha", kChars},
      {". alpha", kChars},  // the character rule comes before the dot rules
      {"a\xFF", kChars},    // not UTF-8
  };
  for (const Case& c : cases) {
    auto checked = validate_ref_name(c.name);
    if (!c.broken) {
      // The message operands are evaluated only when the expectation fails, so `error()` is not
      // called on a success.
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().to_string();
      continue;
    }
    // `ASSERT` leaves the test here, which keeps the `error()` calls below from running on a
    // result that holds a value.
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().kind(), QuarnErrorKind::InvalidRef) << c.name;
    EXPECT_EQ(checked.error().to_string(), std::string("Ref is invalid: ") + c.broken) << c.name;
  }
}

TEST(TagsTest, TagContents) {
  EXPECT_EQ(parse_tag_contents(R"({"version": 5, "manifestSize": 1024})"), (TagContents{5, 1024}));
  // An unknown member is ignored even when it is itself an object.
  EXPECT_EQ(parse_tag_contents(R"({"version": 5, "manifestSize": 1024, "note": {"a": 1}})"),
            (TagContents{5, 1024}));
  EXPECT_EQ(parse_tag_contents("[5, 1024]"), (TagContents{5, 1024}));
  struct Case {
    std::string text;
    std::string contains;
  };
  // The version "5" fails because it is text, and -5 because the parser keeps it as a signed
  // number. The unfinished "{" fails in the parser, whose exception is also turned into `Arrow`.
  std::vector<Case> failures = {
      {R"({"version": 5})", "missing field `manifestSize`"},
      {R"({"version": 5, "version": 6, "manifestSize": 1})", "duplicate field `version`"},
      {R"({"version": "5", "manifestSize": 1})", "invalid type"},
      {R"({"version": -5, "manifestSize": 1})", "invalid type"},
      {"[5]", "expected struct TagContents with 2 elements"},
      {"5", "struct TagContents"},
      {"{", "parse error"},
  };
  for (const Case& c : failures) {
    auto parsed = parse_tag_contents(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind(), QuarnErrorKind::Arrow) << c.text;
    EXPECT_NE(parsed.error().to_string().find(c.contains), std::string::npos)
        << parsed.error().to_string();
    EXPECT_TRUE(parsed.error().to_string().starts_with("QuarnError(Arrow): "));
  }
  // The bad byte is found before any parsing, hence `InvalidInput` and not the `Arrow` of the
  // table above.
  auto not_text = parse_tag_contents("{\"version\": \xFF}");
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error().kind(), QuarnErrorKind::InvalidInput);
}

TEST(TagsTest, PathsAndListing) {
  auto base = quarn_io::Path::from("t");
  EXPECT_EQ(tag_file_path(base, "alpha").as_str(), "t/_refs/tags/alpha.json");
  EXPECT_EQ(tags_folder_path(base).as_str(), "t/_refs/tags");
  // The third path lies in the same folder but lacks the ".json" ending, so it must not appear
  // among the names.
  std::vector<quarn_io::Path> listed = {tag_file_path(base, "alpha"), tag_file_path(base, "beta"),
                                        tags_folder_path(base).child("notes.txt")};
  EXPECT_EQ(tag_names_from_listing(listed), (std::vector<std::string>{"alpha", "beta"}));
}

}  // namespace
}  // namespace quarn
