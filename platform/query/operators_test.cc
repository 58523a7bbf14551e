/*
 * Builds small physical plans over in-memory tables, runs them, and compares their rows, display
 * text, metrics and errors with expected values. Some of those values are written out; others come
 * from a plain loop in the test or from a run of the same plan with ample memory. The path is the
 * same in nearly all tests: helpers make a source plan, expressions are bound to that plan's
 * schema, a builder such as filter_exec wraps both, and collect pulls the batches, which are
 * turned into text rows. The TaskContext given to collect carries the batch size, memory pool,
 * disk and cancellation token, so one plan can be run again under other limits. Metrics stay with
 * the plan rather than the context, so they are read after a run and add up over several.
 */
#include "platform/query/operators.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "platform/columnar/compute/cast.h"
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
  // The outer list holds partitions and the inner lists hold batches, so the second partition has
  // two batches. The null key, the repeated key 3 and the uneven batch counts give later tests
  // nulls, ties and a partition boundary to cross.
  return memory({{ab({1, 3}, {"x", "y"})}, {ab({2}, {"z"}), ab({std::nullopt, 3}, {"w", "v"})}});
}

// Each call makes a new context with its own default runtime, so two collects that each call ctx()
// share no run state. Tests that need several execute calls to belong to one run keep the returned
// pointer and pass it to each of them.
std::shared_ptr<TaskContext> ctx(int64_t batch_size = 8192) {
  return std::make_shared<TaskContext>(SessionConfig{}.with_batch_size(batch_size),
                                       RuntimeEnv::make_default());
}

// The name is resolved against the given plan's schema, so the result fits only inputs with the
// same column layout. Displays show the bound position, as in b@1.
PhysicalExprRef c(std::string_view name, const PlanRef& plan) {
  return must(column(name, *plan->schema()));
}
PhysicalExprRef expr(const LogicalExpr& e, const PlanRef& plan) {
  return must(create_physical_expr(e, *plan->schema()));
}

TEST(Operators, SourcesAndStatistics) {
  auto plan = two_parts();
  // The partition sizes in the display count batches, not rows: the first partition has one batch
  // of two rows and the second has two batches.
  EXPECT_EQ(plan->display(), "MemoryExec: partitions=2, partition_sizes=[1, 2]");
  auto stats = must(plan->statistics());
  // Five rows are 2 + 1 + 2 over the three batches, and the single null is the key of row w. Both
  // are exact because the source holds its data in memory.
  EXPECT_EQ(stats.num_rows, Estimate<int64_t>::exact(5));
  EXPECT_EQ(stats.columns[0].null_count, Estimate<int64_t>::exact(1));
  // Partitions are numbered from 0, so with two of them index 2 is the first one out of range and
  // gives an error.
  EXPECT_FALSE(plan->execute(2, ctx()));

  auto empty = empty_exec(plan->schema());
  EXPECT_TRUE(must(collect(empty, ctx())).empty());

  // The checks on this source depend on their order. The first collect takes the stream, after
  // which the display changes to EXHAUSTED and a second execute fails instead of giving an empty
  // result.
  auto once = one_shot_exec(plan->schema(), stream_of({ab({7}, {"q"})}));
  EXPECT_EQ(once->display(), "OneShotStream: columns=[a,b]");
  EXPECT_EQ(rows(must(collect(once, ctx()))), V{"7|q"});
  EXPECT_EQ(once->display(), "OneShotStream: EXHAUSTEDcolumns=[a,b]");
  EXPECT_EQ(once->execute(0, ctx()).error().to_string(),
            "Execution error: OneShotExec has already been executed");

  // The schema passed in is that of the whole table, while the index list {1} keeps only column b,
  // so the row comes out as x alone.
  auto projected = must(memory_exec(plan->schema(), {{ab({1}, {"x"})}}, std::vector<int>{1}));
  EXPECT_EQ(rows(must(collect(projected, ctx()))), V{"x"});
}

TEST(Operators, FilterProjectionAndDisplay) {
  auto input = two_parts();
  // Only rows whose predicate is true pass. For the null key the comparison a >= 2 is null, so row
  // w is dropped along with 1|x, which leaves y, z and v.
  auto filter = must(filter_exec(
      expr(binary(col("a"), Operator::GtEq, lit(ScalarValue::int64(2))), input), input));
  // These expressions are bound to the filter's schema because the filter is the projection's
  // input. The field names come from the strings paired with the expressions, so b appears as name
  // and a + 1 as next.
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
  // The row count is recorded while batches flow, so it is 3 only because the collect above has
  // already drained the plan once.
  EXPECT_EQ(proj->metrics()->output_rows(), 3);
  EXPECT_FALSE(filter_exec(c("a", input), input));  // not boolean
  EXPECT_NE(proj->as<ExecutionPlan>(), nullptr);
}

