/*
 * Checks the filter texts in two ways: as exact strings, and by what they select when the SQL
 * engine runs them over a small table. `select` takes a filter through parsing, simplifying,
 * planning and evaluation, then returns the chosen paths for comparison with the expected list.
 */
#include "src/sql_literal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "quarn-sql/planner.h"

namespace zelvo_client {
namespace {

TEST(SqlLiteral, QuotesAreDoubledAndWildcardsEscaped) {
  EXPECT_EQ(sql_string_literal("it's"), "'it''s'");
  EXPECT_EQ(sql_string_literal(""), "''");
  // The backslash and the single quote pass unchanged: neither is special in the pattern, and
  // quoting is left to `sql_string_literal`.
  EXPECT_EQ(like_escape("50%_off^x\\y'z"), "50^%^_off^^x\\y'z");
  EXPECT_EQ(path_or_below_filter("path", "/p/it's"),
            "path = '/p/it''s' OR path LIKE '/p/it''s/%' ESCAPE '^'");
  EXPECT_EQ(path_or_below_filter("path", "/p/"), "path LIKE '/p/%' ESCAPE '^'");
  EXPECT_EQ(path_or_below_filter("root", ""), "root = ''");
}

// The paths a filter selects, through the engine's planner and evaluation.
std::vector<std::string> select(std::string_view filter, const std::vector<std::string>& paths) {
  auto schema = columnar::Schema::make({columnar::Field::make("path", columnar::DataType::utf8())});
  quarn_sql::Planner planner(schema);
  // The views borrow from `paths`, which outlives the batch built here.
  std::vector<std::string_view> views(paths.begin(), paths.end());
  auto batch = columnar::RecordBatch::make(
      schema, {columnar::StringArray::from(std::span<const std::string_view>(views))});
  auto logical = planner.parse_filter(filter);
  // The expectation does not leave the function, so the next line has to. The message is built
  // only on failure, when `error()` may be called.
  EXPECT_TRUE(logical) << filter << ": " << logical.error().to_string();
  if (!logical || !batch) return {};
  auto simplified = planner.simplify_expr(*logical);
  // This and the later early returns give an empty list, which shows up as a mismatch because
  // every case below expects at least one path.
  if (!simplified) return {};
  auto physical = planner.create_physical_expr(*simplified);
  if (!physical) return {};
  auto out = (*physical)->evaluate(**batch);
  if (!out) return {};
  const auto& flags = static_cast<const columnar::BooleanArray&>(**out);
  std::vector<std::string> chosen;
  for (size_t i = 0; i < paths.size(); ++i) {
    // A null result counts as not selected.
    if (flags.get(int64_t(i)).value_or(false)) chosen.push_back(paths[i]);
  }
  return chosen;
}

TEST(SqlLiteral, PathFilterTakesThePathAndWhatIsInsideIt) {
  struct Case {
    std::string path;
    std::vector<std::string> table;
    // In the order of `table`, since `select` keeps that order and the lists are compared element
    // by element.
    std::vector<std::string> selected;
  };
  // Most tables hold near misses that a particular slip would let in: `/p/axb` if `_` stayed a
  // wildcard, `/p/it''s` if the doubled quote reached the comparison, `/p/a\x` if the backslash
  // acted as the escape. The lower-case `fotos zoë` row shows that matching respects case.
  const Case cases[] = {
      {"/pics/2023",
       {"/pics/2023", "/pics/2023/a.jpg", "/pics/2023/x/b.jpg", "/pics/2023-summer/c.jpg",
        "/pics/20230.jpg", "/pics"},
       {"/pics/2023", "/pics/2023/a.jpg", "/pics/2023/x/b.jpg"}},
      {"/pics/a.jpg", {"/pics/a.jpg", "/pics/a.jpg.png", "/pics/a.jpgx"}, {"/pics/a.jpg"}},
      {"/pics/", {"/pics/", "/pics/a.jpg", "/pics", "/picsx/a.jpg"}, {"/pics/", "/pics/a.jpg"}},
      {"/p/it's", {"/p/it's/a.png", "/p/its/a.png", "/p/it''s/a.png"}, {"/p/it's/a.png"}},
      {"/p/100%", {"/p/100%/a.png", "/p/100x/a.png", "/p/100%x/a.png"}, {"/p/100%/a.png"}},
      {"/p/a_b", {"/p/a_b/1.png", "/p/axb/1.png", "/p/a_b"}, {"/p/a_b/1.png", "/p/a_b"}},
      {"/p/x^%", {"/p/x^%/1.png", "/p/x%/1.png", "/p/x^^/1.png"}, {"/p/x^%/1.png"}},
      {"/p/a\\_", {"/p/a\\_/1.png", "/p/a\\x/1.png", "/p/a_/1.png"}, {"/p/a\\_/1.png"}},
      {"/p/Fotos Zoë/北京",
       {"/p/Fotos Zoë/北京/1.png", "/p/Fotos Zoe/北京/1.png", "/p/fotos zoë/北京/1.png"},
       {"/p/Fotos Zoë/北京/1.png"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select(path_or_below_filter("path", c.path), c.table), c.selected) << c.path;
  }
}

}  // namespace
}  // namespace zelvo_client
