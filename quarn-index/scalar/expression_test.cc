/*
 * Checks tree rendering, the merging of outcome kinds, and SQL null semantics of index evaluation.
 * Fixed-answer indices isolate the merge rules, since they return preset rows whatever is asked.
 * For null semantics, flat indices are trained on three small nullable columns; filters are
 * parsed, planned and evaluated against them, and the selected rows are compared with SQLite's or
 * with rows worked out by hand. A further check turns planned trees back into filter expressions
 * and runs those through the query engine, so index answer and recheck filter are held to the same
 * results.
 */
#include "quarn-index/scalar/expression.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include "quarn-index/scalar/filter_plan.h"
#include "quarn-index/scalar/flat.h"

namespace quarn_index {
namespace {

using quarn_core::RowIdMask;
using quarn_core::RowIdTreeMap;
using Kind = MaskOutcome::Kind;

// Every column's index answers with a fixed kind and rows; "bad" fails.
class FixedLoader final : public ScalarIndexLoader {
 public:
  // What the index of one column returns to every search: the tag and the row ids.
  struct Answer {
    SearchOutcomeKind kind;
    std::vector<uint64_t> rows;
  };
  explicit FixedLoader(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {}

  // Defined after `FixedIndex`, because it builds one.
  Result<std::shared_ptr<const ScalarIndexOps>> load_index(std::string_view column) const override;

 private:
  std::map<std::string, Answer> answers_;
};

// An index with one canned result. Only `search` matters to the evaluation; the other overrides
// return minimal values so that the class is concrete.
class FixedIndex final : public ScalarIndexOps {
 public:
  explicit FixedIndex(SearchOutcome outcome) : outcome_(std::move(outcome)) {}
  uint64_t deep_size_of() const override { return 0; }
  uint64_t deep_size_of_children(DeepSizeContext&) const override { return 0; }
  AnyRef as_any() const override { return AnyRef::of(*this); }
  Result<std::shared_ptr<const VectorIndexOps>> as_vector_index() const override {
    return std::unexpected(quarn_core::QuarnError::internal("no"));
  }
  Result<nlohmann::json> statistics() const override { return nlohmann::json::object(); }
  EngineIndexType index_type() const override { return EngineIndexType::BTree; }
  Result<quarn_core::Bitmap32> calculate_included_frags() const override {
    return quarn_core::Bitmap32();
  }
  std::string debug() const override { return "FixedIndex"; }
  // The query is ignored, so the extra is-null search of a negated sargable leaf would return the
  // same rows and its union would change nothing.
  Result<SearchOutcome> search(const IndexQuery&) const override { return outcome_; }
  bool answers_exactly() const override { return true; }
  Result<void> remap(const RowIdMapping&, const IndexFileStore&) const override { return {}; }
  Result<void> update(BatchStream, const IndexFileStore&) const override { return {}; }