TEST(Operators, LimitsUnionCoalesce) {
  auto input = two_parts();
  // Skip and fetch count over the partitions as one sequence 1, 3, 2, NULL, 3. Skip 1 with fetch 2
  // drops 1|x, takes 3|y from the first partition and 2|z from the second. Skip 9 passes all five
  // rows, and fetch 0 asks for none; both give an empty result, not an error.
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
  // The local limit applies to each partition by itself, so fetch 1 over two partitions gives two
  // rows, the first of each.
  EXPECT_EQ(rows(must(collect(local_limit_exec(input, 1), ctx()))), (V{"1|x", "2|z"}));

  // The union lines up its inputs' partitions without merging them: 2 + 2 partitions and 5 + 5
  // rows. The same node may appear twice because a memory source can be executed repeatedly.
  auto u = must(union_exec({input, input}));
  EXPECT_EQ(u->output_partitions(), 4);
  EXPECT_EQ(rows(must(collect(u, ctx()))).size(), 10u);

  // In order: every batch of the first partition, then of the second, on every run.
  auto chained = concat_partitions_exec(input);
  EXPECT_EQ(chained->output_partitions(), 1);
  EXPECT_EQ(chained->display(), "ConcatPartitionsExec");
  // One run could give this order by chance if the partitions were read concurrently, so the check
  // is repeated on the same plan.
  for (int run = 0; run < 20; ++run) {
    EXPECT_EQ(rows(must(collect(chained, ctx()))), (V{"1|x", "3|y", "2|z", "NULL|w", "3|v"}));
  }

  auto merged = coalesce_partitions_exec(input);
  EXPECT_EQ(merged->output_partitions(), 1);
  // The merged rows are compared after sorting because the order in which partitions arrive is not
  // part of what coalescing promises.
  EXPECT_EQ(sorted_rows(must(collect(merged, ctx()))), sorted_rows(must(collect(input, ctx()))));
  auto rr = round_robin_repartition_exec(input, 1);
  EXPECT_EQ(sorted_rows(must(collect(rr, ctx()))), sorted_rows(must(collect(input, ctx()))));
  // Three outputs deal the three input batches one each, whatever order they are pulled.
  auto rr3 = round_robin_repartition_exec(input, 3);
  // The three execute calls share this one context so that they are outputs of a single run,
  // dealing from one set of input batches. The streams are then drained from the last to the
  // first, so no output may rely on an earlier one being pulled before it.
  auto run = ctx();
  std::vector<RecordBatchStream> outs;
  for (int p = 0; p < 3; ++p) outs.push_back(must(rr3->execute(p, run)));
  std::vector<std::string> all;
  for (int p = 2; p >= 0; --p) {
    auto got = rows(must(collect_stream(std::move(outs[static_cast<size_t>(p)]))));
    // With three input batches and three outputs, an empty output would mean that another one had
    // received two batches.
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
  // The incoming batches have 2, 1 and 2 rows in some order. Only the last output batch may fall
  // below the target of 2, since nothing is left to fill it. Writing the bound as i + 1 < size
  // keeps the unsigned arithmetic from wrapping when there are no batches.
  for (size_t i = 0; i + 1 < out.size(); ++i) EXPECT_GE(out[i]->num_rows(), 2);
  EXPECT_EQ(rows(out).size(), 5u);
}

// A node that builds its schema anew on every call, as nodes that derive it do: nothing
// may hold on to what one call returned beyond that call.
class FreshSchemaExec final : public ExecutionPlan {
 public:
  explicit FreshSchemaExec(PlanRef input) : input_(std::move(input)) {}
  std::string name() const override { return "FreshSchemaExec"; }
  // The schema object is new on each call though its fields are equal, so a reference or raw
  // pointer into a returned schema dangles once the temporary is gone, and comparing schema
  // pointers finds a difference where there is none.
  SchemaRef schema() const override { return columnar::Schema::make(input_->schema()->fields()); }
  const PlanProperties& properties() const override { return input_->properties(); }
  std::vector<PlanRef> children() const override { return {input_}; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    return std::make_shared<FreshSchemaExec>(c.at(0));
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> c) const override {
    // Execution is handed straight to the input, so the batches come from the child and carry
    // whatever schema object it gave them, not one made by schema() here.
    return input_->execute(p, std::move(c));
  }
  std::string display() const override { return "FreshSchemaExec"; }

 private:
  PlanRef input_;
};

TEST(Operators, UnionOfNodesThatBuildTheirSchemaPerCall) {
  auto input = two_parts();
  PlanRef fresh = std::make_shared<FreshSchemaExec>(input);
  // Two entries are the very same node and the third is its input, so the union must match schemas
  // by content. The 15 rows are three times the five of the source.
  auto u = union_exec({fresh, fresh, input});
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(rows(must(collect(*u, ctx()))).size(), 15u);
}

TEST(Operators, AChildThatCannotStartIsAnErrorInEveryOperator) {
  auto input = two_parts();
  // A one-shot source that was already taken: its execute fails.
  auto spent = one_shot_exec(input->schema(), stream_of({ab({1}, {"x"})}));
  // Draining the source here is what makes it fail later. Building plans on it below still
  // succeeds, because the builders only read its schema; the failure appears when a plan is
  // executed.
  ASSERT_TRUE(collect(spent, ctx()));
  // The key is bound to the memory source but also serves plans over the spent one, since both
  // have the same schema.
  PhysicalExprRef a = c("a", input);
  // Where an operator has several inputs, the spent one is tried in different places. The union
  // has it first, while the coalesce and concat cases have it after two good partitions, so an
  // operator that has already started some inputs must still report the failure. The join is tried
  // with it on the build side and on the probe side.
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
      {"concat partitions", concat_partitions_exec(must(union_exec({input, spent})))},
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
    // The text must be the source's own, with nothing added on the way, whichever operator passes
    // it up.
    EXPECT_EQ(out.error().to_string(), "Execution error: OneShotExec has already been executed")
        << name;
  }
}

TEST(Operators, SortTopKAndMerge) {
  auto input = two_parts();
  // The flags follow the order descending, then nulls first. They are independent: descending
  // order does not move the nulls.
  auto by_a = [&](bool desc, bool nulls_first) {
    return PhysicalSortExpr{c("a", input), desc, nulls_first};
  };
  // The second key decides between the two rows with a = 3: v sorts before y although y comes
  // first in the input.
  EXPECT_EQ(rows(must(collect(
                must(sort_exec({by_a(false, true), {c("b", input), false, true}}, input)), ctx()))),
            (V{"NULL|w", "1|x", "2|z", "3|v", "3|y"}));
  // Fetch 2 is exactly filled by the two rows with key 3. The row y stands in the first partition
  // and v in the second, so keeping ties in input order gives y first.
  auto topk = must(sort_exec({by_a(true, false)}, input, 2));
  EXPECT_EQ(topk->display(), "SortExec: TopK(fetch=2), expr=[a@0 DESC NULLS LAST]");
  EXPECT_EQ(rows(must(collect(topk, ctx()))), (V{"3|y", "3|v"}));  // stable among equal keys
  // A fetch larger than the input gives all five rows.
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

  // The last argument makes the sort keep the partitions apart, each sorted by itself, which is
  // what the merge needs. They become 1, 3 and 2, 3, NULL. The merge gives 3|y before 3|v because
  // ties go to the lower partition, and a batch size of 2 forces the five rows across several
  // output batches.
  auto each = must(sort_exec({by_a(false, false)}, input, std::nullopt, true));
  auto spm = must(sort_preserving_merge_exec({by_a(false, false)}, each));
  EXPECT_EQ(rows(must(collect(spm, ctx(2)))), (V{"1|x", "2|z", "3|y", "3|v", "NULL|w"}));
}

