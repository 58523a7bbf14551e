#include "quarn-index/scalar/filter_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace quarn_index {
namespace {

using columnar::DataType;
using columnar::Field;

// Indexed columns of the test table: x, y (integers, B-tree), b (Boolean), t (text,
// n-gram), tags (List, label list), ltags (LargeList, label list), lt (LargeUtf8, n-gram).
// z is not indexed.
class MapCatalog final : public ColumnIndexCatalog {
 public:
  void add(std::string column, DataType type, std::shared_ptr<const QueryParser> parser) {
    entries_.insert_or_assign(std::move(column),
                              std::make_pair(std::move(type), std::move(parser)));
  }
  std::optional<Entry> lookup(std::string_view column) const override {
    auto found = entries_.find(std::string(column));
    if (found == entries_.end()) return std::nullopt;
    return Entry{&found->second.first, found->second.second.get()};
  }

 private:
  std::map<std::string, std::pair<DataType, std::shared_ptr<const QueryParser>>> entries_;
};

columnar::SchemaRef table_schema() {
  return columnar::Schema::make({
      Field::make("x", DataType::int32()),
      Field::make("y", DataType::int32()),
      Field::make("z", DataType::int32()),
      Field::make("b", DataType::boolean()),
      Field::make("t", DataType::utf8()),
      Field::make("lt", DataType::large_utf8()),
      Field::make("tags", DataType::list(DataType::utf8())),
      Field::make("ltags", DataType::large_list(DataType::utf8())),
  });
}

MapCatalog table_catalog() {
  auto sargable = std::make_shared<const SargableQueryParser>();
  auto text = std::make_shared<const TextQueryParser>();
  auto labels = std::make_shared<const LabelListQueryParser>();
  MapCatalog catalog;
  catalog.add("x", DataType::int32(), sargable);
  catalog.add("y", DataType::int32(), sargable);
  catalog.add("b", DataType::boolean(), sargable);
  catalog.add("t", DataType::utf8(), text);
  catalog.add("lt", DataType::large_utf8(), text);
  catalog.add("tags", DataType::list(DataType::utf8()), labels);
  catalog.add("ltags", DataType::large_list(DataType::utf8()), labels);
  return catalog;
}

struct Planned {
  std::string index;  // display of the index part, "" without one
  std::optional<query::LogicalExpr> residual;
  query::LogicalExpr full;
  bool no_recheck;
};

query::LogicalExpr simplified(std::string_view filter) {
  const quarn_sql::Planner planner(table_schema());
  auto parsed = planner.parse_filter(filter);
  EXPECT_TRUE(parsed.has_value()) << filter << ": " << parsed.error();
  auto simple = planner.simplify_expr(*parsed);
  EXPECT_TRUE(simple.has_value()) << filter << ": " << simple.error();
  return *simple;
}

Planned plan_of(std::string_view filter, bool use_indices = true) {
  const quarn_sql::Planner planner(table_schema());
  auto parsed = planner.parse_filter(filter);
  EXPECT_TRUE(parsed.has_value()) << filter << ": " << parsed.error();
  const MapCatalog catalog = table_catalog();
  auto plan = plan_filter(*parsed, planner, catalog, use_indices);
  EXPECT_TRUE(plan.has_value()) << filter << ": " << plan.error();
  return {plan->index_expr ? plan->index_expr->display() : "", plan->residual, *plan->full_filter,
          plan->no_recheck};
}

constexpr std::string_view kWhole = "*";  // the whole filter stays residual

TEST(PlanFilterTest, SplitsFiltersIntoIndexQueriesAndResidual) {
  struct Case {
    std::string filter;
    std::string index;
    std::string_view residual;  // a filter text, kWhole, or "" for none
  };
  const std::vector<Case> cases = {
      // Range fusion of a >= and a <= on one operand, in all four written forms.
      {"x >= 5 AND x <= 10", "x >= 5 && x <= 10", ""},
      {"x <= 10 AND x >= 5", "x >= 5 && x <= 10", ""},
      // Only a direct pair fuses.
      {"(x >= 5 AND z = 1) AND x <= 10", "AND(x >= 5,x <= 10)", "z = 1"},
      // Strict comparisons are never fused.
      {"x > 5 AND x < 10", "AND(x > 5,x < 10)", ""},
      // A fused BETWEEN whose bound is a column is no index query at all.
      {"x >= 5 AND x <= y", "", kWhole},
      {"x = 1 OR z = 2", "", kWhole},
      {"x = 1 AND z = 2", "x = 1", "z = 2"},
      {"z = 2 AND x = 1", "x = 1", "z = 2"},
      {"x = 1 AND (z = 2 AND y = 3)", "AND(x = 1,y = 3)", "z = 2"},
      {"x = 1 OR y = 2", "OR(x = 1,y = 2)", ""},
      {"x != 3", "NOT(x = 3)", ""},
      {"NOT (x = 1 AND z = 2)", "", kWhole},
      {"NOT (x = 1 OR y = 2)", "NOT(OR(x = 1,y = 2))", ""},
      // Simplification puts the column on the left before translation.
      {"5 < x", "x > 5", ""},
      {"x + 1 > 5", "", kWhole},
      {"x IS NULL", "x IS NULL", ""},
      {"x IS NOT NULL", "NOT(x IS NULL)", ""},
      {"x BETWEEN 1 AND 4", "x >= 1 && x <= 4", ""},
      {"x NOT BETWEEN 1 AND 4", "OR(x < 1,x > 4)", ""},
      {"x IN (1, 2)", "x IN [1,2]", ""},
      {"x NOT IN (1, 2)", "NOT(x IN [1,2])", ""},
      {"b", "b = true", ""},
      {"NOT b", "NOT(b = true)", ""},
      {"b IS FALSE", "b = false", ""},
      {"z = 1 AND z = 2", "", kWhole},
      {"contains(t, 'abc')", R"(contains(t, Utf8("abc")))", ""},
      {"array_has_any(tags, ['a', 'b'])",
       R"(array_has_any(tags, List(Field { name: "item", data_type: Utf8, nullable: false, dict_id: 0, dict_is_ordered: false, metadata: {} })([a, b])))",
       ""},
      {"array_has_all(tags, ['a'])",
       R"(array_has_all(tags, List(Field { name: "item", data_type: Utf8, nullable: false, dict_id: 0, dict_is_ordered: false, metadata: {} })([a])))",
       ""},
      // The label-list parser takes only a List value, and declines everything else.
      {"array_has_any(ltags, ['a', 'b'])", "", kWhole},
      {"array_has_all(ltags, ['a'])", "", kWhole},
      {"ltags IS NULL", "", kWhole},
      {"array_has_any(tags, [])", "", kWhole},
      // Texts without n-gram tokens, non-Utf8 text and negated text queries stay residual.
      {"contains(t, '--')", "", kWhole},
      {"contains(lt, 'abc')", "", kWhole},
      {"NOT contains(t, 'abc')", "", kWhole},
      {"NOT array_has_any(tags, ['a'])", "", kWhole},
      // IN never matches NULL; NOT IN with a NULL is never true, which no index expresses.
      {"x IN (1, NULL)", "x IN [1]", ""},
      {"x NOT IN (1, NULL)", "", kWhole},
  };
  for (const Case& c : cases) {
    const Planned planned = plan_of(c.filter);
    EXPECT_EQ(planned.index, c.index) << c.filter;
    if (c.residual.empty()) {
      EXPECT_FALSE(planned.residual.has_value())
          << c.filter << ": " << planned.residual->to_string();
    } else {
      const query::LogicalExpr expected =
          c.residual == kWhole ? planned.full : simplified(c.residual);
      EXPECT_EQ(planned.residual, expected) << c.filter;
    }
  }
}

TEST(PlanFilterTest, RecheckAndIndexUseOff) {
  EXPECT_FALSE(plan_of("contains(t, 'abc')").no_recheck);
  EXPECT_FALSE(plan_of("x = 1 AND contains(t, 'abc')").no_recheck);
  EXPECT_TRUE(plan_of("x = 1 AND z = 2").no_recheck);
  EXPECT_FALSE(plan_of("z = 2").no_recheck);
  const Planned off = plan_of("x = 1 AND z = 2", /*use_indices=*/false);
  EXPECT_EQ(off.index, "");
  EXPECT_EQ(off.residual, off.full);
  EXPECT_TRUE(off.no_recheck);
}

TEST(PlanFilterTest, ResidualColumnsAndWithoutIndex) {
  const quarn_sql::Planner planner(table_schema());
  const MapCatalog catalog = table_catalog();
  auto plan =
      plan_filter(*planner.parse_filter("x = 1 AND z = 2 AND y > z"), planner, catalog, true);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(residual_columns(*plan), (std::vector<std::string>{"y", "z"}));
  const FilterPlan whole = without_index(*plan);
  EXPECT_FALSE(whole.index_expr.has_value());
  EXPECT_EQ(whole.residual, plan->full_filter);
  EXPECT_EQ(residual_columns(whole), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_TRUE(residual_columns(FilterPlan{}).empty());
  // Simplification errors are the only planning errors.
  const quarn_sql::Planner other(columnar::Schema::make({}));
  auto failed = plan_filter(*planner.parse_filter("x = 1"), other, catalog, true);
  EXPECT_FALSE(failed.has_value());
}

}  // namespace
}  // namespace quarn_index
