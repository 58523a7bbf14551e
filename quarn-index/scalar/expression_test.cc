#include "quarn-index/scalar/expression.h"

#include <gtest/gtest.h>

#include <map>

namespace quarn_index {
namespace {

using quarn_core::RowIdMask;
using quarn_core::RowIdTreeMap;
using Kind = IndexExprResult::Kind;

// Every column's index answers with a fixed kind and rows; "bad" fails.
class FixedLoader final : public ScalarIndexLoader {
 public:
  struct Answer {
    SearchOutcomeKind kind;
    std::vector<uint64_t> rows;
  };
  explicit FixedLoader(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {}

  Result<std::shared_ptr<const ScalarIndexOps>> load_index(std::string_view column) const override;

 private:
  std::map<std::string, Answer> answers_;
};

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
  Result<SearchOutcome> search(const IndexQuery&) const override { return outcome_; }
  bool answers_exactly() const override { return true; }
  Result<void> remap(const RowIdMapping&, const IndexFileStore&) const override { return {}; }
  Result<void> update(BatchStream, const IndexFileStore&) const override { return {}; }

 private:
  SearchOutcome outcome_;
};

Result<std::shared_ptr<const ScalarIndexOps>> FixedLoader::load_index(
    std::string_view column) const {
  auto found = answers_.find(std::string(column));
  if (found == answers_.end()) {
    return std::unexpected(quarn_core::QuarnError::internal("no index on " + std::string(column)));
  }
  return std::make_shared<const FixedIndex>(
      SearchOutcome{found->second.kind, RowIdTreeMap::from_ids(found->second.rows)});
}

ScalarIndexExpr eq(std::string column, int32_t value) {
  return ScalarIndexExpr::column_query(
      std::move(column), std::make_shared<const SargableQuery>(
                             SargableQuery::equals(query::ScalarValue::int32(value))));
}

TEST(ScalarIndexExprTest, TextsOfTheTree) {
  const ScalarIndexExpr e = ScalarIndexExpr::and_(
      eq("a", 1), ScalarIndexExpr::not_(ScalarIndexExpr::or_(eq("b", 2), eq("c", 3))));
  EXPECT_EQ(e.display(), "AND(a = 1,NOT(OR(b = 2,c = 3)))");
  EXPECT_TRUE(e.debug().starts_with("And(Query(\"a\", ")) << e.debug();
  EXPECT_NE(e.debug().find("), Not(Or(Query(\"b\""), std::string::npos) << e.debug();
  EXPECT_EQ(e.columns(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(e.needs_recheck());
  const ScalarIndexExpr text = ScalarIndexExpr::column_query(
      "s", std::make_shared<const TextQuery>(TextQuery::string_contains("x")));
  EXPECT_TRUE(ScalarIndexExpr::or_(eq("a", 1), text).needs_recheck());
  auto back = e.to_expr();
  ASSERT_TRUE(back.has_value()) << back.error();
  const std::string sql = back->to_string();
  EXPECT_NE(sql.find("NOT"), std::string::npos) << sql;
  EXPECT_NE(sql.find(" OR "), std::string::npos) << sql;
  EXPECT_NE(sql.find(" AND "), std::string::npos) << sql;
}

// a selects rows {1, 2}, b selects {2, 3}; the kinds decide what the operators give.
TEST(ScalarIndexExprTest, AndOrKindTable) {
  using O = SearchOutcomeKind;
  struct Case {
    O left, right;
    Kind and_kind;
    std::optional<std::vector<uint64_t>> and_allow;  // none: both operands' intersection
    Kind or_kind;
    std::vector<uint64_t> or_allow;
  };
  const std::vector<uint64_t> both{2}, either{1, 2, 3}, a_rows{1, 2}, b_rows{2, 3};
  const std::vector<Case> cases = {
      {O::Exact, O::Exact, Kind::Exact, both, Kind::Exact, either},
      {O::Exact, O::Superset, Kind::AtMost, both, Kind::AtMost, either},
      {O::Superset, O::Superset, Kind::AtMost, both, Kind::AtMost, either},
      {O::Subset, O::Subset, Kind::AtLeast, both, Kind::AtLeast, either},
      {O::Exact, O::Subset, Kind::AtMost, a_rows, Kind::AtLeast, either},
      {O::Subset, O::Exact, Kind::AtMost, b_rows, Kind::AtLeast, either},
      {O::Superset, O::Subset, Kind::AtMost, a_rows, Kind::AtLeast, b_rows},
      {O::Subset, O::Superset, Kind::AtMost, b_rows, Kind::AtLeast, a_rows},
  };
  for (const Case& c : cases) {
    const FixedLoader loader({{"a", {c.left, {1, 2}}}, {"b", {c.right, {2, 3}}}});
    auto anded = evaluate_scalar_index_expr(ScalarIndexExpr::and_(eq("a", 0), eq("b", 0)), loader);
    ASSERT_TRUE(anded.has_value()) << anded.error();
    EXPECT_EQ(anded->kind, c.and_kind) << int(c.left) << int(c.right);
    EXPECT_EQ(anded->mask.allow_list->row_ids(), c.and_allow) << int(c.left) << int(c.right);
    auto ored = evaluate_scalar_index_expr(ScalarIndexExpr::or_(eq("a", 0), eq("b", 0)), loader);
    ASSERT_TRUE(ored.has_value()) << ored.error();
    EXPECT_EQ(ored->kind, c.or_kind) << int(c.left) << int(c.right);
    EXPECT_EQ(ored->mask.allow_list->row_ids(), c.or_allow) << int(c.left) << int(c.right);
  }
}

TEST(ScalarIndexExprTest, NotSwapsTheListsAndTheInexactKinds) {
  const FixedLoader loader({{"a", {SearchOutcomeKind::Superset, {4}}}});
  auto negated = evaluate_scalar_index_expr(ScalarIndexExpr::not_(eq("a", 0)), loader);
  ASSERT_TRUE(negated.has_value()) << negated.error();
  EXPECT_EQ(negated->kind, Kind::AtLeast);
  EXPECT_FALSE(negated->mask.allow_list.has_value());
  EXPECT_EQ(negated->mask.block_list->row_ids(), std::vector<uint64_t>{4});
}

TEST(ScalarIndexExprTest, AnErrorOnEitherSideEndsTheEvaluation) {
  const FixedLoader loader({{"a", {SearchOutcomeKind::Exact, {1}}}});
  for (const ScalarIndexExpr& e : {ScalarIndexExpr::and_(eq("a", 0), eq("gone", 0)),
                                   ScalarIndexExpr::or_(eq("gone", 0), eq("a", 0))}) {
    auto result = evaluate_scalar_index_expr(e, loader);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find("no index on gone"), std::string::npos);
  }
}

}  // namespace
}  // namespace quarn_index