// Top-k and the sort-preserving merge compare keys of plain numeric types as normalised
// words (with a null word for keys that may be null), and fall back to comparing rows when
// a batch's keys do not fit (a null under a field declared not null). Each case must give
// the rows, in the order, of a full stable sort: ties keep their input order, which the
// unique `id` column shows.
TEST(Operators, TopKAndMergeOnKeyWordsGiveTheFullSortsRows) {
  using columnar::ArrayRef;
  using columnar::DataType;
  // The seed is fixed, so a failing case can be run again with the same keys.
  std::mt19937 rng(5);
  struct Case {
    std::string name;
    std::vector<DataType> types;  // the key columns
    bool nullable;                // the fields' nullability
    int null_batch;               // from this batch on, keys may be null (-1: never)
  };
  // In the last case nulls start at batch 3. Batches 0 to 2 are the first of their partitions and
  // have none, so an operator has already begun with word keys when a batch arrives whose keys do
  // not fit and it has to change over.
  const Case cases[] = {
      {"int64 not null", {DataType::int64()}, false, -1},
      {"int64 nullable", {DataType::int64()}, true, 0},
      {"int32 nullable without nulls", {DataType::int32()}, true, -1},
      {"uint64 not null", {DataType::uint64()}, false, -1},
      {"float64 nullable", {DataType::float64()}, true, 1},
      {"int64 and float64", {DataType::int64(), DataType::float64()}, true, 0},
      {"utf8 (no words)", {DataType::utf8()}, true, 0},
      {"a null under a not-null field", {DataType::int64()}, false, 3},
  };
  // NaN and the two zeros are the float values for which plain bit order or the < operator would
  // differ from the engine's order.
  const double specials[] = {std::nan(""), -0.0, 0.0, -1.5, 2.5};
  for (const Case& tc : cases) {
    columnar::Fields fields;
    for (size_t k = 0; k < tc.types.size(); ++k)
      fields.push_back(columnar::Field::make("k" + std::to_string(k), tc.types[k], tc.nullable));
    fields.push_back(columnar::Field::make("id", DataType::int64(), false));
    auto schema = columnar::Schema::make(fields);
    // Three partitions of two batches; keys from a small range so that ties abound.
    std::vector<std::vector<RecordBatchRef>> parts(3);
    int64_t id = 0;
    for (int b = 0; b < 6; ++b) {
      // The batches have 40, 53, 66, 79, 92 and 105 rows, some below and some above the context's
      // batch size of 64. The total of 435 exceeds the largest fetch, which the slice of the full
      // result below depends on.
      const int n = 40 + b * 13;
      std::vector<ArrayRef> cols;
      for (const auto& t : tc.types) {
        // The random draw comes last in the condition, so cases without nulls take no number from
        // the generator here. Otherwise about one key in six is null from the given batch on.
        auto null = [&] { return b >= tc.null_batch && tc.null_batch >= 0 && rng() % 6 == 0; };
        switch (t.id()) {
          case columnar::TypeId::Float64: {
            std::vector<std::optional<double>> v;
            for (int r = 0; r < n; ++r)
              v.push_back(null() ? std::nullopt
                                 : std::optional<double>(rng() % 3 ? double(int(rng() % 9) - 4)
                                                                   : specials[rng() % 5]));
            cols.push_back(f64(v));
            break;
          }
          case columnar::TypeId::Utf8: {
            std::vector<std::optional<std::string_view>> v;
            const std::string_view words[] = {"a", "b", "ba", ""};
            for (int r = 0; r < n; ++r)
              v.push_back(null() ? std::nullopt
                                 : std::optional<std::string_view>(words[rng() % 4]));
            cols.push_back(str(v));
            break;
          }
          default: {
            std::vector<std::optional<int64_t>> v;
            // The remainder is cast to a signed type before 4 is taken away; in the generator's
            // unsigned type a remainder of 1 would wrap to a huge number instead of giving -3.
            for (int r = 0; r < n; ++r)
              v.push_back(null() ? std::nullopt : std::optional<int64_t>(int64_t(rng() % 9) - 4));
            ArrayRef a = i64(v);
            if (t != DataType::int64()) {
              // Unsigned keys reach past the signed range, where a wrong word would show.
              if (t == DataType::uint64()) {
                std::vector<uint64_t> u;
                // The top two bits are drawn from 0 to 3 and the low part from 0 to 2. A draw of 2
                // gives 2^63 plus the low part, which read as signed would sort below zero. This
                // array replaces the one built above together with its nulls, which fits because
                // the uint64 case has none.
                for (int r = 0; r < n; ++r) u.push_back((rng() % 4) << 62 | (rng() % 3));
                a = columnar::UInt64Array::from(std::move(u));
              } else {
                a = must(lift(columnar::compute::cast(*a, t)));
              }
            }
            cols.push_back(std::move(a));
          }
        }
      }
      std::vector<int64_t> ids(static_cast<size_t>(n));
      // The ids run on over all batches and are never repeated, so two rows with equal keys still
      // differ in the result and a swapped tie is seen.
      for (auto& x : ids) x = id++;
      cols.push_back(columnar::Int64Array::from(std::move(ids)));
      // Batch b goes to partition b % 3, so reading the partitions in turn visits batches 0, 3, 1,
      // 4, 2, 5. The ids therefore do not simply rise in input order. In the last case the columns
      // hold nulls that the schema rules out.
      parts[static_cast<size_t>(b % 3)].push_back(
          columnar::RecordBatch::make_unchecked(schema, std::move(cols), n));
    }
    auto input = memory(parts);
    for (int o = 0; o < 4; ++o) {
      // The four rounds cover each pairing of direction and null placement: 0 and 1 put nulls
      // first, 2 and 3 put them last, and the odd ones are descending.
      const bool desc = o % 2 == 1, nulls_first = o < 2;
      std::vector<PhysicalSortExpr> keys;
      for (size_t k = 0; k < tc.types.size(); ++k)
        keys.push_back({c("k" + std::to_string(k), input), desc, nulls_first});
      std::string what = tc.name + (desc ? " desc" : " asc") + (nulls_first ? " nulls first" : "");
      // The full sort without a fetch is the reference for both the top-k and the merge, so its
      // stability is what fixes the expected order of ties.
      auto full = rows(must(collect(must(sort_exec(keys, input)), ctx(64))));
      // A top-k within the batch size keeps one heap; past it, each batch is cut down.
      for (int64_t fetch : {1, 10, 64, 65}) {
        auto got = rows(must(collect(must(sort_exec(keys, input, fetch)), ctx(64))));
        std::vector<std::string> want(full.begin(), full.begin() + fetch);
        EXPECT_EQ(got, want) << what << ", fetch " << fetch;
      }
      // Each partition sorted, then merged: ties go to the lower partition, as the full
      // sort (which reads the partitions in order) places them.
      auto each = must(sort_exec(keys, input, std::nullopt, true));
      EXPECT_EQ(rows(must(collect(must(sort_preserving_merge_exec(keys, each)), ctx(16)))), full)
          << what << ", merge";
    }
  }
}

