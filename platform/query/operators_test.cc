#include "platform/query/operators.h"

#include <gtest/gtest.h>

#include "platform/query/exec_test_util.h"
#include "platform/query/function_registry.h"
#include "platform/query/optimizer.h"
#include "platform/query/table_provider.h"

namespace query {
namespace {
using namespace query::testing;
using V = std::vector<std::string>;

RecordBatchRef ab(std::vector<std::optional<int64_t>> a,
                  std::vector<std::optional<std::string_view>> b) {
  return batch({"a", "b"}, {i64(std::move(a)), str(std::move(b))});
}

// Two partitions: [1 x, 3 y], [2 z] and [NULL w, 3 v].
PlanRef two_parts() {
  return memory({{ab({1, 3}, {"x", "y"})}, {ab({2}, {"z"}), ab({std::nullopt, 3}, {"w", "v"})}});
}

std::shared_ptr<TaskContext> ctx(int64_t batch_size = 8192) {
  return std::make_shared<TaskContext>(SessionConfig{}.with_batch_size(batch_size),
                                       RuntimeEnv::make_default());
}

PhysicalExprRef c(std::string_view name, const PlanRef& plan) {
  return must(column(name, *plan->schema()));
}
PhysicalExprRef expr(const LogicalExpr& e, const PlanRef& plan) {
  return must(create_physical_expr(e, *plan->schema()));
}

TEST(Operators, SourcesAndStatistics) {
  auto plan = two_parts();
  EXPECT_EQ(plan->display(), "MemoryExec: partitions=2, partition_sizes=[1, 2]");
  auto stats = must(plan->statistics());
  EXPECT_EQ(stats.num_rows, Estimate<int64_t>::exact(5));
  EXPECT_EQ(stats.columns[0].null_count, Estimate<int64_t>::exact(1));
  EXPECT_FALSE(plan->execute(2, ctx()));

  auto empty = empty_exec(plan->schema());
  EXPECT_TRUE(must(collect(empty, ctx())).empty());

  auto once = one_shot_exec(plan->schema(), stream_of({ab({7}, {"q"})}));
  EXPECT_EQ(once->display(), "OneShotStream: columns=[a,b]");
  EXPECT_EQ(rows(must(collect(once, ctx()))), V{"7|q"});
  EXPECT_EQ(once->display(), "OneShotStream: EXHAUSTEDcolumns=[a,b]");
  EXPECT_EQ(once->execute(0, ctx()).error().to_string(),
            "Execution error: OneShotExec has already been executed");

  auto projected = must(memory_exec(plan->schema(), {{ab({1}, {"x"})}}, std::vector<int>{1}));
  EXPECT_EQ(rows(must(collect(projected, ctx()))), V{"x"});
}

TEST(Operators, FilterProjectionAndDisplay) {
  auto input = two_parts();
  auto filter = must(filter_exec(
      expr(binary(col("a"), Operator::GtEq, lit(ScalarValue::int64(2))), input), input));
  auto proj = must(projection_exec(
      {{c("b", filter), "name"},
       {expr(binary(col("a"), Operator::Plus, lit(ScalarValue::int64(1))), filter), "next"}},
      filter));
  EXPECT_EQ(display_plan(*proj),
            "ProjectionExec: expr=[b@1 as name, a@0 + Int64(1) as next]\n"
            "  FilterExec: a@0 >= Int64(2)\n"
            "    MemoryExec: partitions=2, partition_sizes=[1, 2]\n");
  EXPECT_EQ(proj->output_partitions(), 2);
  EXPECT_EQ(rows(must(collect(proj, ctx()))), (V{"y|4", "z|3", "v|4"}));
  EXPECT_EQ(proj->schema()->field(0)->name(), "name");
  EXPECT_EQ(proj->metrics()->output_rows(), 3);
  EXPECT_FALSE(filter_exec(c("a", input), input));  // not boolean
  EXPECT_NE(proj->as<ExecutionPlan>(), nullptr);
}

TEST(Operators, LimitsUnionCoalesce) {
  auto input = two_parts();
  struct Case {
    int64_t skip;
    std::optional<int64_t> fetch;
    V want;
  } cases[] = {
      {0, 2, {"1|x", "3|y"}},
      {1, 2, {"3|y", "2|z"}},
      {4, std::nullopt, {"3|v"}},
      {0, 100, {"1|x", "3|y", "2|z", "NULL|w", "3|v"}},
      {9, 1, {}},
      {0, 0, {}},
  };
  for (const auto& cs : cases)
    EXPECT_EQ(rows(must(collect(global_limit_exec(input, cs.skip, cs.fetch), ctx()))), cs.want)
        << cs.skip;
  EXPECT_EQ(global_limit_exec(input, 1, std::nullopt)->display(),
            "GlobalLimitExec: skip=1, fetch=None");
  EXPECT_EQ(rows(must(collect(local_limit_exec(input, 1), ctx()))), (V{"1|x", "2|z"}));

  auto u = must(union_exec({input, input}));
  EXPECT_EQ(u->output_partitions(), 4);
  EXPECT_EQ(rows(must(collect(u, ctx()))).size(), 10u);

  auto merged = coalesce_partitions_exec(input);
  EXPECT_EQ(merged->output_partitions(), 1);
  EXPECT_EQ(sorted_rows(must(collect(merged, ctx()))), sorted_rows(must(collect(input, ctx()))));
  auto rr = round_robin_repartition_exec(input, 1);
  EXPECT_EQ(sorted_rows(must(collect(rr, ctx()))), sorted_rows(must(collect(input, ctx()))));
  // Three outputs deal the three input batches one each, whatever order they are pulled.
  auto rr3 = round_robin_repartition_exec(input, 3);
  auto run = ctx();
  std::vector<RecordBatchStream> outs;
  for (int p = 0; p < 3; ++p) outs.push_back(must(rr3->execute(p, run)));
  std::vector<std::string> all;
  for (int p = 2; p >= 0; --p) {
    auto got = rows(must(collect_stream(std::move(outs[static_cast<size_t>(p)]))));
    EXPECT_FALSE(got.empty());
    all.insert(all.end(), got.begin(), got.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, sorted_rows(must(collect(input, ctx()))));

  // An input's error reaches the consumer of the merged partitions.
  auto failing =
      one_shot_exec(input->schema(),
                    RecordBatchStream::from_items({std::unexpected(QueryError::io("disk gone"))}));
  auto failed = collect(coalesce_partitions_exec(must(union_exec({input, failing}))), ctx());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "IO error: disk gone");

  auto cb = coalesce_batches_exec(coalesce_partitions_exec(input), 2);
  auto out = must(collect(cb, ctx()));
  for (size_t i = 0; i + 1 < out.size(); ++i) EXPECT_GE(out[i]->num_rows(), 2);
  EXPECT_EQ(rows(out).size(), 5u);
}

TEST(Operators, AChildThatCannotStartIsAnErrorInEveryOperator) {
  auto input = two_parts();
  // A one-shot source that was already taken: its execute fails.
  auto spent = one_shot_exec(input->schema(), stream_of({ab({1}, {"x"})}));
  ASSERT_TRUE(collect(spent, ctx()));
  PhysicalExprRef a = c("a", input);
  std::vector<std::pair<std::string, PlanRef>> plans = {
      {"filter",
       must(filter_exec(expr(binary(col("a"), Operator::Gt, lit(ScalarValue::int64(0))), input),
                        spent))},
      {"projection", must(projection_exec({{a, "a"}}, spent))},
      {"global limit", global_limit_exec(spent, 0, 1)},
      {"local limit", local_limit_exec(spent, 1)},
      {"union", must(union_exec({spent, input}))},
      {"coalesce batches", coalesce_batches_exec(spent, 2)},
      {"coalesce partitions", coalesce_partitions_exec(must(union_exec({input, spent})))},
      {"repartition", round_robin_repartition_exec(spent, 2)},
      {"sort", must(sort_exec({PhysicalSortExpr{a}}, spent))},
      {"merge", must(sort_preserving_merge_exec({PhysicalSortExpr{a}}, spent))},
      {"aggregate", must(aggregate_exec({{a, "a"}}, {}, spent))},
      {"join build", must(hash_join_exec(spent, input, {{a, a}}, JoinType::Inner))},
      {"join probe", must(hash_join_exec(input, spent, {{a, a}}, JoinType::Inner))},
  };
  for (const auto& [name, plan] : plans) {
    auto out = collect(plan, ctx());
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error().to_string(), "Execution error: OneShotExec has already been executed")
        << name;
  }
}

TEST(Operators, SortTopKAndMerge) {
  auto input = two_parts();
  auto by_a = [&](bool desc, bool nulls_first) {
    return PhysicalSortExpr{c("a", input), desc, nulls_first};
  };
  EXPECT_EQ(rows(must(collect(
                must(sort_exec({by_a(false, true), {c("b", input), false, true}}, input)), ctx()))),
            (V{"NULL|w", "1|x", "2|z", "3|v", "3|y"}));
  auto topk = must(sort_exec({by_a(true, false)}, input, 2));
  EXPECT_EQ(topk->display(), "SortExec: TopK(fetch=2), expr=[a@0 DESC NULLS LAST]");
  EXPECT_EQ(rows(must(collect(topk, ctx()))), (V{"3|y", "3|v"}));  // stable among equal keys
  EXPECT_EQ(rows(must(collect(must(sort_exec({by_a(false, false)}, input, 50)), ctx()))).size(),
            5u);
  EXPECT_TRUE(
      must(collect(must(sort_exec({by_a(false, true)}, empty_exec(input->schema()))), ctx()))
          .empty());

  // A nested key: the field of a struct column.
  auto nested_in = memory({{batch(
      {"st"}, {must(make_struct({{"x", c("a", input)}, {"y", c("b", input)}}, *input->schema()))
                   ->evaluate(*ab({2, 1, 3}, {"p", "q", "r"}))
                   .value()})}});
  auto x = must(get_field(c("st", nested_in), "x", *nested_in->schema()));
  auto nested = must(sort_exec({{x, true, true}}, nested_in));
  auto sorted = must(collect(nested, ctx()));
  EXPECT_EQ(cell(must(x->evaluate(*sorted[0])), 0), "3");
  EXPECT_EQ(cell(must(x->evaluate(*sorted[0])), 2), "1");

  auto each = must(sort_exec({by_a(false, false)}, input, std::nullopt, true));
  auto spm = must(sort_preserving_merge_exec({by_a(false, false)}, each));
  EXPECT_EQ(rows(must(collect(spm, ctx(2)))), (V{"1|x", "2|z", "3|y", "3|v", "NULL|w"}));
}

TEST(Operators, ExternalSortSpillsToTheSameResult) {
  std::vector<RecordBatchRef> batches;
  for (int k = 0; k < 20; ++k) {
    std::vector<std::optional<int64_t>> a;
    std::vector<std::optional<std::string_view>> b;
    for (int r = 0; r < 50; ++r) {
      a.push_back((k * 7919 + r * 104729) % 1000);
      b.push_back(r % 3 ? "x" : "y");
    }
    batches.push_back(ab(a, b));
  }
  auto input = memory({batches});
  auto plan = must(sort_exec({{c("a", input), false, true}, {c("b", input), true, true}}, input));
  auto in_memory = rows(must(collect(plan, ctx())));

  // Room for about two batches: the sort must spill several runs and merge them.
  auto tiny = std::make_shared<TaskContext>(
      SessionConfig{}.with_batch_size(64),
      RuntimeEnv::make(make_fair_spill_pool(3000), must(DiskManager::make())));
  auto spilled = rows(must(collect(plan, tiny)));
  EXPECT_EQ(spilled, in_memory);
  EXPECT_GT(plan->metrics()->spill_count(), 1);
  EXPECT_EQ(tiny->memory_pool()->reserved(), 0u);

  // Without a disk the sort reports the exhausted pool.
  auto no_disk = std::make_shared<TaskContext>(
      SessionConfig{}, RuntimeEnv::make(make_greedy_pool(3000), DiskManager::disabled()));
  auto failed = collect(plan, no_disk);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::ResourcesExhausted);
}

