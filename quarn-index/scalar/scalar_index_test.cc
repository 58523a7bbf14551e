/*
 * Checks the query values without a loaded index: how each kind reads as display text, which
 * filter expression it becomes, and when two queries count as the same. One more test pins down
 * what a row id becomes under a remap. Expectations mostly compare rendered text or the type of
 * the expression node. The literal-match test instead runs its filter over a small batch, because
 * evaluation shows what the escaping really does. The tests share no state and can run in any
 * order.
 */
#include "quarn-index/scalar/scalar_index.h"

#include <gtest/gtest.h>

#include "platform/query/function_registry.h"
#include "platform/query/physical_expr.h"

namespace quarn_index {
namespace {

using query::ScalarValue;

ScalarValue i32(int32_t v) {
  return ScalarValue::int32(v);
}

SargableQuery range(Bound lower, Bound upper) {
  return SargableQuery::range(std::move(lower), std::move(upper));
}

// Runs one table of queries through both `describe` and `to_filter_expr`. The two texts differ on
// purpose: the description shows bare values joined by `&&`, while the filter shows typed
// literals, so 5 reads `5` in one and `Int32(5)` in the other.
TEST(SargableQuery, DescribesAndTranslatesEveryKind) {
  struct Case {
    SargableQuery query;
    std::string describe;
    std::string filter;
  };
  const Bound u = Bound::unbounded();
  // The first nine rows pair each kind of lower bound with each kind of upper bound. With both
  // sides open nothing is left to compare, so the filter is the literal true and does not mention
  // the column.
  const Case cases[] = {
      {range(u, u), "true", "Boolean(true)"},
      {range(u, Bound::included(i32(5))), "x <= 5", "x <= Int32(5)"},
      {range(u, Bound::excluded(i32(5))), "x < 5", "x < Int32(5)"},
      {range(Bound::included(i32(1)), u), "x >= 1", "x >= Int32(1)"},
      {range(Bound::excluded(i32(1)), u), "x > 1", "x > Int32(1)"},
      {range(Bound::included(i32(1)), Bound::included(i32(5))), "x >= 1 && x <= 5",
       "x BETWEEN Int32(1) AND Int32(5)"},
      {range(Bound::included(i32(1)), Bound::excluded(i32(5))), "x >= 1 && x < 5",
       "x >= Int32(1) AND x < Int32(5)"},
      {range(Bound::excluded(i32(1)), Bound::included(i32(5))), "x > 1 && x <= 5",
       "x > Int32(1) AND x <= Int32(5)"},
      {range(Bound::excluded(i32(1)), Bound::excluded(i32(5))), "x > 1 && x < 5",
       "x > Int32(1) AND x < Int32(5)"},
      {SargableQuery::is_in({i32(1), i32(2), i32(3)}), "x IN [1,2,3]",
       "x IN ([Int32(1), Int32(2), Int32(3)])"},
      {SargableQuery::equals(ScalarValue::utf8("a")), "x = a", "x = Utf8(\"a\")"},
      {SargableQuery::full_text_search({{"x"}, "cat", std::nullopt, std::nullopt}), "fts(cat)",
       "x LIKE Utf8(\"cat\") ESCAPE '\\'"},
      {SargableQuery::is_null(), "x IS NULL", "x IS NULL"},
  };
  for (const auto& c : cases) {
    // Names the failing query in the output, since all rows share the same assertions.
    SCOPED_TRACE(c.query.debug());
    EXPECT_EQ(c.query.describe("x"), c.describe);
    auto filter = c.query.to_filter_expr("x");
    // The filter is dereferenced below, so a failed translation has to stop here. This leaves the
    // whole test, and later rows are not run.
    ASSERT_TRUE(filter.has_value()) << filter.error();
    EXPECT_EQ(filter->to_string(), c.filter);
  }
  // BETWEEN only for two included bounds, never negated; IN never negated.
  auto between = range(Bound::included(i32(1)), Bound::included(i32(5))).to_filter_expr("x");
  // Asserted rather than expected because the next line dereferences the node. The half-open range
  // below needs no such guard.
  ASSERT_TRUE(between->is<query::BetweenExpr>());
  EXPECT_FALSE(between->as<query::BetweenExpr>()->negated);
  auto half_open = range(Bound::included(i32(1)), Bound::excluded(i32(5))).to_filter_expr("x");
  EXPECT_TRUE(half_open->is<query::BinaryExpr>());
}

// The user's search text must match literally: wildcards and the escape character are
// escaped under an explicit ESCAPE, so "50%_off" does not match "500 off".
TEST(SargableQuery, FullTextSearchFilterMatchesTheTextLiterally) {
  // The C++ literal holds one backslash, so the text is `50%_o\ff`: both LIKE wildcards and the
  // escape character in one query.
  auto query = SargableQuery::full_text_search({{"t"}, "50%_o\\ff", std::nullopt, std::nullopt});
  auto filter = query.to_filter_expr("t");
  ASSERT_TRUE(filter.has_value());
  const auto* like = filter->as<query::LikeExpr>();
  ASSERT_NE(like, nullptr);
  EXPECT_FALSE(like->negated);
  EXPECT_FALSE(like->case_insensitive);
  EXPECT_EQ(like->escape, '\\');

  auto schema = columnar::Schema::make({columnar::Field::make("t", columnar::DataType::utf8())});
  // Row 0 is the text itself. Row 1 would match if `%` and `_` still acted as wildcards, taking
  // the second 0 and the space. Row 2 lacks the last f and row 3 has an extra x in front, so the
  // filter must compare the whole value and not search inside it.
  auto texts = columnar::StringArray::from(
      std::vector<std::string_view>{"50%_o\\ff", "500 o\\ff", "50%_o\\f", "x50%_o\\ff"});
  auto batch = columnar::RecordBatch::make(schema, {texts}).value();
  auto physical = query::create_physical_expr(*filter, *schema);
  ASSERT_TRUE(physical.has_value()) << physical.error().to_string();
  auto matched = (*physical)->evaluate(*batch);
  ASSERT_TRUE(matched.has_value()) << matched.error().to_string();
  // The mask has one entry for each input row, in the order of `texts`.
  const auto& mask = static_cast<const columnar::BooleanArray&>(**matched);
  EXPECT_TRUE(mask.value(0));
  EXPECT_FALSE(mask.value(1));
  EXPECT_FALSE(mask.value(2));
  EXPECT_FALSE(mask.value(3));
}

TEST(IndexQuery, LabelListAndTextFilters) {
  auto all = LabelListQuery::has_all_labels({ScalarValue::utf8("a"), ScalarValue::utf8("b")});
  auto filter = all.to_filter_expr("tags");
  ASSERT_TRUE(filter.has_value()) << filter.error();
  const auto* call = filter->as<query::ScalarFunctionExpr>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->func->name(), "array_has_all");
  ASSERT_EQ(call->args.size(), 2u);
  // The second argument is one literal holding the whole list of labels, so its type is checked as
  // well as the function name.
  const auto& list = call->args[1].as<query::Literal>()->value;
  ASSERT_EQ(list.data_type().id(), columnar::TypeId::List);
  EXPECT_EQ(list.data_type().value_field()->name(), "item");
  EXPECT_FALSE(list.data_type().value_field()->nullable());
  EXPECT_EQ(list.data_type().value_field()->type(), columnar::DataType::utf8());
  EXPECT_EQ(all.describe("tags"), filter->to_string());