TEST(Operators, ExternalSortSpillsToTheSameResult) {
  std::vector<RecordBatchRef> batches;
  for (int k = 0; k < 20; ++k) {
    std::vector<std::optional<int64_t>> a;
    std::vector<std::optional<std::string_view>> b;
    for (int r = 0; r < 50; ++r) {
      // The two multipliers scatter the keys over 0 to 999 in a repeatable way with some
      // duplicates. Rows hold nothing but the two sort keys, so rows that tie are identical, and
      // the spilled result can be compared in order without depending on how ties are placed.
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
  // The same plan object runs again under another context. Only the pool, the disk and the batch
  // size have changed, so the rows must be equal in order as well.
  auto spilled = rows(must(collect(plan, tiny)));
  EXPECT_EQ(spilled, in_memory);
  EXPECT_GT(plan->metrics()->spill_count(), 1);
  // The memory is checked once the stream has been drained. Anything still reserved would be taken
  // from later queries on the same pool.
  EXPECT_EQ(tiny->memory_pool()->reserved(), 0u);

  // A pool smaller than one batch: every batch becomes a run of its own.
  auto smaller = std::make_shared<TaskContext>(
      SessionConfig{}.with_batch_size(64),
      RuntimeEnv::make(make_fair_spill_pool(100), must(DiskManager::make())));
  // The spill count belongs to the plan and already includes the previous run, so only the
  // difference is compared with the 20 input batches.
  const int64_t spills_before = plan->metrics()->spill_count();
  EXPECT_EQ(rows(must(collect(plan, smaller))), in_memory);
  EXPECT_GE(plan->metrics()->spill_count() - spills_before, 20);
  EXPECT_EQ(smaller->memory_pool()->reserved(), 0u);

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
  // The argument is a constant, so it is never null and the count covers all five rows, including
  // the one whose key is null.
  auto count1 = AggregateExpr{AggregateFunction::Count, expr(one, input), "count(1)"};
  auto no_groups = must(aggregate_exec({},
                                       {count1,
                                        {AggregateFunction::Sum, c("a", input), "sum(a)"},
                                        {AggregateFunction::Min, c("b", input), "min(b)"},
                                        {AggregateFunction::Max, c("a", input), "max(a)"}},
                                       input));
  // The sum is 1 + 3 + 2 + 3 = 9 with the null skipped, the smallest b is v and the largest a is
  // 3.
  EXPECT_EQ(rows(must(collect(no_groups, ctx()))), V{"5|9|v|3"});
  // count(1) over nothing is one row of 0; the others are null.
  auto empty = must(no_groups->with_new_children({empty_exec(input->schema())}));
  EXPECT_EQ(rows(must(collect(empty, ctx()))), V{"0|NULL|NULL|NULL"});

  auto grouped = must(aggregate_exec(
      {{c("a", input), "a"}}, {count1, {AggregateFunction::Count, c("b", input), "n"}}, input));
  EXPECT_EQ(grouped->display(), "AggregateExec: gby=[a@0 as a], aggr=[count(1), n]");
  // A null key forms a group of its own. Key 3 collects rows from both partitions, which gives it
  // a count of 2.
  EXPECT_EQ(sorted_rows(must(collect(grouped, ctx()))), (V{"1|1|1", "2|1|1", "3|2|2", "NULL|1|1"}));
  // The sum of a string column is refused when the plan is built, before anything runs.
  EXPECT_FALSE(aggregate_exec({}, {{AggregateFunction::Sum, c("b", input), "s"}}, input));
}

// Groups past the pool spill sorted by key and merge back: the same groups and values as
// a run with memory to spare, nothing left reserved, and without a disk the pool's error.
TEST(Operators, AggregateSpillsToTheSameResult) {
  std::vector<RecordBatchRef> batches;
  for (int k = 0; k < 30; ++k) {
    std::vector<std::optional<int64_t>> a;
    std::vector<std::optional<std::string_view>> b;
    for (int r = 0; r < 100; ++r) {
      // Keys spread over 0 to 1199, and multiples of 97, including 0, become null. Together with
      // the three texts this makes well over a thousand groups from 3000 rows, while many groups
      // still get rows from several batches.
      int v = (k * 7919 + r * 104729) % 1200;
      a.push_back(v % 97 == 0 ? std::nullopt : std::optional<int64_t>(v));
      b.push_back(r % 3 ? "x" : (r % 2 ? "y" : "zz"));
    }
    batches.push_back(ab(a, b));
  }
  auto input = memory({batches});
  auto plan = must(aggregate_exec(
      {{c("a", input), "a"}, {c("b", input), "b"}},
      {{AggregateFunction::Count, expr(lit(ScalarValue::int64(1)), input), "count(1)"},
       {AggregateFunction::Sum, c("a", input), "sum(a)"},
       {AggregateFunction::Min, c("b", input), "min(b)"},
       {AggregateFunction::Max, c("a", input), "max(a)"}},
      input));
  auto in_memory = sorted_rows(must(collect(plan, ctx())));
  // This guards the test itself: with few groups the small pool below would never fill, and the
  // comparison would say nothing about spilling.
  ASSERT_GT(in_memory.size(), 1000u);

  auto tiny = std::make_shared<TaskContext>(
      SessionConfig{}.with_batch_size(64),
      RuntimeEnv::make(make_fair_spill_pool(40000), must(DiskManager::make())));
  auto out = must(collect(plan, tiny));
  // The merged groups must respect the session's batch size of 64 just as an in-memory result
  // would.
  for (const auto& b : out) EXPECT_LE(b->num_rows(), 64);
  EXPECT_EQ(sorted_rows(out), in_memory);
  EXPECT_GT(plan->metrics()->spill_count(), 2);
  EXPECT_EQ(tiny->memory_pool()->reserved(), 0u);

  auto no_disk = std::make_shared<TaskContext>(
      SessionConfig{}, RuntimeEnv::make(make_greedy_pool(40000), DiskManager::disabled()));
  auto failed = collect(plan, no_disk);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::ResourcesExhausted);
}

// min and max of every plain number type, grouped by a key that is null in some batches
// only (so batches are grouped both from their raw key values and from encoded keys), give
// per group the value a fold over the rows in order picks: NaN above every number, the first
// of equal values (-0.0 before 0.0) kept. The same with the groups spilled and merged.
TEST(Operators, MinAndMaxOfEveryNumberTypeMatchAFoldOverTheRows) {
  using columnar::DataType;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // All values are exact in a double, so the casts lose nothing and the reference can be computed
  // in doubles. The uint64 list holds 2^63, which would rank lowest if compared as signed, and the
  // float lists hold both zeros and NaN.
  const std::vector<std::pair<DataType, std::vector<double>>> cases = {
      {DataType::int8(), {-128, 127, 0, -1, 5}},
      {DataType::uint8(), {0, 255, 7}},
      {DataType::int32(), {-2147483648.0, 2147483647, 3, -3}},
      {DataType::uint64(), {0, 9223372036854775808.0, 5}},
      {DataType::int64(), {-9223372036854775808.0, 4611686018427387904.0, -7}},
      {DataType::float32(), {nan, -0.0, 0.0, -1.5, 2.5, -INFINITY}},
      {DataType::float64(), {nan, -0.0, 0.0, 1e300, -1e-300, INFINITY}},
  };
  for (const auto& [type, pool] : cases) {
    SCOPED_TRACE(type.to_string());
    std::vector<RecordBatchRef> batches;
    // Two maps run side by side: best holds the numbers used for comparing, and want holds the
    // text of the row that was picked. The text is needed because -0.0 and 0.0 are equal as
    // numbers but print differently.
    std::map<std::string, std::pair<std::string, std::string>> want;  // key: min, max
    std::map<std::string, std::pair<double, double>> best;
    for (int b = 0; b < 30; ++b) {
      std::vector<std::optional<int64_t>> k;
      std::vector<std::optional<double>> v;
      for (int r = 0; r < 100; ++r) {
        int key = (b * 7919 + r * 104729) % 1200;
        // Null keys appear only in batches with even b, at rows 0, 17, 34 and so on. Each odd
        // batch has none, so the two ways of grouping alternate over the same groups.
        k.push_back(b % 2 == 0 && r % 17 == 0 ? std::nullopt : std::optional<int64_t>(key));
        // Rows 0, 5, 10 and so on have a null value, which the fold below skips; a group that gets
        // only such rows ends up with a null min and max.
        v.push_back(r % 5 == 0 ? std::nullopt
                               : std::optional<double>(pool[(b * 31 + r * 7) % pool.size()]));
      }
      auto keys = must(lift(columnar::compute::cast(*i64(k), DataType::int16())));
      auto values = must(lift(columnar::compute::cast(*f64(v), type)));
      for (int64_t r = 0; r < values->length(); ++r) {
        if (values->is_null(r)) continue;
        const std::string key = cell(keys, r), text = cell(values, r);
        const double x = *v[static_cast<size_t>(r)];
        auto [it, added] = best.try_emplace(key, x, x);
        auto& [lo, hi] = it->second;
        // When c is NaN any number is below it, and when only a is NaN the test a < c is false, so
        // NaN ranks on top. Neither zero is below the other: after -0.0, a 0.0 replaces nothing
        // and the text stays that of -0.0.
        auto below = [](double a, double c) { return std::isnan(c) ? !std::isnan(a) : a < c; };
        // The first value of a group is both its min and its max. The two tests after it then
        // change nothing, since a value is not below itself.
        if (added) want[key] = {text, text};
        if (below(x, lo)) lo = x, want[key].first = text;
        if (below(hi, x)) hi = x, want[key].second = text;
      }
      batches.push_back(batch({"k", "v"}, {keys, values}));
    }
    V expected;
    for (const auto& [key, mm] : want) expected.push_back(key + "|" + mm.first + "|" + mm.second);
    // Groups without values: null min and max.
    std::set<std::string> all_keys;
    // Keys are gathered from all rows, including those with a null value, so that groups missing
    // from want are found.
    for (const auto& b : batches)
      for (int64_t r = 0; r < b->num_rows(); ++r) all_keys.insert(cell(b->column(0), r));
    for (const auto& key : all_keys)
      if (!want.count(key)) expected.push_back(key + "|NULL|NULL");
    std::sort(expected.begin(), expected.end());

    auto input = memory({batches});
    auto plan = must(aggregate_exec({{c("k", input), "k"}},
                                    {{AggregateFunction::Min, c("v", input), "min(v)"},
                                     {AggregateFunction::Max, c("v", input), "max(v)"}},
                                    input));
    EXPECT_EQ(sorted_rows(must(collect(plan, ctx()))), expected);
    auto tiny = std::make_shared<TaskContext>(
        SessionConfig{}.with_batch_size(64),
        RuntimeEnv::make(make_fair_spill_pool(30000), must(DiskManager::make())));
    EXPECT_EQ(sorted_rows(must(collect(plan, tiny))), expected);
    // Without this check the second comparison could pass by never running out of memory.
    EXPECT_GT(plan->metrics()->spill_count(), 0);
  }
}

// The operator's result types are the registry's: sums widen to 64 bits by signedness,
// min and max keep the argument's type, count is never null.
TEST(Operators, HashJoinKeysOfDifferentWidthsMeet) {
  // The Int32 keys meet Float64 keys by value: 1 meets 1.0 and 2 meets 2.0, while 7 does not meet
  // 7.5, as it would if the float were cut down to an integer.
  auto narrow = columnar::Int32Array::from(
      std::span<const std::optional<int32_t>>(std::vector<std::optional<int32_t>>{1, 2, 7}));
  auto left = memory({{batch({"k"}, {narrow})}});
  auto right = memory({{batch({"k2", "r"}, {f64({2.0, 7.5, 1.0}), str({"two", "x", "one"})})}});
  auto join =
      must(hash_join_exec(left, right, {{c("k", left), c("k2", right)}}, JoinType::Inner, false));
  EXPECT_EQ(sorted_rows(must(collect(join, ctx()))), (V{"1|1.0|one", "2|2.0|two"}));
  auto boolean = memory({{batch({"p"}, {bools({true})})}});
  // There is no common type in which an integer and a Boolean key can be compared, so the plan is
  // refused when built.
  EXPECT_FALSE(
      hash_join_exec(left, boolean, {{c("k", left), c("p", boolean)}}, JoinType::Inner, false));
}

TEST(Operators, AggregateTypesFollowTheRegistry) {
  using columnar::DataType;
  // The sum 2^63 + 5 is 9223372036854775813, which fits in 64 bits only when unsigned. It shows
  // that the sum of an unsigned column stays unsigned.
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
    // The registry is asked for the return type with a span of one argument type, taken from the
    // input's schema. The plan's own output field must agree with it in type and, below, in
    // nullability, so the two places cannot drift apart unnoticed.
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
  // The left input is the build side. Its key 4 has no partner and key 2 has two. Key 1 finds its
  // partner only in the second probe partition, so matches are spread over both outputs.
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
    // The output partitions follow the two of the probe side, not the single one of the build
    // side.
    EXPECT_EQ(join->output_partitions(), 2);
    // Output comes in batches of at most the session's batch size, whatever the matches.
    for (int64_t bs : {8192, 1, 2}) {
      auto out = must(collect(join, ctx(bs)));
      EXPECT_EQ(sorted_rows(out), cs.want) << static_cast<int>(cs.type) << cs.null_eq << bs;
      for (const auto& b : out) EXPECT_LE(b->num_rows(), bs);
    }
  }
  {
    // One key on both sides: every probe row matches every build row.
    std::vector<std::optional<int64_t>> ones(70, 1);
    std::vector<std::optional<std::string_view>> xs(70, "x");
    auto l = memory({{batch({"k", "l"}, {i64(ones), str(xs)})}});
    auto r = memory({{batch({"k2", "r"}, {i64(ones), str(xs)})}});
    auto cross = must(hash_join_exec(l, r, {{c("k", l), c("k2", r)}}, JoinType::Left));
    // Each probe row alone has 70 matches, more than the batch size of 64, so the output must
    // break off in the middle of one row's matches and carry on from there. All 70 * 70 = 4900
    // pairs must still arrive.
    auto out = must(collect(cross, ctx(64)));
    int64_t total = 0;
    for (const auto& b : out) {
      EXPECT_LE(b->num_rows(), 64);
      total += b->num_rows();
    }
    EXPECT_EQ(total, 70 * 70);
  }
  auto join = must(hash_join_exec(left, right, on, JoinType::Full));
  EXPECT_EQ(join->display(), "HashJoinExec: mode=CollectLeft, join_type=Full, on=[(k@0, k2@0)]");
  // Unmatched probe rows have nulls in the build columns of a full join, so these fields have to
  // be declared nullable.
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

// A build side past the pool spills by key hash and joins part by part: the same rows as
// in memory for every join type, over two probe partitions, with nothing left reserved.
// Join keys compare as words when short: keys of every encoded length (a Boolean's two
// bytes, an Int32's five, strings of 0 to 24 bytes) that differ in a single byte, at any
// position, never meet, and equal ones always do.
TEST(Operators, HashJoinKeysMeetOnlyTheirEqualBytes) {
  std::vector<std::string> texts;
  // Each length gives one text of x only and one more for each position of a y, so there are 25 +
  // 300 = 325 distinct texts, starting with the empty string.
  for (size_t len = 0; len <= 24; ++len) {
    texts.push_back(std::string(len, 'x'));
    for (size_t p = 0; p < len; ++p) {
      std::string t(len, 'x');
      t[p] = 'y';
      texts.push_back(t);
    }
  }
  // The string views below point into texts, so it must not grow from here on: a reallocation
  // would move the strings and leave the views dangling.
  std::vector<std::optional<std::string_view>> build, probe;
  std::vector<std::optional<int64_t>> build_id, probe_id;
  // The build side holds every other text; the probe side holds them all, twice.
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i % 2 == 0) {
      build.push_back(texts[i]);
      build_id.push_back(static_cast<int64_t>(i));
    }
    for (int twice = 0; twice < 2; ++twice) {
      probe.push_back(texts[i]);
      probe_id.push_back(static_cast<int64_t>(i));
    }
  }
  auto left = memory({{batch({"s", "i"}, {str(build), i64(build_id)})}});
  auto right = memory({{batch({"s2", "i2"}, {str(probe), i64(probe_id)})}});
  auto join = must(hash_join_exec(left, right, {{c("s", left), c("s2", right)}}, JoinType::Inner));
  auto out = must(collect(join, ctx()));
  size_t matched = 0;
  for (const auto& b : out) {
    for (int64_t r = 0; r < b->num_rows(); ++r)
      EXPECT_EQ(cell(b->column(1), r), cell(b->column(3), r));
    matched += static_cast<size_t>(b->num_rows());
  }
  // The texts are distinct, so each of the 163 build rows meets just its two copies on the probe
  // side, 326 rows in all. The id check above catches false matches and this count catches missing
  // ones.
  EXPECT_EQ(matched, build.size() * 2);

  // Short fixed keys: Booleans and Int32 values that differ in one bit of one byte.
  auto bl = memory({{batch({"b", "n"}, {bools({true, false}), i64({1, 2})})}});
  auto br = memory({{batch({"b2", "n2"}, {bools({false, true, std::nullopt}), i64({3, 4, 5})})}});
  EXPECT_EQ(
      sorted_rows(must(collect(
          must(hash_join_exec(bl, br, {{c("b", bl), c("b2", br)}}, JoinType::Inner)), ctx()))),
      (V{"false|2|false|3", "true|1|true|4"}));
  std::vector<std::optional<int64_t>> ints, other;
  // The build keys are the powers of two from 1 to 2^30, and the probe keys are the same with the
  // lowest bit set: 1, 3, 5, 9 and so on. From shift 1 on, the two keys of a shift differ in that
  // single bit.
  for (int shift = 0; shift < 31; ++shift) ints.push_back(int64_t{1} << shift);
  for (int shift = 0; shift < 31; ++shift) other.push_back((int64_t{1} << shift) | 1);
  auto il = memory({{batch(
      {"k"}, {must(lift(columnar::compute::cast(*i64(ints), columnar::DataType::int32())))})}});
  auto ir = memory({{batch(
      {"k2"}, {must(lift(columnar::compute::cast(*i64(other), columnar::DataType::int32())))})}});
  // Only 1 (1 | 1 == 1) appears on both sides.
  EXPECT_EQ(
      sorted_rows(must(collect(
          must(hash_join_exec(il, ir, {{c("k", il), c("k2", ir)}}, JoinType::Inner)), ctx()))),
      (V{"1|1"}));
}