TEST(Operators, Aggregate) {
  auto input = two_parts();
  auto one = lit(ScalarValue::int64(1));
  auto count1 = AggregateExpr{AggregateFunction::Count, expr(one, input), "count(1)"};
  auto no_groups = must(aggregate_exec({},
                                       {count1,
                                        {AggregateFunction::Sum, c("a", input), "sum(a)"},
                                        {AggregateFunction::Min, c("b", input), "min(b)"},
                                        {AggregateFunction::Max, c("a", input), "max(a)"}},
                                       input));
  EXPECT_EQ(rows(must(collect(no_groups, ctx()))), V{"5|9|v|3"});
  // count(1) over nothing is one row of 0; the others are null.
  auto empty = must(no_groups->with_new_children({empty_exec(input->schema())}));
  EXPECT_EQ(rows(must(collect(empty, ctx()))), V{"0|NULL|NULL|NULL"});

  auto grouped = must(aggregate_exec(
      {{c("a", input), "a"}}, {count1, {AggregateFunction::Count, c("b", input), "n"}}, input));
  EXPECT_EQ(grouped->display(), "AggregateExec: gby=[a@0 as a], aggr=[count(1), n]");
  EXPECT_EQ(sorted_rows(must(collect(grouped, ctx()))), (V{"1|1|1", "2|1|1", "3|2|2", "NULL|1|1"}));
  EXPECT_FALSE(aggregate_exec({}, {{AggregateFunction::Sum, c("b", input), "s"}}, input));
}

