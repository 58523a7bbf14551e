/*
 * Checks the projection and scan output helpers on small schemas, comparing exact selections,
 * schemas, display texts and error texts. The projection tests cut their targets from
 * `input_fields()`, whose struct `s` has a non-null child and a nested struct, so whole, partial
 * and nested selections all come from one input. The `ScanOutputTest` cases build scanners over a
 * fixture dataset with the columns a, b, c and d. Their positions matter, because planned
 * expressions print as name@index. Only the `ProjectToSchema` test runs a plan; the others look at
 * returned values.
 */
#include "quarn/io/exec/projection.h"

#include <gtest/gtest.h>

#include "platform/columnar/array.h"
#include "platform/query/operators.h"
#include "quarn/dataset/fragment_testing.h"

namespace quarn {
namespace {

using columnar::DataType;
using columnar::Field;
using columnar::Fields;
using Sel = ColumnSelection;

DataType int32() {
  return DataType::int32();
}

// s: struct<x: int32 not null, y: int32, t: struct<p: int32, q: int32>>, n: int32
Fields input_fields() {
  Fields t{Field::make("p", int32()), Field::make("q", int32())};
  Fields s{Field::make("x", int32(), false), Field::make("y", int32()),
           Field::make("t", DataType::struct_(t))};
  return {Field::make("s", DataType::struct_(s)), Field::make("n", int32())};
}

TEST(ComputeProjection, StructCases) {
  Fields t{Field::make("p", int32()), Field::make("q", int32())};
  Fields t_p{Field::make("p", int32())};
  struct Case {
    std::string name;
    Fields projected;
    std::vector<Sel> selections;
  };
  // A struct wanted with all of its children collapses to `whole` at either depth, and fewer
  // children make a `subset`. The last case mixes both: `s` keeps one child of three and is a
  // subset, while that child `t` keeps p and q and stays whole.
  const Case cases[] = {
      {"whole struct",
       {input_fields()[0], Field::make("n", int32())},
       {Sel::whole("s"), Sel::whole("n")}},
      {"one of three children",
       {Field::make("s", DataType::struct_({Field::make("y", int32())}))},
       {Sel::subset("s", {Sel::whole("y")})}},
      {"nested subset",
       {Field::make("s", DataType::struct_({Field::make("x", int32(), false),
                                            Field::make("t", DataType::struct_(t_p))}))},
       {Sel::subset("s", {Sel::whole("x"), Sel::subset("t", {Sel::whole("p")})})}},
      {"nested whole, fewer children",
       {Field::make("s", DataType::struct_({Field::make("t", DataType::struct_(t))}))},
       {Sel::subset("s", {Sel::whole("t")})}},
  };
  for (const Case& c : cases) {
    auto selections = compute_projection(input_fields(), c.projected);
    ASSERT_TRUE(selections.has_value()) << c.name << ": " << selections.error();
    EXPECT_EQ(*selections, c.selections) << c.name;
  }

  // With only `n` in the input there is no `s` to select from, and the error must list the fields
  // that were there.
  auto missing =
      compute_projection({Field::make("n", int32())},
                         {Field::make("s", DataType::struct_({Field::make("y", int32())}))});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find(
                "compute_projection: projected field s not found in schema [Field { name: \"n\""),
            std::string::npos)
      << missing.error();
  // Here `s` is found by name but is an int32, so the failure comes from its type and not from the
  // lookup.
  auto not_struct =
      compute_projection({Field::make("s", int32())},
                         {Field::make("s", DataType::struct_({Field::make("y", int32())}))});
  ASSERT_FALSE(not_struct.has_value());
  EXPECT_NE(not_struct.error().to_string().find("compute_projection: expected struct"),
            std::string::npos);
}

TEST(ProjectToSchema, RebuildsPartialStructsWithNullableChildren) {
  const Fields fields = input_fields();
  const columnar::SchemaRef schema = columnar::Schema::make(fields);
  // Two rows: s = {x, y, t = {p, q}}, n.
  auto p = columnar::Int32Array::from(std::vector<int32_t>{1, 2});
  auto q = columnar::Int32Array::from(std::vector<int32_t>{3, 4});
  auto t = *columnar::StructArray::make(fields[0]->type().fields()[2]->type().fields(), {p, q});
  auto x = columnar::Int32Array::from(std::vector<int32_t>{5, 6});
  auto y = columnar::Int32Array::from(std::vector<int32_t>{7, 8});
  // Row 0 of s is null.
  columnar::BitmapBuilder valid;
  // Bit i is the validity of row i. The child arrays still hold values at row 0 (x = 5, y = 7), so
  // after a rebuild only a validity carried over from `s` can make that row null.
  valid.append(false);
  valid.append(true);
  auto s =
      *columnar::StructArray::make(fields[0]->type().fields(), {x, y, t}, valid.finish_bitmap());
  auto n = columnar::Int32Array::from(std::vector<int32_t>{9, 10});
  auto batch = *columnar::RecordBatch::make(schema, {s, n}, 2);
  auto input = query::memory_exec(schema, {{batch}});
  ASSERT_TRUE(input.has_value());

  Fields t_p{Field::make("p", int32())};
  // The target swaps the two columns and drops s.y and s.t.q, so neither the input batch nor its
  // `s` column could pass through unchanged.
  const columnar::SchemaRef target = columnar::Schema::make(
      {Field::make("n", int32()),
       Field::make("s", DataType::struct_({Field::make("x", int32()),
                                           Field::make("t", DataType::struct_(t_p))}))});
  auto plan = project_to_schema(*input, target);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The rebuilt struct declares x nullable although the input's x is not.
  EXPECT_TRUE((*plan)->schema()->equals_ignoring_metadata(*target))
      << (*plan)->schema()->to_string();
  auto out = query::collect(*plan, query::TaskContext::make_default());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_EQ(out->size(), 1u);
  const columnar::RecordBatch& result = *out->front();
  EXPECT_TRUE(result.schema()->equals_ignoring_metadata(*target)) << result.schema()->to_string();
  // Positions follow the target: `s` is column 1 and `t` its child 1, while in the input they are
  // column 0 and child 2. The static casts depend on this.
  const auto& rebuilt = static_cast<const columnar::StructArray&>(*result.column(1));
  const auto& inner = static_cast<const columnar::StructArray&>(*rebuilt.field(1));
  // Values are compared at row 1, since `s` is null at row 0: x is 6 from {5, 6} and t.p is 2 from
  // {1, 2}.
  EXPECT_EQ(static_cast<const columnar::Int32Array&>(*rebuilt.field(0)).value(1), 6);
  EXPECT_EQ(static_cast<const columnar::Int32Array&>(*inner.field(0)).value(1), 2);
  // A null struct stays null when rebuilt.
  EXPECT_TRUE(rebuilt.is_null(0));
  EXPECT_FALSE(rebuilt.is_null(1));

  // The whole struct stays a column reference.
  auto whole = project_to_schema(*input, columnar::Schema::make({fields[0]}));
  ASSERT_TRUE(whole.has_value());
  // A rebuilt struct could have the same schema, so the display text is what tells a plain column
  // reference from a rebuild.
  EXPECT_EQ((*whole)->display(), "ProjectionExec: expr=[s@0 as s]");
}

TEST(SelectionOutputType, SubsetChildrenAreNullableInSelectionOrder) {
  const DataType input = input_fields()[0]->type();
  const DataType out =
      selection_output_type(Sel::subset("s", {Sel::whole("y"), Sel::whole("x")}), input);
  // The selection names y before x, against the input's order, and x is non-null in the input.
  // Copying either the order or the nullability from the input would fail here.
  EXPECT_EQ(out, DataType::struct_({Field::make("y", int32()), Field::make("x", int32(), true)}));
  EXPECT_EQ(selection_output_type(Sel::whole("s"), input), input);
}

// Each call to `scanner()` builds a new dataset and scanner, so settings made on one scanner do
// not reach another in the same test.
class ScanOutputTest : public ::testing::Test {
 protected:
  Scanner scanner() {
    auto made = new_dataset_scanner(std::make_shared<const Dataset>(fixture_.dataset({})));
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }
  static std::vector<std::string> names(const Fields& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f->name());
    return out;
  }
  testing::FragmentFixture fixture_;
};