TEST(Operators, HashJoinSpillsItsBuildSideToTheSameResult) {
  auto side = [](int rows, int mult, const char* k, const char* v) {
    std::vector<std::optional<int64_t>> keys;
    std::vector<std::optional<std::string_view>> vals;
    for (int r = 0; r < rows; ++r) {
      // Rows 0, 41, 82 and so on have null keys, so both sides carry rows that never match. These
      // test that a left or full join still returns them after the build side has been written out
      // by hash.
      keys.push_back(r % 41 == 0 ? std::nullopt : std::optional<int64_t>((r * mult) % 700));
      vals.push_back(r % 2 ? "odd" : "even");
    }
    return batch({k, v}, {i64(keys), str(vals)});
  };
  std::vector<RecordBatchRef> build;
  // Each build batch uses another multiplier, from 7 to 14, so its 100 rows visit the 700 possible
  // keys in another pattern and keys recur across batches.
  for (int b = 0; b < 8; ++b) build.push_back(side(100, 7 + b, "k", "l"));
  auto left = memory({build});
  auto right = memory({{side(300, 3, "k2", "r")}, {side(200, 11, "k2", "r")}});
  for (JoinType type : {JoinType::Inner, JoinType::Left, JoinType::Full}) {
    auto join = must(hash_join_exec(left, right, {{c("k", left), c("k2", right)}}, type));
    auto in_memory = sorted_rows(must(collect(join, ctx())));
    // The context is made anew for each join type, so the reserved count at the end concerns this
    // run only.
    auto tiny = std::make_shared<TaskContext>(
        SessionConfig{}.with_batch_size(50),
        RuntimeEnv::make(make_fair_spill_pool(20000), must(DiskManager::make())));
    auto out = must(collect(join, tiny));
    for (const auto& b : out) EXPECT_LE(b->num_rows(), 50);
    EXPECT_EQ(sorted_rows(out), in_memory) << static_cast<int>(type);
    // The join is also new for each type, so a positive count can only come from the run with the
    // small pool.
    EXPECT_GT(join->metrics()->spill_count(), 0);
    EXPECT_EQ(tiny->memory_pool()->reserved(), 0u);
  }
}

