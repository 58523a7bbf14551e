#include "quarn/index/string_sort.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/query/operators.h"
#include "platform/query/physical_expr.h"
#include "platform/query/task_context.h"
#include "quarn-sql/exec.h"

namespace quarn {
namespace {

using columnar::RecordBatchRef;

struct Case {
  const char* name;
  // Input batches of optional values; row ids are the input positions.
  std::vector<std::vector<std::optional<std::string>>> batches;
  bool large = false;
  size_t batch_rows = 3;
};

columnar::SchemaRef schema_of(bool large) {
  return columnar::Schema::make(
      {columnar::Field::make("v",
                             large ? columnar::DataType::large_utf8() : columnar::DataType::utf8()),
       columnar::Field::make("_rowid", columnar::DataType::uint64(), false)});
}

std::vector<RecordBatchRef> input_of(const Case& c) {
  std::vector<RecordBatchRef> batches;
  uint64_t id = 0;
  for (const auto& values : c.batches) {
    std::vector<std::optional<std::string_view>> views;
    std::vector<uint64_t> ids;
    for (const auto& value : values) {
      views.emplace_back(value ? std::optional<std::string_view>(*value) : std::nullopt);
      ids.push_back(id++);
    }
    const std::span<const std::optional<std::string_view>> span(views);
    columnar::ArrayRef array = c.large ? columnar::ArrayRef(columnar::LargeStringArray::from(span))
                                       : columnar::ArrayRef(columnar::StringArray::from(span));
    batches.push_back(*columnar::RecordBatch::make(
        schema_of(c.large), {array, columnar::UInt64Array::from(std::move(ids))}));
  }
  return batches;
}

// The query engine's sort of the same rows, ascending with nulls first, cut into batches of
// `batch_rows`.
std::vector<RecordBatchRef> engine_sorted(const Case& c) {
  const columnar::SchemaRef schema = schema_of(c.large);
  auto input =
      quarn_sql::one_shot_exec_new({schema, quarn_sql::SqlBatchStream::from_values(input_of(c))});
  std::vector<query::PhysicalSortExpr> keys{
      query::PhysicalSortExpr{*query::column("v", *schema), false, true}};
  auto plan = *query::sort_exec(std::move(keys), input);
  auto context = std::make_shared<query::TaskContext>(
      query::SessionConfig{}.with_batch_size(int64_t(c.batch_rows)),
      query::RuntimeEnv::make_default());
  auto stream = *plan->execute(0, std::move(context));
  return *std::move(stream).collect();
}

// 70,000 rows in three batches: short texts with many repeats, long ones that differ
// only past their eighth byte, and a null now and then.
std::vector<std::vector<std::optional<std::string>>> many_rows() {
  std::mt19937_64 random(7);
  std::vector<std::vector<std::optional<std::string>>> batches(3);
  for (int i = 0; i < 70'000; ++i) {
    std::optional<std::string> value;
    switch (random() % 5) {
      case 0:
        break;
      case 1:
        value = std::string(1 + random() % 2, char('a' + random() % 3));
        break;
      default:
        value = fmt::format("{:02x}-common-{}", random() % 256, random() % 1000);
    }
    batches[size_t(i) % 3].push_back(std::move(value));
  }
  return batches;
}

std::vector<Case> cases() {
  using V = std::vector<std::optional<std::string>>;
  const std::string zero("ab\0", 3);
  return {
      {"NoRows", {V{}}},
      {"TiesKeepInputOrder", {V{"b", "a", "b", "a"}, V{"b", "a"}}},
      {"NullsFirstInInputOrder", {V{"x", std::nullopt, "a", std::nullopt}, V{std::nullopt, ""}}},
      {"PrefixesAndZeroBytes", {V{"abcdefghij", "ab", zero, "abcdefgh", "", "abcdefghi"}}},
      {"LongCommonPrefixes",
       {V{"same-long-prefix-2", "same-long-prefix-10", "same-long-prefix-1"},
        V{"same-long-prefix-1", "same-long-prefix-", "same-long-prefix-20"}}},
      {"HighBytes", {V{"\xc3\xa9", "z", "\xe2\x82\xac", "\xc3\xa0", "a"}}},
      {"Large", {V{"m", std::nullopt, "c", "m"}, V{"a"}}, true},
      {"OneBatchOfAll", {V{"d", "c", "b", "a"}}, false, 8192},
      // Enough rows for the buckets to be sorted on the pool when it has threads.
      {"ManyRows", many_rows(), false, 8192},
  };
}

// The same rows, values and row ids as the engine's sort, in batches of the same sizes whose
// buffers are as large as the engine's: the index file's writer cuts its pages by the buffer
// sizes it is given.
TEST(StringSortTest, AsTheEngineSorts) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto stream = sorted_string_rows(input_of(c), schema_of(c.large), c.batch_rows);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    auto ours = std::move(*stream).collect();
    ASSERT_TRUE(ours.has_value()) << ours.error();
    const std::vector<RecordBatchRef> expected = engine_sorted(c);
    ASSERT_EQ(ours->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const RecordBatchRef& got = (*ours)[i];
      EXPECT_EQ(*got, *expected[i]) << got->to_string() << "\n" << expected[i]->to_string();
      for (int column = 0; column < 2; ++column) {
        EXPECT_EQ(got->column(column)->null_count(), expected[i]->column(column)->null_count());
        EXPECT_EQ(got->column(column)->data().nulls.has_value(),
                  expected[i]->column(column)->data().nulls.has_value());
        EXPECT_EQ(got->column(column)->array_memory_size(),
                  expected[i]->column(column)->array_memory_size());
      }
    }
  }
}

TEST(StringSortTest, RefusesOtherColumns) {
  auto schema = columnar::Schema::make(
      {columnar::Field::make("v", columnar::DataType::int32()),
       columnar::Field::make("_rowid", columnar::DataType::uint64(), false)});
  auto batch = *columnar::RecordBatch::make(
      schema, {columnar::Int32Array::from({1}), columnar::UInt64Array::from({0})});
  auto stream = sorted_string_rows({batch}, schema_of(false), 4);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind(), quarn_core::QuarnErrorKind::Internal);
}

}  // namespace
}  // namespace quarn
