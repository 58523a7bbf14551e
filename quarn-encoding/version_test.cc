/*
 * Checks the version table and both parsers. One test takes each version through its texts, its
 * number pair and its resolution, then reads the pair back; the other two feed accepted and
 * refused texts and pairs to the parsers. Refusals are checked down to the message, so rewording
 * it breaks these tests.
 */
#include "quarn-encoding/version.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quarn_encoding {
namespace {

using V = QuarnFileVersion;

TEST(QuarnFileVersion, Table) {
  struct Row {
    V version;
    std::string display;
    std::string debug;
    std::pair<uint32_t, uint32_t> major_minor;
    V resolved;
  };
  for (const Row& row : {Row{V::Legacy, "0.1", "Legacy", {0, 2}, V::Legacy},
                         Row{V::V2_0, "2.0", "V2_0", {2, 0}, V::V2_0},
                         Row{V::Stable, "stable", "Stable", {2, 0}, V::V2_0},
                         Row{V::V2_1, "2.1", "V2_1", {2, 1}, V::V2_1},
                         Row{V::Next, "next", "Next", {2, 1}, V::V2_1}}) {
    EXPECT_EQ(row.version.display(), row.display);
    EXPECT_EQ(row.version.debug(), row.debug);
    EXPECT_EQ(row.version.to_major_minor(), row.major_minor) << row.debug;
    EXPECT_EQ(row.version.resolve(), row.resolved) << row.debug;
    // The pair cannot tell an alias from its concrete version, so the result is compared with
    // `resolved`: `Stable` writes (2, 0) and comes back as `V2_0`.
    auto back = V::from_major_minor(row.major_minor.first, row.major_minor.second);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, row.resolved) << row.debug;
  }
  EXPECT_EQ(V(), V::V2_0);
  // Order follows the enum value and not the pair: `Next` and `V2_1` share (2, 1), yet `Next` is
  // greater.
  EXPECT_LT(V(V::Stable), V(V::V2_1));
  EXPECT_GT(V(V::Next), V(V::V2_1));
}

TEST(QuarnFileVersion, Parse) {
  struct Case {
    std::string text;
    V expected;
  };
  for (const Case& c :
       {Case{"STABLE", V::Stable}, Case{"Stable", V::Stable}, Case{"stable", V::Stable},
        Case{"LEGACY", V::Legacy}, Case{"0.1", V::Legacy}, Case{"0.3", V::V2_0},
        Case{"2.0", V::V2_0}, Case{"2.1", V::V2_1}}) {
    auto parsed = V::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
  // The whole text has to match, so a leading blank, a missing part or an extra one is refused.
  // "0.2" is refused too, although (0, 2) is the pair of `Legacy`.
  for (const std::string text : {" 2.0", "2", "2.0.0", "0.2", "next", "K"}) {
    auto refused = V::parse(text);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().cause()->display(), "Unknown Quarn storage version: " + text);
    EXPECT_TRUE(refused.error().to_string().starts_with(
        "Invalid user input: Unknown Quarn storage version: " + text));
  }
  // Display texts of the concrete versions read back.
  EXPECT_EQ(*V::parse(V(V::Legacy).display()), V::Legacy);
  EXPECT_EQ(*V::parse(V(V::V2_1).resolve().display()), V::V2_1);
}

TEST(QuarnFileVersion, FromMajorMinor) {
  EXPECT_EQ(*V::from_major_minor(0, 0), V::Legacy);
  EXPECT_EQ(*V::from_major_minor(0, 1), V::Legacy);
  EXPECT_EQ(*V::from_major_minor(0, 3), V::V2_0);
  // These pairs lie next to accepted ones: (0, 4) follows (0, 3), (2, 2) follows (2, 1), and no
  // minor is accepted for major 1.
  for (const auto& [major, minor, text] :
       {std::tuple{0u, 4u, "0.4"}, std::tuple{1u, 0u, "1.0"}, std::tuple{2u, 2u, "2.2"}}) {
    auto refused = V::from_major_minor(major, minor);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().cause()->display(),
              std::string("Unknown Quarn storage version: ") + text);
  }
}

}  // namespace
}  // namespace quarn_encoding