// A spilled part that is itself past the pool is split again by another hash of its keys,
// as often as it takes: the same rows as in memory for every join type, nothing left
// reserved. Rows of one key cannot be split, and that is a clear refusal.
TEST(Operators, HashJoinSplitsAPartPastThePoolAgain) {
  auto side = [](int rows, int keys, int mult, const char* k, const char* v) {
    std::vector<std::optional<int64_t>> key;
    std::vector<std::optional<std::string_view>> val;
    for (int r = 0; r < rows; ++r) {
      key.push_back(r % 97 == 0 ? std::nullopt : std::optional<int64_t>((r * mult) % keys));
      val.push_back(r % 3 ? "a value long enough to weigh" : "short");
    }
    return batch({k, v}, {i64(key), str(val)});
  };
  // 16K build rows of some 30 bytes: a 32nd of them, with its table, is past the pool.
  std::vector<RecordBatchRef> build;
  // The probe keys below are drawn from 16000 values against 12000 here, so some probe rows have
  // no partner and the full join has unmatched rows on both sides to report.
  for (int b = 0; b < 2; ++b) build.push_back(side(8192, 12000, 7 + 2 * b, "k", "l"));
  auto left = memory({build});
  auto right = memory({{side(3000, 16000, 3, "k2", "r")}, {side(2000, 16000, 11, "k2", "r")}});
  // Each call gives a new pool of 32 KiB and a new disk manager, so the refused join further down
  // starts with nothing reserved by the earlier ones.
  auto pool = [] {
    return std::make_shared<TaskContext>(
        SessionConfig{},
        RuntimeEnv::make(make_fair_spill_pool(32 * 1024), must(DiskManager::make())));
  };
  for (JoinType type : {JoinType::Inner, JoinType::Left, JoinType::Full}) {
    auto join = must(hash_join_exec(left, right, {{c("k", left), c("k2", right)}}, type));
    auto in_memory = sorted_rows(must(collect(join, ctx())));
    auto tiny = pool();
    auto out = collect(join, tiny);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(sorted_rows(*out), in_memory) << static_cast<int>(type);
    EXPECT_EQ(tiny->memory_pool()->reserved(), 0u);
  }
  // One key on every build row: no split parts it.
  std::vector<std::optional<int64_t>> same(5000, 5);
  std::vector<std::optional<std::string_view>> text(5000, "the same key on every row");
  auto one = memory({{batch({"k", "l"}, {i64(same), str(text)})}});
  auto probe = memory({{batch({"k2", "r"}, {i64({5, 6}), str({"x", "y"})})}});
  auto join = must(hash_join_exec(one, probe, {{c("k", one), c("k2", probe)}}, JoinType::Left));
  auto tiny = pool();
  auto refused = collect(join, tiny);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ResourcesExhausted);
  // The message has to say that splitting was tried and did not help, which tells this refusal
  // apart from a plain lack of memory.
  EXPECT_NE(refused.error().to_string().find("even split 6 times by key hash"), std::string::npos)
      << refused.error().to_string();
}

// ---- floats in one total order, against naive references ----

using MaybeF = std::optional<double>;

// The engine's order of float values: NaN equal to NaN and above every number, -0.0
// equal to 0.0.
int total_order(double a, double b) {
  // NaN is settled before the ordinary comparison. Both < and > are false for NaN, so the last
  // line would otherwise call it equal to every number.
  bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  return a < b ? -1 : a > b ? 1 : 0;
}
// Sort order with nulls: -1, 0 or 1.
int sort_order(MaybeF a, MaybeF b, bool descending, bool nulls_first) {
  // Past the first test exactly one side is null. A null a with nulls first gives true == true and
  // so -1; a null b with nulls first gives false == true and so 1. The direction is applied only
  // to two real values, so descending does not move the nulls.
  if (!a || !b) return !a && !b ? 0 : (!a == nulls_first ? -1 : 1);
  int c = total_order(*a, *b);
  return descending ? -c : c;
}
// One text per equal value: every NaN alike, both zeros alike.
std::string key_text(MaybeF v) {
  if (!v) return "NULL";
  if (std::isnan(*v)) return "NaN";
  // Negative zero also compares equal to 0, so both zeros are caught here before their sign could
  // reach the text.
  if (*v == 0) return "0";
  return std::to_string(*v);
}