// The operator's result types are the registry's: sums widen to 64 bits by signedness,
// min and max keep the argument's type, count is never null.
TEST(Operators, HashJoinKeysOfDifferentWidthsMeet) {
  auto narrow = columnar::Int32Array::from(
      std::span<const std::optional<int32_t>>(std::vector<std::optional<int32_t>>{1, 2, 7}));
  auto left = memory({{batch({"k"}, {narrow})}});
  auto right = memory({{batch({"k2", "r"}, {f64({2.0, 7.5, 1.0}), str({"two", "x", "one"})})}});
  auto join =
      must(hash_join_exec(left, right, {{c("k", left), c("k2", right)}}, JoinType::Inner, false));
  EXPECT_EQ(sorted_rows(must(collect(join, ctx()))), (V{"1|1.0|one", "2|2.0|two"}));
  auto boolean = memory({{batch({"p"}, {bools({true})})}});
  EXPECT_FALSE(
      hash_join_exec(left, boolean, {{c("k", left), c("p", boolean)}}, JoinType::Inner, false));
}

TEST(Operators, AggregateTypesFollowTheRegistry) {
  using columnar::DataType;
  auto u = columnar::UInt64Array::from(std::span<const std::optional<uint64_t>>(
      std::vector<std::optional<uint64_t>>{uint64_t{1} << 63, 5, std::nullopt}));
  auto n = columnar::Int32Array::from(
      std::span<const std::optional<int32_t>>(std::vector<std::optional<int32_t>>{-4, 9, 2}));
  auto f = columnar::Float32Array::from(std::span<const std::optional<float>>(
      std::vector<std::optional<float>>{0.5f, 0.25f, std::nullopt}));
  auto input = memory({{batch({"u", "n", "f", "p"}, {u, n, f, bools({true, false, true})})}});
  struct Case {
    AggregateFunction fn;
    const char* arg;
    AggregateUDFRef udaf;
    std::string want;
  } cases[] = {
      {AggregateFunction::Sum, "u", sum_udaf(), "9223372036854775813"},
      {AggregateFunction::Sum, "n", sum_udaf(), "7"},
      {AggregateFunction::Sum, "f", sum_udaf(), "0.75"},
      {AggregateFunction::Min, "n", min_udaf(), "-4"},
      {AggregateFunction::Max, "f", max_udaf(), "0.5"},
      {AggregateFunction::Count, "f", count_udaf(), "2"},
  };
  for (const auto& cs : cases) {
    auto plan = must(aggregate_exec({}, {{cs.fn, c(cs.arg, input), "out"}}, input));
    auto arg_type = input->schema()->field(*input->schema()->index_of(cs.arg))->type();
    const auto& field = plan->schema()->field(0);
    EXPECT_EQ(field->type(), must(cs.udaf->return_type(std::span<const DataType>(&arg_type, 1))))
        << cs.udaf->name() << "(" << cs.arg << ")";
    EXPECT_EQ(field->nullable(), cs.udaf->nullable());
    EXPECT_EQ(rows(must(collect(plan, ctx()))), V{cs.want})
        << cs.udaf->name() << "(" << cs.arg << ")";
  }
  auto refused = aggregate_exec({}, {{AggregateFunction::Sum, c("p", input), "s"}}, input);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Error during planning: sum does not support arguments of type Boolean");
}