  auto any = LabelListQuery::has_any_label({ScalarValue::int64(3)});
  EXPECT_EQ(any.to_filter_expr("tags")->as<query::ScalarFunctionExpr>()->func->name(),
            "array_has_any");
  // Labels of different types cannot form one list: an error, not a stop.
  auto mixed = LabelListQuery::has_any_label({ScalarValue::int64(3), ScalarValue::utf8("a")});
  EXPECT_FALSE(mixed.to_filter_expr("tags").has_value());

  auto text = TextQuery::string_contains("cat");
  auto contains = text.to_filter_expr("name");
  ASSERT_TRUE(contains.has_value());
  EXPECT_EQ(contains->as<query::ScalarFunctionExpr>()->func->name(), "contains");
  EXPECT_EQ(text.describe("name"), contains->to_string());
}

// Equality is about type and contents, not about which rows would be selected.
TEST(IndexQuery, SameAsComparesTypeThenContentsAndOnlyTextQueriesNeedARecheck) {
  const TextQuery cat = TextQuery::string_contains("cat");
  const SargableQuery equals = SargableQuery::equals(ScalarValue::utf8("cat"));
  const LabelListQuery labels = LabelListQuery::has_all_labels({ScalarValue::utf8("cat")});
  EXPECT_TRUE(cat.same_as(TextQuery::string_contains("cat")));
  EXPECT_FALSE(cat.same_as(TextQuery::string_contains("Cat")));
  EXPECT_FALSE(cat.same_as(equals));
  // Asked in both directions, since each class has its own `same_as` and must reject the other
  // type.
  EXPECT_FALSE(equals.same_as(cat));
  EXPECT_TRUE(equals.same_as(SargableQuery::equals(ScalarValue::utf8("cat"))));
  // The same characters in another string type make a different query.
  EXPECT_FALSE(equals.same_as(SargableQuery::equals(ScalarValue::large_utf8("cat"))));
  // A one-value IN selects the same rows as the equality, yet it is another kind and so not the
  // same.
  EXPECT_FALSE(equals.same_as(SargableQuery::is_in({ScalarValue::utf8("cat")})));
  EXPECT_TRUE(labels.same_as(LabelListQuery::has_all_labels({ScalarValue::utf8("cat")})));
  EXPECT_FALSE(labels.same_as(LabelListQuery::has_any_label({ScalarValue::utf8("cat")})));
  // The copy differs in `wand_factor` alone, which shows that the tuning fields count in the
  // comparison too.
  FullTextSearchQuery fts{{"t"}, "cat", 10, 1.5f};
  auto other = fts;
  other.wand_factor = 2.0f;
  EXPECT_TRUE(SargableQuery::full_text_search(fts).same_as(SargableQuery::full_text_search(fts)));
  EXPECT_FALSE(
      SargableQuery::full_text_search(fts).same_as(SargableQuery::full_text_search(other)));

  EXPECT_TRUE(cat.needs_recheck());
  EXPECT_FALSE(equals.needs_recheck());
  EXPECT_FALSE(labels.needs_recheck());
}

TEST(RowIdMapping, MovesRemovesAndKeeps) {
  // Row 2 is present without a new id, which means removed. Row 3 is absent, which means
  // unchanged. Mixing up the two would drop or revive rows.
  const RowIdMapping mapping{{1, 10}, {2, std::nullopt}};
  EXPECT_EQ(remapped_row_id(mapping, 1), std::optional<uint64_t>(10));
  EXPECT_EQ(remapped_row_id(mapping, 2), std::nullopt);
  EXPECT_EQ(remapped_row_id(mapping, 3), std::optional<uint64_t>(3));
}

}  // namespace
}  // namespace quarn_index