TEST_F(ScanOutputTest, ExtraColumnsComeInTheirOrder) {
  Scanner s = scanner();
  EXPECT_TRUE(scan_extra_columns(s, false).empty());
  EXPECT_EQ(names(scan_extra_columns(s, true)), (std::vector<std::string>{"_rowid"}));
  // A default query is enough, as its presence alone brings in `_score`.
  s.full_text_query = quarn_index::FullTextSearchQuery{};
  s.set_with_row_address();
  EXPECT_EQ(names(scan_extra_columns(s, true)),
            (std::vector<std::string>{"_score", "_rowid", "_rowaddr"}));

  Scanner near = scanner();
  near.nearest = quarn_index::Query{};
  near.set_with_row_id();
  quarn_core::Schema base = quarn_core::schema_copy(near.dataset_schema());
  // A marker that shows whether metadata survives: the nearest scan must drop it, and the plain
  // scan at the end of the test must return it.
  base.metadata["k"] = "v";
  auto schema = scan_output_schema(near, base, false);
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(names((*schema)->fields()),
            (std::vector<std::string>{"a", "b", "c", "d", "_distance", "_rowid"}));
  EXPECT_TRUE((*schema)->metadata().empty());
  // Index 4 is the first place after the four dataset columns, which makes it `_distance`.
  EXPECT_EQ((*schema)->field(4)->type(), DataType::float32());
  EXPECT_TRUE((*schema)->field(4)->nullable());
  // Without a nearest query the metadata stays.
  EXPECT_EQ((*scan_output_schema(scanner(), base, true))->metadata().at("k"), "v");
}