TEST(Operators, HashJoin) {
  auto left =
      memory({{batch({"k", "l"}, {i64({1, 2, std::nullopt, 4}), str({"a", "b", "n", "d"})})}});
  auto right = memory({{batch({"k2", "r"}, {i64({2, 2, std::nullopt}), str({"p", "q", "m"})})},
                       {batch({"k2", "r"}, {i64({5, 1}), str({"s", "t"})})}});
  auto on =
      std::vector<std::pair<PhysicalExprRef, PhysicalExprRef>>{{c("k", left), c("k2", right)}};
  struct Case {
    JoinType type;
    bool null_eq;
    V want;
  } cases[] = {
      {JoinType::Inner, false, {"1|a|1|t", "2|b|2|p", "2|b|2|q"}},
      {JoinType::Inner, true, {"1|a|1|t", "2|b|2|p", "2|b|2|q", "NULL|n|NULL|m"}},
      {JoinType::Left,
       false,
       {"1|a|1|t", "2|b|2|p", "2|b|2|q", "4|d|NULL|NULL", "NULL|n|NULL|NULL"}},
      {JoinType::Full,
       false,
       {"1|a|1|t", "2|b|2|p", "2|b|2|q", "4|d|NULL|NULL", "NULL|NULL|5|s", "NULL|NULL|NULL|m",
        "NULL|n|NULL|NULL"}},
  };
  for (const auto& cs : cases) {
    auto join = must(hash_join_exec(left, right, on, cs.type, cs.null_eq));
    EXPECT_EQ(join->output_partitions(), 2);
    EXPECT_EQ(sorted_rows(must(collect(join, ctx()))), cs.want)
        << static_cast<int>(cs.type) << cs.null_eq;
  }
  auto join = must(hash_join_exec(left, right, on, JoinType::Full));
  EXPECT_EQ(join->display(), "HashJoinExec: mode=CollectLeft, join_type=Full, on=[(k@0, k2@0)]");
  EXPECT_TRUE(join->schema()->field(0)->nullable());
  // Two keys, and the build side refused by a tiny pool.
  auto two = must(hash_join_exec(left, right,
                                 {{c("k", left), c("k2", right)}, {c("l", left), c("r", right)}},
                                 JoinType::Inner));
  EXPECT_TRUE(rows(must(collect(two, ctx()))).empty());
  auto tiny = std::make_shared<TaskContext>(
      SessionConfig{}, RuntimeEnv::make(make_greedy_pool(16), DiskManager::disabled()));
  auto refused = collect(join, tiny);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ResourcesExhausted);
}