 private:
  SearchOutcome outcome_;
};

Result<std::shared_ptr<const ScalarIndexOps>> FixedLoader::load_index(
    std::string_view column) const {
  // The map compares `std::string` keys without a transparent comparator, so the view has to be
  // copied for the lookup.
  auto found = answers_.find(std::string(column));
  if (found == answers_.end()) {
    // Any column without a preset answer ends here; the error test searches for this text.
    return std::unexpected(quarn_core::QuarnError::internal("no index on " + std::string(column)));
  }
  return std::make_shared<const FixedIndex>(
      SearchOutcome{found->second.kind, RowIdTreeMap::from_ids(found->second.rows)});
}

// A sargable leaf with the default `LeafNulls::ColumnNull`. With `FixedLoader` the value has no
// effect on the rows returned.
ScalarIndexExpr eq(std::string column, int32_t value) {
  return ScalarIndexExpr::column_query(
      std::move(column), std::make_shared<const SargableQuery>(
                             SargableQuery::equals(query::ScalarValue::int32(value))));
}

TEST(ScalarIndexExprTest, TextsOfTheTree) {
  const ScalarIndexExpr e = ScalarIndexExpr::and_(
      eq("a", 1), ScalarIndexExpr::not_(ScalarIndexExpr::or_(eq("b", 2), eq("c", 3))));
  EXPECT_EQ(e.display(), "AND(a = 1,NOT(OR(b = 2,c = 3)))");
  // Only the tree's own punctuation is pinned down; the query's debug text between the pieces is
  // left open.
  EXPECT_TRUE(e.debug().starts_with("And(Query(\"a\", ")) << e.debug();
  EXPECT_NE(e.debug().find("), Not(Or(Query(\"b\""), std::string::npos) << e.debug();
  EXPECT_EQ(e.columns(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(e.needs_recheck());
  // A substring query may be answered by a superset, so this one leaf is enough to make the whole
  // `Or` need a recheck.
  const ScalarIndexExpr text = ScalarIndexExpr::column_query(
      "s", std::make_shared<const TextQuery>(TextQuery::string_contains("x")));
  EXPECT_TRUE(ScalarIndexExpr::or_(eq("a", 1), text).needs_recheck());
  auto back = e.to_expr();
  ASSERT_TRUE(back.has_value()) << back.error();
  // Looks for the operators alone, so the engine may print the operands and parentheses as it
  // likes.
  const std::string sql = back->to_string();
  EXPECT_NE(sql.find("NOT"), std::string::npos) << sql;
  EXPECT_NE(sql.find(" OR "), std::string::npos) << sql;
  EXPECT_NE(sql.find(" AND "), std::string::npos) << sql;
}

// a selects rows {1, 2}, b selects {2, 3}; the kinds decide what the operators give.
TEST(ScalarIndexExprTest, AndOrKindTable) {
  using O = SearchOutcomeKind;
  // One pair of input kinds with the expected kind and allow list for `And` and for `Or`.
  struct Case {
    O left, right;
    Kind and_kind;
    std::optional<std::vector<uint64_t>> and_allow;  // none: both operands' intersection
    Kind or_kind;
    std::vector<uint64_t> or_allow;
  };
  const std::vector<uint64_t> both{2}, either{1, 2, 3}, a_rows{1, 2}, b_rows{2, 3};
  // The nine rows are all pairs of the three kinds. With a as Superset {1, 2} and b as Subset {2,
  // 3}, `And` must keep {1, 2}: b may also match row 1, which the intersection {2} would lose.
  // `Or` keeps {2, 3}, because row 1 is not known to match.
  const std::vector<Case> cases = {
      {O::Exact, O::Exact, Kind::Exact, both, Kind::Exact, either},
      {O::Exact, O::Superset, Kind::Superset, both, Kind::Superset, either},
      {O::Superset, O::Superset, Kind::Superset, both, Kind::Superset, either},
      {O::Superset, O::Exact, Kind::Superset, both, Kind::Superset, either},
      {O::Subset, O::Subset, Kind::Subset, both, Kind::Subset, either},
      {O::Exact, O::Subset, Kind::Superset, a_rows, Kind::Subset, either},
      {O::Subset, O::Exact, Kind::Superset, b_rows, Kind::Subset, either},
      {O::Superset, O::Subset, Kind::Superset, a_rows, Kind::Subset, b_rows},
      {O::Subset, O::Superset, Kind::Superset, b_rows, Kind::Subset, a_rows},
  };
  for (const Case& c : cases) {
    // Row 2 is the only shared row, so intersection, union and either side alone give four
    // different lists and cannot be mistaken for one another.
    const FixedLoader loader({{"a", {c.left, {1, 2}}}, {"b", {c.right, {2, 3}}}});
    auto anded = evaluate(ScalarIndexExpr::and_(eq("a", 0), eq("b", 0)), loader);
    ASSERT_TRUE(anded.has_value()) << anded.error();
    EXPECT_EQ(anded->kind, c.and_kind) << int(c.left) << int(c.right);
    EXPECT_EQ(anded->mask.allow_list->row_ids(), c.and_allow) << int(c.left) << int(c.right);
    auto ored = evaluate(ScalarIndexExpr::or_(eq("a", 0), eq("b", 0)), loader);
    ASSERT_TRUE(ored.has_value()) << ored.error();
    EXPECT_EQ(ored->kind, c.or_kind) << int(c.left) << int(c.right);
    EXPECT_EQ(ored->mask.allow_list->row_ids(), c.or_allow) << int(c.left) << int(c.right);
  }
}

// A text query is not a `SargableQuery`, so its negation makes no is-null search: the found row 4
// simply moves from the allow list to the block list. Superset becomes Subset, because a row
// outside all candidates cannot contain the text, while row 4 may be a false candidate.
TEST(ScalarIndexExprTest, NotOfAnNGramLeafSwapsTheListsAndTheInexactKind) {
  const FixedLoader loader({{"s", {SearchOutcomeKind::Superset, {4}}}});
  const ScalarIndexExpr text = ScalarIndexExpr::column_query(
      "s", std::make_shared<const TextQuery>(TextQuery::string_contains("abc")));
  auto negated = evaluate(ScalarIndexExpr::not_(text), loader);
  ASSERT_TRUE(negated.has_value()) << negated.error();
  EXPECT_EQ(negated->kind, Kind::Subset);
  EXPECT_FALSE(negated->mask.allow_list.has_value());
  EXPECT_EQ(negated->mask.block_list->row_ids(), std::vector<uint64_t>{4});
  // The flag flips twice before the leaf is read, so the result is an allow list tagged Superset,
  // not a complement of a complement.
  auto twice = evaluate(ScalarIndexExpr::not_(ScalarIndexExpr::not_(text)), loader);
  ASSERT_TRUE(twice.has_value()) << twice.error();
  EXPECT_EQ(twice->kind, Kind::Superset);
  EXPECT_EQ(twice->mask.allow_list->row_ids(), std::vector<uint64_t>{4});
}

// Flat indices over nullable columns, rows 0 .. 5:
//   x: 1, null, 3, 5, null, 2      y: 2, 2, null, 7, 1, null
//   p: true, null, false, true, null, false (Boolean)
const std::vector<std::optional<int32_t>> kX = {1, std::nullopt, 3, 5, std::nullopt, 2};
// Null at rows 2 and 5, where x has values, while x is null at 1 and 4. No row is null in both
// columns, so a null always meets a real comparison result on the other side of AND or OR.
const std::vector<std::optional<int32_t>> kY = {2, 2, std::nullopt, 7, 1, std::nullopt};
// Null in the same rows as x. `NOT (p IS TRUE)` selects 1, 2, 4 and 5, and adding `x IS NOT NULL`
// leaves 2 and 5.
const std::vector<std::optional<bool>> kP = {true, std::nullopt, false, true, std::nullopt, false};

// Trains all three indices in the constructor; afterwards the map is only read, so the pool thread
// and the calling thread can load columns at once without a lock.
class NullableColumnsLoader final : public ScalarIndexLoader {
 public:
  NullableColumnsLoader() {
    add("x", columnar::Int32Array::from(std::span<const std::optional<int32_t>>(kX)));
    add("y", columnar::Int32Array::from(std::span<const std::optional<int32_t>>(kY)));
    add("p", columnar::BooleanArray::from(std::span<const std::optional<bool>>(kP)));
  }
  Result<std::shared_ptr<const ScalarIndexOps>> load_index(std::string_view column) const override {
    // `at` throws for an unknown column instead of returning an error, so filters may name only x,
    // y and p.
    return indices_.at(std::string(column));
  }

 private:
  // Trains a flat index on one column. The ids are fixed at 0 to 5, so `values` must hold exactly
  // six entries, and an entry's position is its row id.
  void add(std::string column, columnar::ArrayRef values) {
    // Copied out first, because `values` is moved into the batch in the same call that builds the
    // schema from its type.
    const columnar::DataType type = values->type();
    auto training =
        columnar::RecordBatch::make(
            columnar::Schema::make({columnar::Field::make("v", type),
                                    columnar::Field::make("id", columnar::DataType::uint64())}),
            {std::move(values),
             columnar::UInt64Array::from(std::vector<uint64_t>{0, 1, 2, 3, 4, 5})})
            .value();
    indices_[column] = FlatIndex::make(FlatIndexMetadata(type).train_page(training).value());
  }
  std::map<std::string, std::shared_ptr<const ScalarIndexOps>> indices_;
};

// Despite the name it knows three columns: x and y as Int32 and p as Boolean. Entries point at the
// members, so the catalog must outlive their use; a temporary passed to `plan_filter` lives until
// that call is over.
class TwoColumnCatalog final : public ColumnIndexCatalog {
 public:
  std::optional<Entry> lookup(std::string_view column) const override {
    if (column == "p") return Entry{&boolean_, &parser_};
    if (column != "x" && column != "y") return std::nullopt;
    return Entry{&type_, &parser_};
  }

 private:
  columnar::DataType type_ = columnar::DataType::int32();
  columnar::DataType boolean_ = columnar::DataType::boolean();
  SargableQueryParser parser_;
};

// The schema must agree with the columns of `NullableColumnsLoader` and with the types in
// `TwoColumnCatalog`, or a filter would be parsed for one type and searched with another.
quarn_sql::Planner nullable_columns_planner() {
  return quarn_sql::Planner(
      columnar::Schema::make({columnar::Field::make("x", columnar::DataType::int32()),
                              columnar::Field::make("y", columnar::DataType::int32()),
                              columnar::Field::make("p", columnar::DataType::boolean())}));
}

// The rows 0 .. 5 that the index answer of `filter` selects; none when the indices do not
// answer it whole.
std::optional<std::vector<uint64_t>> index_rows(std::string_view filter) {
  const quarn_sql::Planner planner = nullable_columns_planner();
  auto plan = plan_filter(*planner.parse_filter(filter), planner, TwoColumnCatalog(), true);
  EXPECT_TRUE(plan.has_value()) << filter << ": " << plan.error();
  // A residual means the index answers only part of the filter, so its rows could not be compared
  // with SQLite's.
  if (!plan || !plan->index_expr || plan->residual) return std::nullopt;
  auto outcome = evaluate(*plan->index_expr, NullableColumnsLoader());
  // An ASSERT needs a function returning void, so this one records the failure with EXPECT and
  // then returns none by hand.
  EXPECT_TRUE(outcome.has_value()) << filter << ": " << outcome.error();
  if (!outcome) return std::nullopt;
  EXPECT_EQ(outcome->kind, Kind::Exact) << filter;
  std::vector<uint64_t> selected;
  // The mask is asked row by row because it may be a block list, which does not say which rows it
  // passes.
  for (uint64_t row = 0; row < 6; ++row) {
    if (outcome->mask.selected(row)) selected.push_back(row);
  }
  return selected;
}

// The rows 0 .. 5 that SQLite selects with `filter` from the same table.
std::vector<uint64_t> sqlite_rows(std::string_view filter) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  std::string sql = "CREATE TABLE t(id INTEGER, x INTEGER, y INTEGER, p BOOLEAN);";
  // Writes a value as an SQL literal. Booleans become 1 or 0, which SQLite uses for true and
  // false, and a missing value becomes NULL.
  const auto text = [](const auto& value) {
    return value ? std::to_string(int(*value)) : std::string("NULL");
  };
  // The loop index is stored as `id`, so SQLite's ids are the row ids of the indices.
  for (size_t i = 0; i < kX.size(); ++i) {
    sql += fmt::format("INSERT INTO t VALUES ({}, {}, {}, {});", i, text(kX[i]), text(kY[i]),
                       text(kP[i]));
  }
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<uint64_t> rows;
  // Ascending ids match the order in which `index_rows` and `engine_rows` collect theirs, so the
  // vectors compare directly.
  const std::string select = "SELECT id FROM t WHERE " + std::string(filter) + " ORDER BY id";
  char* error = nullptr;
  // The lambda captures nothing and so converts to the C callback type; `rows` reaches it through
  // the void pointer. Returning 0 tells SQLite to go on with the next row.
  const int rc = sqlite3_exec(
      db, select.c_str(),
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<uint64_t>*>(out)->push_back(std::stoull(values[0]));
        return 0;
      },
      &rows, &error);
  EXPECT_EQ(rc, SQLITE_OK) << filter << ": " << (error ? error : "");
  // The message is allocated by SQLite and must be freed by the caller; on success the pointer is
  // null and the call does nothing.
  sqlite3_free(error);
  sqlite3_close(db);
  return rows;
}

// Every negated leaf selects the rows where the leaf's filter is false, never those where
// it is null: what SQLite selects on the same rows. IS tests are never null, so their
// negations select the null rows; an IN list holding NULL is null wherever it is not true.
TEST(ScalarIndexExprTest, NegatedLeavesSelectWhatSqliteSelects) {
  // Worked example for `NOT (x IN (1, NULL) AND y = 2)`: the negated list selects nothing, and the
  // negated `y = 2` blocks its matches 0 and 1 and the null rows 2 and 5. The union is {3, 4}. Row
  // 4 counts although x is null there, because null AND false is false.
  const std::vector<std::string_view> filters = {
      "x = 1",
      "NOT (x = 1)",
      "x != 3",
      "NOT (x < 5)",
      "x NOT BETWEEN 2 AND 4",
      "NOT (x = 1 OR y = 2)",
      "NOT (x = 1 AND y = 2)",
      "NOT (NOT (x = 1) OR y != 2)",
      "x IN (1, NULL)",
      "NOT (x IN (1, NULL))",
      "NOT (x IN (1, NULL)) OR y = 2",
      "NOT (x IN (1, NULL) AND y = 2)",
      "NOT (x IN (1, NULL) OR y = 1)",
      "NOT (x IS NULL)",
      "NOT (NOT (x IS NULL) AND y IS NULL)",
      "p",
      "NOT p",
      "p IS TRUE",
      "p IS FALSE",
      "NOT (p IS TRUE)",
      "NOT (p IS FALSE)",
      "NOT (p IS TRUE) AND x IS NOT NULL",
      "NOT (p IS FALSE OR x = 1)",
      "NOT (p IS TRUE AND NOT (y = 2))",
      "NOT (NOT (p IS FALSE))",
  };
  for (std::string_view filter : filters) {
    const std::optional<std::vector<uint64_t>> found = index_rows(filter);
    ASSERT_TRUE(found.has_value()) << filter << " is not answered by the indices";
    EXPECT_EQ(*found, sqlite_rows(filter)) << filter;
  }
}

// The rows 0 .. 5 where `expr` is true, evaluated by the engine over the columns.
std::vector<uint64_t> engine_rows(const query::LogicalExpr& expr) {
  // A second route to the same rows that uses no index: the expression is simplified, compiled and
  // run over one batch holding all three columns.
  const quarn_sql::Planner planner = nullable_columns_planner();
  auto simplified = planner.simplify_expr(expr);
  EXPECT_TRUE(simplified.has_value()) << expr.to_string() << ": " << simplified.error();
  auto physical = planner.create_physical_expr(*simplified);
  EXPECT_TRUE(physical.has_value()) << expr.to_string() << ": " << physical.error();
  auto batch = columnar::RecordBatch::make(
      planner.schema(), {columnar::Int32Array::from(std::span<const std::optional<int32_t>>(kX)),
                         columnar::Int32Array::from(std::span<const std::optional<int32_t>>(kY)),
                         columnar::BooleanArray::from(std::span<const std::optional<bool>>(kP))});
  // The first dereference opens the result, the second the batch pointer.
  auto result = (*physical)->evaluate(**batch);
  EXPECT_TRUE(result.has_value()) << expr.to_string();
  auto values = columnar::downcast<columnar::BooleanArray>(*result);
  std::vector<uint64_t> rows;
  for (int64_t i = 0; i < values->length(); ++i) {
    // A null result is not a match, as in a WHERE clause. Validity is tested first, since the
    // value under a null means nothing.
    if (values->is_valid(i) && values->value(i)) rows.push_back(uint64_t(i));
  }
  return rows;
}

// The filter of a tree, which a recheck evaluates, keeps what each leaf is on null rows.
TEST(ScalarIndexExprTest, TheFilterOfATreeKeepsWhatItsLeavesAreOnNulls) {
  // Compares the tree's own filter with SQLite running the original text. For `NOT (p IS TRUE)`
  // the answer includes the null rows 1 and 4, which would be missing if the leaf came back as a
  // plain comparison.
  const quarn_sql::Planner planner = nullable_columns_planner();
  for (std::string_view filter : {"NOT (p IS TRUE)", "NOT (p IS FALSE)", "NOT (x IN (1, NULL))",
                                  "x IN (1, NULL)", "x IS NOT NULL", "NOT (x = 1)"}) {
    auto plan = plan_filter(*planner.parse_filter(filter), planner, TwoColumnCatalog(), true);
    ASSERT_TRUE(plan.has_value() && plan->index_expr) << filter;
    auto back = plan->index_expr->to_expr();
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(engine_rows(*back), sqlite_rows(filter)) << filter << " as " << back->to_string();
  }
}

// SQL never selects a row whose tested value is null, negated or not, and never matches a
// NULL literal.
TEST(ScalarIndexExprTest, NegationsAndNullLiteralsFollowSqlOnNullableColumns) {
  // The expected rows are written out by hand, so this test does not depend on SQLite agreeing
  // with the indices.
  const quarn_sql::Planner planner = nullable_columns_planner();
  const TwoColumnCatalog catalog;
  const NullableColumnsLoader loader;
  struct Case {
    std::string filter;
    std::optional<std::vector<uint64_t>> rows;  // none: not answered by the indices
  };
  // For `NOT (x = 1 AND y = 2)`, `x != 1` gives {2, 3, 5} and `y != 2` gives {3, 4}; their union
  // is {2, 3, 4, 5}. With OR inside the NOT the same two sets are intersected, which leaves {3}.
  const std::vector<Case> cases = {
      {"x != 3", std::vector<uint64_t>{0, 3, 5}},
      {"NOT x IN (1, 3)", std::vector<uint64_t>{3, 5}},
      {"x NOT IN (1, 3)", std::vector<uint64_t>{3, 5}},
      {"NOT (x < 5)", std::vector<uint64_t>{3}},
      {"NOT (x = 1 OR y = 2)", std::vector<uint64_t>{3}},
      {"NOT (x = 1 AND y = 2)", std::vector<uint64_t>{2, 3, 4, 5}},
      {"NOT (NOT (x = 1) OR y != 2)", std::vector<uint64_t>{0}},
      {"x IS NOT NULL AND NOT (y IS NULL)", std::vector<uint64_t>{0, 3}},
      {"x IN (1, NULL)", std::vector<uint64_t>{0}},
      {"x NOT IN (1, NULL)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto plan = plan_filter(*planner.parse_filter(c.filter), planner, catalog, true);
    ASSERT_TRUE(plan.has_value()) << c.filter << ": " << plan.error();
    // `NOT IN` with a NULL in the list must be left to the scan, so the plan may hold no index
    // tree at all.
    if (!c.rows) {
      EXPECT_FALSE(plan->index_expr.has_value()) << c.filter;
      continue;
    }
    ASSERT_TRUE(plan->index_expr.has_value()) << c.filter;
    EXPECT_FALSE(plan->residual.has_value()) << c.filter;
    auto outcome = evaluate(*plan->index_expr, loader);
    ASSERT_TRUE(outcome.has_value()) << c.filter << ": " << outcome.error();
    EXPECT_EQ(outcome->kind, Kind::Exact) << c.filter;
    std::vector<uint64_t> selected;
    for (uint64_t row = 0; row < 6; ++row) {
      if (outcome->mask.selected(row)) selected.push_back(row);
    }
    EXPECT_EQ(selected, *c.rows) << c.filter << " as " << plan->index_expr->display();
  }
}

// The missing column stands on the right of the `And` and on the left of the `Or`. Both error
// paths are thus taken: the one on the calling thread and the one that comes back through the pool
// task.
TEST(ScalarIndexExprTest, AnErrorOnEitherSideEndsTheEvaluation) {
  const FixedLoader loader({{"a", {SearchOutcomeKind::Exact, {1}}}});
  for (const ScalarIndexExpr& e : {ScalarIndexExpr::and_(eq("a", 0), eq("gone", 0)),
                                   ScalarIndexExpr::or_(eq("gone", 0), eq("a", 0))}) {
    auto result = evaluate(e, loader);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find("no index on gone"), std::string::npos);
  }
}

}  // namespace
}  // namespace quarn_index