struct FloatRows {
  std::vector<MaybeF> f;
  std::vector<std::optional<int64_t>> id;
  // The helper is named in full because this member has the same name and would hide it. The two
  // lists must be equally long, one entry per row.
  RecordBatchRef batch() const { return query::testing::batch({"f", "id"}, {f64(f), i64(id)}); }
};

FloatRows random_floats(std::mt19937& rng, int n) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Three of the eleven entries are NaN, made in ways that can differ in sign, and two are zeros
  // of opposite sign. With 60 rows drawn from so few values, values that are equal but have
  // different bits turn up often.
  const MaybeF pool[] = {
      nan, -nan, std::copysign(nan, -1.0), 0.0, -0.0, 1.5, -2.0, inf, -inf, std::nullopt, 3.0};
  std::uniform_int_distribution<size_t> pick(0, std::size(pool) - 1);
  FloatRows r;
  for (int i = 0; i < n; ++i) {
    r.f.push_back(pool[pick(rng)]);
    r.id.push_back(i);
  }
  return r;
}

std::vector<MaybeF> float_column(const std::vector<RecordBatchRef>& batches, int column = 0) {
  std::vector<MaybeF> out;
  for (const auto& b : batches) {
    // The cast is not checked at run time, so the column has to be Float64. Reading each value as
    // an optional keeps nulls apart from numbers.
    const auto& a = static_cast<const columnar::Float64Array&>(*b->column(column));
    for (int64_t i = 0; i < a.length(); ++i) out.push_back(a.get(i));
  }
  return out;
}

TEST(Operators, FloatsSortMergeGroupAndJoinInOneOrder) {
  std::mt19937 rng(18);
  for (int round = 0; round < 20; ++round) {
    // Over four rounds this gives ascending and descending, each with nulls first and nulls last,
    // so twenty rounds cover each pairing five times with new data.
    bool descending = round % 2 == 1, nulls_first = round % 4 < 2;
    std::vector<FloatRows> parts;
    std::vector<std::vector<RecordBatchRef>> batches;
    std::vector<MaybeF> all;
    for (int p = 0; p < 3; ++p) {
      parts.push_back(random_floats(rng, 60));
      batches.push_back({parts.back().batch()});
      all.insert(all.end(), parts.back().f.begin(), parts.back().f.end());
    }
    auto input = memory(batches);
    PhysicalSortExpr key{c("f", input), descending, nulls_first};
    // Comparing neighbours is enough because the order is total. Equal values may stand in any
    // order, so which of -0.0 and 0.0 comes first is left open.
    auto ordered = [&](const std::vector<MaybeF>& got) {
      for (size_t i = 1; i < got.size(); ++i)
        if (sort_order(got[i - 1], got[i], descending, nulls_first) > 0) return false;
      return true;
    };
    // Order alone would not show lost or repeated rows, so the values are also compared as a
    // sorted list of texts, in which all NaNs are alike and both zeros are alike.
    auto texts = [](std::vector<MaybeF> v) {
      std::vector<std::string> t;
      for (auto x : v) t.push_back(key_text(x));
      std::sort(t.begin(), t.end());
      return t;
    };

    // A sort that spills many runs and merges them.
    auto tiny = std::make_shared<TaskContext>(
        SessionConfig{}.with_batch_size(16),
        RuntimeEnv::make(make_fair_spill_pool(2500), must(DiskManager::make())));
    auto small_batches = must(sort_exec({key}, coalesce_batches_exec(input, 16)));
    auto sorted = float_column(must(collect(small_batches, tiny)));
    EXPECT_TRUE(ordered(sorted)) << "spilled sort, round " << round;
    EXPECT_EQ(texts(sorted), texts(all));

    // Partitions sorted each on their own, then merged.
    auto per_part = must(sort_exec({key}, input, std::nullopt, true));
    auto merged =
        float_column(must(collect(must(sort_preserving_merge_exec({key}, per_part)), ctx())));
    EXPECT_TRUE(ordered(merged)) << "merge, round " << round;
    EXPECT_EQ(texts(merged), texts(all));

    // Groups: both zeros one group, every NaN one group; min and max place NaN as the
    // sort does (greatest).
    auto grouped = must(aggregate_exec(
        {{c("f", input), "f"}},
        {{AggregateFunction::Count, expr(lit(ScalarValue::int64(1)), input), "count(1)"}}, input));
    std::map<std::string, int64_t> want_groups, got_groups;
    for (auto v : all) ++want_groups[key_text(v)];
    for (const auto& b : must(collect(grouped, ctx()))) {
      const auto& f = static_cast<const columnar::Float64Array&>(*b->column(0));
      const auto& n = static_cast<const columnar::Int64Array&>(*b->column(1));
      for (int64_t i = 0; i < b->num_rows(); ++i) {
        // Each group key may be seen only once. If NaNs of different bits formed two groups, the
        // addition below would join their counts again and the final comparison would not notice.
        EXPECT_EQ(got_groups.count(key_text(f.get(i))), 0u) << key_text(f.get(i));
        got_groups[key_text(f.get(i))] += n.value(i);
      }
    }
    EXPECT_EQ(got_groups, want_groups);
    auto extremes = must(aggregate_exec({},
                                        {{AggregateFunction::Min, c("f", input), "min(f)"},
                                         {AggregateFunction::Max, c("f", input), "max(f)"}},
                                        input));
    auto ext = must(collect(extremes, ctx()));
    // The reference is a fold with total_order that skips nulls, so the maximum is NaN as soon as
    // one row has it, and the minimum is NaN only if there is no number at all.
    MaybeF want_min, want_max;
    for (auto v : all) {
      if (!v) continue;
      if (!want_min || total_order(*v, *want_min) < 0) want_min = v;
      if (!want_max || total_order(*v, *want_max) > 0) want_max = v;
    }
    EXPECT_EQ(key_text(float_column(ext, 0)[0]), key_text(want_min));
    EXPECT_EQ(key_text(float_column(ext, 1)[0]), key_text(want_max));

    // Join: keys equal under `=` (both zeros, all NaNs) meet; nulls never do.
    auto left = memory({{parts[0].batch()}});
    auto right = memory({{parts[1].batch()}, {parts[2].batch()}});
    auto join = must(hash_join_exec(left, right, {{c("f", left), c("f", right)}}, JoinType::Inner));
    size_t want_pairs = 0;
    // The expected count comes from comparing each left row with each row of both right
    // partitions. Testing l and r first makes null keys count as no match and also keeps the
    // dereferences valid.
    for (auto l : parts[0].f)
      for (size_t p = 1; p < 3; ++p)
        for (auto r : parts[p].f) want_pairs += l && r && total_order(*l, *r) == 0;
    EXPECT_EQ(rows(must(collect(join, ctx()))).size(), want_pairs) << "join, round " << round;
  }
}