class DropFilters final : public PhysicalOptimizerRule {
 public:
  Result<PlanRef> optimize(PlanRef plan, const SessionConfig&) const override {
    return transform_down(plan, [](PlanRef p) -> Result<PlanRef> {
      if (p->name() == "FilterExec") return p->children()[0];
      return p;
    });
  }
  std::string name() const override { return "drop_filters"; }
};

TEST(Optimizer, TopDownRewriteRebuildsOnlyChangedNodes) {
  auto input = two_parts();
  auto filter = must(
      filter_exec(expr(binary(col("a"), Operator::Gt, lit(ScalarValue::int64(1))), input), input));
  auto limit = global_limit_exec(filter, 0, 10);
  auto same = must(transform_down(limit, [](PlanRef p) -> Result<PlanRef> { return p; }));
  EXPECT_EQ(same, limit);
  auto out = must(optimize_plan(limit, {std::make_shared<DropFilters>()}, SessionConfig{}));
  EXPECT_NE(out, limit);
  EXPECT_EQ(
      display_plan(*out),
      "GlobalLimitExec: skip=0, fetch=10\n  MemoryExec: partitions=2, partition_sizes=[1, 2]\n");
}

TEST(DataFrame, SelectFilterJoinSortWithColumn) {
  auto context = ctx();
  auto table = memory_table(ab({1}, {"x"})->schema(), {{ab({1, 2, 3}, {"x", "y", "z"})}});
  auto df = must(DataFrame::from_table(*table, context));
  auto other = DataFrame(memory({{batch({"id", "v"}, {i64({3, 1}), str({"c", "a"})})}}), context);
  auto result =
      must(must(must(must(df.filter(binary(col("a"), Operator::NotEq, lit(ScalarValue::int64(2)))))
                         .join(other, JoinType::Inner, {{"a", "id"}}))
                    .with_column("b", binary(col("b"), Operator::StringConcat, col("v"))))
               .sort({{col("a"), false, true}}));
  EXPECT_EQ(rows(must(result.collect())), (V{"3|zc|3|c", "1|xa|1|a"}));
  auto names = must(df.select_columns({"b"}));
  EXPECT_EQ(names.schema()->field(0)->name(), "b");
  EXPECT_FALSE(df.select_columns({"nope"}));
}

}  // namespace
}  // namespace query
