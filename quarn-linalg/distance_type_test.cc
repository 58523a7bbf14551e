/*
 * Checks the public functions of the distance type: parsing in mixed case, refusal of near misses
 * with the exact message, and the text, debug and numeric forms of the four values. The cases are
 * tables, so a new distance type needs a row in the first and the last.
 */
#include "quarn-linalg/distance_type.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn_linalg {
namespace {

TEST(DistanceType, ParsesNamesWhateverTheirCase) {
  const std::pair<const char*, DistanceType> cases[] = {
      {"l2", DistanceType::L2},           {"L2", DistanceType::L2},
      {"euclidean", DistanceType::L2},    {"EUCLIDEAN", DistanceType::L2},
      {"Euclidean", DistanceType::L2},    {"cosine", DistanceType::Cosine},
      {"COSINE", DistanceType::Cosine},   {"dot", DistanceType::Dot},
      {"Dot", DistanceType::Dot},         {"hamming", DistanceType::Hamming},
      {"HaMmInG", DistanceType::Hamming},
  };
  for (const auto& [text, expected] : cases) {
    const Result<DistanceType> parsed = parse_distance_type(text);
    // ASSERT rather than EXPECT, because the next statement dereferences the result, which is only
    // allowed when it holds a value.
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(DistanceType, RefusesOtherTextsQuotingThemUnchanged) {
  // The Kelvin sign lower-cases to 'k', the dotted capital I to "i" plus a combining dot:
  // neither makes an accepted name.
  for (const std::string text : {"Euclidean distance", "", " l2", "manhattan",
                                 "EUCL\xc4\xb0"
                                 "DEAN",
                                 "L2\xe2\x84\xaa"}) {
    const Result<DistanceType> parsed = parse_distance_type(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidArgument);
    // Compares the whole message, so quoting the lower-cased copy instead of the caller's text
    // would fail here.
    EXPECT_EQ(parsed.error().message, "Metric type '" + text + "' is not supported");
  }
  EXPECT_EQ(to_string(parse_distance_type("cityblock").error()),
            "Invalid argument error: Metric type 'cityblock' is not supported");
}

TEST(DistanceType, TextAndDiagnosticForms) {
  const struct {
    DistanceType type;
    const char* text;
    const char* debug;
    int ordinal;
  } cases[] = {
      {DistanceType::L2, "l2", "L2", 0},
      {DistanceType::Cosine, "cosine", "Cosine", 1},
      {DistanceType::Dot, "dot", "Dot", 2},
      {DistanceType::Hamming, "hamming", "Hamming", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.type), c.text);
    EXPECT_EQ(debug_name(c.type), c.debug);
    EXPECT_EQ(fmt::format("{}", c.type), c.text);
    // The ordinals are stored in index metadata, so reordering the enumeration must fail a test.
    EXPECT_EQ(static_cast<int>(c.type), c.ordinal);
    EXPECT_EQ(parse_distance_type(c.text).value(), c.type);
  }
  // 9 lies past the last ordinal, 3, so the lookup takes its fallback instead of indexing the
  // table.
  EXPECT_EQ(to_string(static_cast<DistanceType>(9)), "unknown");
}

}  // namespace
}  // namespace quarn_linalg
