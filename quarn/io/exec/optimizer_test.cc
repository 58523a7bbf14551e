/*
 * Checks the two plan rewrites by building small plans by hand and comparing the result. Take
 * merging is checked on the printed plan, since the text shows both the order of nodes and which
 * columns each take reads. Projection removal is checked on node identity. The take tests share a
 * small table from the fixture and run the full rule list, while the projection test calls its
 * rule directly on in-memory inputs.
 */
#include "quarn/io/exec/optimizer.h"

#include <gtest/gtest.h>

#include "platform/query/operators.h"
#include "quarn/dataset/scanner_testing.h"
#include "quarn/io/exec/scan.h"

namespace quarn {
namespace {

class OptimizerTest : public testing::ScanTable {
 protected:
  void SetUp() override {
    ScanTable::SetUp();
    dataset_ = table({5});
  }
  // The fields with these dotted paths (and, for a whole struct, its children).
  quarn_core::Schema columns(const std::vector<std::string>& paths) const {
    // Collecting ids in a set lets paths overlap. For "s.x" the set receives the ids of x and of
    // its parent s, which projects to an s holding just x. Each path must exist, as the looked-up
    // field is dereferenced unchecked, and just the direct parent is added, which suits paths with
    // at most one dot.
    std::set<int32_t> ids;
    for (const std::string& path : paths) {
      const quarn_core::Field* field = quarn_core::field_by_path(dataset_->manifest->schema, path);
      // The pre-order walk takes a list of fields, so the field is copied into one. The pointers
      // it yields are used while that copy is alive.
      const std::vector<quarn_core::Field> subtree{*field};
      for (const quarn_core::Field* f : quarn_core::fields_pre_order(subtree)) ids.insert(f->id);
      if (field->parent_id >= 0) ids.insert(field->parent_id);
    }
    return quarn_core::schema_project_by_ids(dataset_->manifest->schema, ids, false);
  }
  query::PlanRef scan_a() const {
    QuarnScanConfig config;
    config.with_row_id = true;
    return QuarnScanExec::make(dataset_, dataset_->manifest->fragments, std::nullopt,
                               std::make_shared<const quarn_core::Schema>(columns({"a"})), config);
  }
  query::PlanRef take(query::PlanRef input, const std::vector<std::string>& paths) const {
    auto node = new_take_exec(
        dataset_, std::move(input),
        projection_with_schema(empty_projection(dataset_->manifest->schema), columns(paths).fields),
        2);
    // The call can succeed and still hold a null plan, so both layers are checked.
    EXPECT_TRUE(node.has_value() && *node);
    return *node;
  }
  static std::string optimized(const query::PlanRef& plan) {
    auto out = query::optimize_plan(plan, physical_optimizer_rules(), query::SessionConfig{});
    // The error text is built just on failure, since the streamed part of a failed expectation
    // isn't evaluated when it passes.
    EXPECT_TRUE(out.has_value()) << out.error().to_string();
    return out ? query::display_plan(**out) : std::string();
  }
  std::string scan_line() const {
    // Carries no indentation of its own; the expected texts put two spaces per plan level in front
    // of it.
    return "QuarnScan: uri=" + dataset_->base.child("data").as_str() +
           ", projection=[a], row_id=true, row_addr=false, ordered=false\n";
  }

  DatasetPtr dataset_;
};

TEST_F(OptimizerTest, RulesInOrder) {
  auto rules = physical_optimizer_rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]->name(), "coalesce_take");
  EXPECT_EQ(rules[1]->name(), "simplify_projection");
  EXPECT_TRUE(rules[0]->schema_check());
  EXPECT_TRUE(rules[1]->schema_check());
}

TEST_F(OptimizerTest, CoalesceTakeMergesStackedTakes) {
  struct Case {
    std::string name;
    query::PlanRef plan;
    std::string expected;
  };
  // In the printed takes, names in parentheses are read by that take and the bare ones arrive from
  // its input. With three takes, the top two merge first and the walk then moves on to the child,
  // so the merged node isn't tried again against the lowest take. Two takes remain, and b arrives
  // bare in the upper one.
  const std::vector<Case> cases = {
      {"take over take", take(take(scan_a(), {"b"}), {"b", "s"}),
       "Take: columns=\"a, _rowid, (b), (s)\"\n  " + scan_line()},
      {"take over take, other order", take(take(scan_a(), {"s"}), {"s", "b"}),
       "ProjectionExec: expr=[a@0 as a, _rowid@1 as _rowid, s@3 as s, b@2 as b]\n"
       "  Take: columns=\"a, _rowid, (b), (s)\"\n    " +
           scan_line()},
      {"over a coalescing node",
       take(query::coalesce_batches_exec(take(scan_a(), {"b"}), 64), {"b", "s"}),
       "Take: columns=\"a, _rowid, (b), (s)\"\n  " + scan_line()},
      {"three takes leave two", take(take(take(scan_a(), {"b"}), {"b", "s.x"}), {"b", "s"}),
       "Take: columns=\"a, _rowid, b, (s)\"\n"
       "  Take: columns=\"a, _rowid, (b)\"\n    " +
           scan_line()},
  };
  for (const Case& c : cases) EXPECT_EQ(optimized(c.plan), c.expected) << c.name;
}

TEST_F(OptimizerTest, SimplifyProjectionRemovesOnlyPassThroughs) {
  auto schema = columnar::Schema::make({columnar::Field::make("a", columnar::DataType::int32()),
                                        columnar::Field::make("b", columnar::DataType::int32())});
  // Same fields as `schema`, so metadata is the sole difference between the two inputs.
  auto with_metadata = columnar::Schema::make(schema->fields(), columnar::Metadata{{"k", "v"}});
  auto input = *query::memory_exec(schema, {{}});
  auto input_with_metadata = *query::memory_exec(with_metadata, {{}});
  auto col = [](const std::string& name, int index) { return query::column(name, index); };
  struct Case {
    std::string name;
    query::PlanRef input;
    std::vector<std::pair<query::PhysicalExprRef, std::string>> exprs;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"identity", input, {{col("a", 0), "a"}, {col("b", 1), "b"}}, true},
      {"rename", input, {{col("a", 0), "x"}, {col("b", 1), "b"}}, false},
      {"reorder", input, {{col("b", 1), "b"}, {col("a", 0), "a"}}, false},
      {"drop", input, {{col("a", 0), "a"}}, false},
      {"computed",
       input,
       {{query::literal(query::ScalarValue::int32(1)), "a"}, {col("b", 1), "b"}},
       false},
      {"metadata differs", input_with_metadata, {{col("a", 0), "a"}, {col("b", 1), "b"}}, false},
  };
  for (const Case& c : cases) {
    auto plan = query::projection_exec(c.exprs, c.input);
    ASSERT_TRUE(plan.has_value()) << c.name;
    auto out = SimplifyProjection().optimize(*plan, query::SessionConfig{});
    ASSERT_TRUE(out.has_value()) << c.name;
    // Removal means the rule returned the very input node, so pointers are compared and an equal
    // copy wouldn't count.
    EXPECT_EQ(*out == c.input, c.removed) << c.name << ": " << query::display_plan(**out);
  }
}

}  // namespace
}  // namespace quarn