// One plan run from many threads at once: every run has its own build side and its own
// dealer of round-robin batches, so each gets the rows a lone run gets.
TEST(Operators, OnePlanRunsFromManyThreadsAtOnce) {
  std::mt19937 rng(8);
  std::uniform_int_distribution<int64_t> key(0, 40);
  auto part = [&](int n) {
    std::vector<std::optional<int64_t>> k, v;
    for (int i = 0; i < n; ++i) {
      k.push_back(key(rng));
      v.push_back(i);
    }
    return batch({"k", "v"}, {i64(k), i64(v)});
  };
  auto left = memory({{part(200)}, {part(150)}});
  auto right = memory({{part(100)}, {part(120)}, {part(90)}});
  auto join = must(hash_join_exec(left, right, {{c("k", left), c("k", right)}}, JoinType::Full));
  // The sort and the repartition only move the join's rows around, so all three plans must give
  // the same set of rows and one expected list serves them all.
  const PlanRef plans[] = {
      join,
      must(sort_exec({{c("v", join), false, true}}, join)),
      coalesce_partitions_exec(round_robin_repartition_exec(join, 3)),
  };
  const V want = sorted_rows(must(collect(join, ctx())));
  // Run after run, in one context or in fresh ones, a plan gives the same rows.
  auto again = ctx();
  for (const auto& plan : plans) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(sorted_rows(must(collect(plan, again))), want) << plan->name();
      EXPECT_EQ(sorted_rows(must(collect(plan, ctx()))), want) << plan->name();
    }
  }
  // The runtime is shared by all threads while each thread makes its own context, so the runs
  // share the plans and the runtime's resources but not their run state.
  auto env = RuntimeEnv::make_default();
  for (int round = 0; round < 10; ++round) {
    std::vector<V> got(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      // The index t is captured by value because the loop changes it while threads start. Each
      // thread writes only its own slot of got, which has its full size beforehand, so no lock is
      // needed.
      threads.emplace_back([&, t] {
        auto run = std::make_shared<TaskContext>(SessionConfig{}, env);
        auto out = collect(plans[t % 3], run);
        // A failed run stores its error text as the only row. It then shows up as a difference in
        // the comparison on the main thread instead of ending a worker.
        got[t] = out ? sorted_rows(*out) : V{out.error().to_string()};
      });
    }
    for (auto& th : threads) th.join();
    for (const auto& g : got) EXPECT_EQ(g, want) << "round " << round;
  }
}

// A run stops at its next batch once its context's token is cancelled, whoever pulls:
// a sort buffering an endless input, the join building from it, and partitions pulled on
// the pool's threads. The source sees no more pulls after the cancel has been noticed.
TEST(Operators, CancellingTheTokenStopsALongRunningPlan) {
  auto one = batch({"k"}, {i64({3, 1, 2})});
  // The source never ends, so collect can return only through an error. The counter is shared by
  // pointer and thus outlives whichever of the stream and the test finishes first.
  auto endless = [&](std::shared_ptr<std::atomic<int64_t>> pulls) {
    return one_shot_exec(one->schema(), RecordBatchStream::from_fn([one, pulls]() {
                           pulls->fetch_add(1);
                           return RecordBatchItem(one);
                         }));
  };
  struct Shape {
    std::string name;
    std::function<PlanRef(PlanRef)> build;
  } shapes[] = {
      {"sort",
       [](PlanRef in) {
         return must(sort_exec({{c("k", in), false, true}}, in));
       }},
      {"join build",
       [](PlanRef in) {
         auto right = memory({{batch({"k"}, {i64({1})})}});
         return must(hash_join_exec(in, right, {{c("k", in), c("k", right)}}, JoinType::Inner));
       }},
      {"repartitioned aggregate",
       [](PlanRef in) {
         // The single endless partition is dealt to three outputs and gathered again before the
         // aggregate. Only three distinct keys ever arrive, so the groups stay few however long it
         // runs.
         auto spread = coalesce_partitions_exec(round_robin_repartition_exec(in, 3));
         return must(aggregate_exec({{c("k", spread), "k"}}, {}, spread));
       }},
  };
  for (const auto& shape : shapes) {
    auto pulls = std::make_shared<std::atomic<int64_t>>(0);
    runtime::CancellationToken token;
    auto run = std::make_shared<TaskContext>(SessionConfig{}, RuntimeEnv::make_default(), token);
    auto plan = shape.build(endless(pulls));
    // The cancel waits for 200 pulls so that it hits a plan well under way and not one about to
    // start. The token is passed to the context before this, and the test relies on both copies
    // sharing one state.
    std::thread canceller([&] {
      while (pulls->load() < 200) std::this_thread::yield();
      token.cancel();
    });
    auto out = collect(plan, run);
    // The thread uses the local token and counter by reference, so it has to finish before they go
    // out of scope.
    canceller.join();
    ASSERT_FALSE(out) << shape.name;
    EXPECT_EQ(out.error().to_string(), "Execution error: Query was cancelled") << shape.name;
    // Every stream checks before pulling, so only pulls already in flight finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The first pause lets pulls already begun on other threads finish. The count is then read
    // twice with another pause between, and any difference means that something is still drawing
    // from the source.
    int64_t settled = pulls->load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pulls->load(), settled) << shape.name;
  }
  // A cancelled run refuses to start pulling at all.
  runtime::CancellationToken cancelled;
  // The cancel comes before the context is even made, and the source here is a finite one that
  // would otherwise succeed, so the error can only come from the check made before the first pull.
  cancelled.cancel();
  auto run = std::make_shared<TaskContext>(SessionConfig{}, RuntimeEnv::make_default(), cancelled);
  EXPECT_EQ(collect(two_parts(), run).error().to_string(), "Execution error: Query was cancelled");
}

class DropFilters final : public PhysicalOptimizerRule {
 public:
  Result<PlanRef> optimize(PlanRef plan, const SessionConfig&) const override {
    return transform_down(plan, [](PlanRef p) -> Result<PlanRef> {
      // A filter is replaced by its only child and other nodes are returned unchanged. The pointer
      // that comes back is how the rewrite knows whether a node has changed.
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
  // This compares pointers, not contents: when the callback changes nothing, the very same plan
  // has to come back without new nodes.
  EXPECT_EQ(same, limit);
  auto out = must(optimize_plan(limit, {std::make_shared<DropFilters>()}, SessionConfig{}));
  // The change lies one level below the limit. The limit itself has to be rebuilt around its new
  // child, so the root pointer differs even though the callback returned the limit as it was.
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
  // The filter leaves 1|x and 3|z, and the join adds 1|a and 3|c to them. The new column has the
  // name of an existing one and replaces it in place, giving xa and zc in second position. The
  // sort puts 3 before 1 with its first flag false, so here that flag means ascending, unlike the
  // descending flag of PhysicalSortExpr.
  auto result =
      must(must(must(must(df.filter(binary(col("a"), Operator::NotEq, lit(ScalarValue::int64(2)))))
                         .join(other, JoinType::Inner, {{"a", "id"}}))
                    .with_column("b", binary(col("b"), Operator::StringConcat, col("v"))))
               .sort({{col("a"), false, true}}));
  EXPECT_EQ(rows(must(result.collect())), (V{"3|zc|3|c", "1|xa|1|a"}));
  // This selects from the original df, whose b is still the plain column: the chain above built
  // new frames and left df as it was.
  auto names = must(df.select_columns({"b"}));
  EXPECT_EQ(names.schema()->field(0)->name(), "b");
  EXPECT_FALSE(df.select_columns({"nope"}));
}

}  // namespace
}  // namespace query