TEST_F(ScanOutputTest, OutputExpressionsAddOnlyTheSpecialColumnsNotNamedYet) {
  Scanner s = scanner();
  s.full_text_query = quarn_index::FullTextSearchQuery{};
  s.set_with_row_id();
  ASSERT_TRUE(project_expressions(s, {{"x", "a + b"}, {"_score", "_score"}}).has_value());
  auto exprs = scan_output_exprs(s);
  ASSERT_TRUE(exprs.has_value()) << exprs.error();
  std::vector<std::string> out;
  for (const auto& [expr, name] : *exprs) out.push_back(name);
  // The scan asks for `_score` and `_rowid`. `_score` is already an output and keeps its requested
  // place, so only `_rowid` is appended.
  EXPECT_EQ(out, (std::vector<std::string>{"x", "_score", "_rowid"}));

  Scanner plain = scanner();
  plain.set_with_row_address();
  exprs = scan_output_exprs(plain);
  ASSERT_TRUE(exprs.has_value()) << exprs.error();
  // No outputs were requested, so the four dataset columns come first and `_rowaddr` follows as
  // the fifth, at index 4.
  ASSERT_EQ(exprs->size(), 5u);
  EXPECT_EQ((*exprs)[4].first->to_string(), "_rowaddr@4");
}

TEST_F(ScanOutputTest, SortKeysAndLimit) {
  Scanner s = scanner();
  s.set_order_by(std::vector<ColumnOrder>{ColumnOrder::desc_nulls_first("b"),
                                          ColumnOrder::asc_nulls_last("a")});
  const columnar::SchemaRef schema = quarn_core::schema_to_arrow(s.dataset_schema());
  auto keys = scan_sort_keys(s, *schema);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 2u);
  // The index is the column's place in the schema, not the key's place in the order: b is the
  // first key but column 1.
  EXPECT_EQ((*keys)[0].to_string(), "b@1 DESC NULLS FIRST");
  EXPECT_EQ((*keys)[1].to_string(), "a@0 ASC NULLS LAST");
  s.set_order_by(std::vector<ColumnOrder>{ColumnOrder::asc_nulls_last("zz")});
  EXPECT_FALSE(scan_sort_keys(s, *schema).has_value());

  auto input = query::empty_exec(schema);
  // Neither value is set yet, so the skip falls back to 0 and there is no fetch.
  EXPECT_EQ(scan_limit_node(s, input)->display(), "GlobalLimitExec: skip=0, fetch=None");
  // The arguments are the limit, then the offset, so 5 and 2 print in the other order as skip=2,
  // fetch=5.
  ASSERT_TRUE(scanner_limit(s, 5, 2).has_value());
  EXPECT_EQ(scan_limit_node(s, input)->display(), "GlobalLimitExec: skip=2, fetch=5");
}

TEST(ProjectionAddColumn, PathsAddEveryFieldOnTheWay) {
  Fields t{Field::make("b", int32())};
  // Ids count up from 0 with parents before children: z is 0, a is 1 and a.b is 2. The path "a.b"
  // must therefore add 1 and 2 and leave out 0.
  auto schema = *quarn_core::schema_from_arrow(
      *columnar::Schema::make({Field::make("z", int32()), Field::make("a", DataType::struct_(t))}));
  quarn_core::Projection projection;
  projection.base = quarn_core::schema_source(schema);
  auto added = projection_add_column(projection, "a.b");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->field_ids, (std::set<int32_t>{1, 2}));
  // Starts from the previous result, so the ids added before must still be there next to the new
  // flag.
  added = projection_add_column(*added, "_rowaddr");
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(added->with_row_addr);
  EXPECT_FALSE(added->with_row_id);
  EXPECT_EQ(added->field_ids, (std::set<int32_t>{1, 2}));
  // `a` exists but has no child c; a path that matches only partway must fail as a whole.
  auto missing = projection_add_column(projection, "a.c");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(
      missing.error().to_string().starts_with("Invalid user input: Column a.c does not exist, "))
      << missing.error();
}

}  // namespace
}  // namespace quarn
