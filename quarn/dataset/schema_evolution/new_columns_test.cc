/*
 * Runs both writers of new column values, directly and through add_columns, on a table of 7 rows
 * in two fragments of 4 and 3, or on one without fragments. Stream tests build their input with
 * values_in and stream_of, where the value 100 + row shows whether each row landed in its place.
 * Mapper tests count calls or record what the mapper saw, and MemoryCheckpoint keeps finished work
 * between runs. A direct call commits nothing, so a test can repeat it on the same table; a
 * refused add_columns must leave version 1.
 */
#include "quarn/dataset/schema_evolution/new_columns.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>

#include "quarn/dataset/schema_evolution/add_columns.h"
#include "quarn/dataset/schema_evolution/schema_evolution_testing.h"

namespace quarn {
namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;
using quarn_table::Fragment;
using testing::expect_error;
using testing::int_batch;
using testing::int_column;

using SqlItem = std::expected<RecordBatchRef, query::QueryError>;

quarn_sql::SqlSchemaStream stream_of(std::vector<SqlItem> items) {
  return {int_batch("n", {})->schema(), quarn_sql::SqlBatchStream::from_items(std::move(items))};
}

// n = 100 + row over the 7 rows, cut into batches of these sizes.
std::vector<SqlItem> values_in(std::vector<int32_t> sizes) {
  std::vector<SqlItem> items;
  // next runs on across batches, so sizes {2, 5} give 100, 101 and then 102 to 106. A size of 0
  // still adds an item, a batch with no rows.
  int32_t next = 100;
  for (int32_t size : sizes) {
    std::vector<int32_t> values;
    for (int32_t i = 0; i < size; ++i) values.push_back(next++);
    items.push_back(int_batch("n", std::move(values)));
  }
  return items;
}

// Batches and fragments kept in memory, counting what is asked of it.
class MemoryCheckpoint final : public MapperCheckpoint {
 public:
  Result<std::optional<RecordBatchRef>> cached_batch(const BatchKey& key) override {
    // The map key is a pair because BatchKey has equality but no ordering. Returning nullopt makes
    // the writer call the mapper for this batch.
    auto found = batches.find({key.fragment_id, key.batch_index});
    if (found == batches.end()) return std::nullopt;
    return found->second;
  }
  Result<void> store_batch(const BatchKey& key, RecordBatchRef batch) override {
    batches[{key.fragment_id, key.batch_index}] = std::move(batch);
    return {};
  }
  Result<std::optional<Fragment>> cached_fragment(uint32_t fragment_id) override {
    auto found = fragments.find(fragment_id);
    if (found == fragments.end()) return std::nullopt;
    return found->second;
  }
  Result<void> store_fragment(const Fragment& fragment) override {
    fragments[uint32_t(fragment.id)] = fragment;
    return {};
  }
  std::map<std::pair<uint32_t, uint64_t>, RecordBatchRef> batches;
  std::map<uint32_t, Fragment> fragments;
};

class NewColumnsTest : public testing::SchemaTable {};

TEST_F(NewColumnsTest, ATableWithoutFragments) {
  testing::FragmentFixture fixture;
  Dataset empty = fixture.committed({});
  auto written = write_new_columns(
      dataset_fragments(empty), std::nullopt,
      [](const RecordBatchRef& b) -> Result<RecordBatchRef> { return b; }, nullptr, std::nullopt,
      std::nullopt);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_TRUE(written->empty());

  // With no fragments nothing is taken from the stream, so the check at the end decides alone: an
  // empty stream passes, and one more item is refused even if it has no rows.
  EXPECT_TRUE(check_stream_row_count({}, stream_of({})).has_value());
  for (std::vector<SqlItem> extra : {values_in({1}), values_in({0})}) {
    auto refused = check_stream_row_count({}, stream_of(std::move(extra)));
    ASSERT_FALSE(refused.has_value());
    expect_error(refused.error(), QuarnErrorKind::InvalidInput,
                 "Stream produced more values than expected for dataset");
  }
}

// Whatever the stream's batching, the rows land in table order; legacy files make the
// updater hand out batches of 2, 2 | 2, 1, which no cut below follows.
TEST_F(NewColumnsTest, StreamBatchingDoesNotMatter) {
  // Each list adds up to 7. The updater's takes are 2, 2, 2, 1: for {3, 0, 4} the first is a slice
  // that leaves 1 row, the second joins that row, the empty batch and 1 row of the last, the third
  // is a slice of 2 and the fourth is the remaining row.
  for (std::vector<int32_t> sizes : std::vector<std::vector<int32_t>>{
           {7}, {1, 1, 1, 1, 1, 1, 1}, {2, 2, 2, 1}, {3, 0, 4}, {5, 2}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(sizes, ",")));
    Dataset dataset = table(/*legacy=*/true);
    // This direct call writes files but commits no version, so add_columns below can still add n
    // to the same dataset. Reading a stream uses it up, hence a new one for each call.
    auto fragments =
        check_stream_row_count(dataset_fragments(dataset), stream_of(values_in(sizes)));
    ASSERT_TRUE(fragments.has_value()) << fragments.error();
    ASSERT_EQ(fragments->size(), 2u);
    for (const Fragment& fragment : *fragments) EXPECT_EQ(fragment.files.size(), 2u);

    ASSERT_TRUE(add_columns(dataset, BatchStream{stream_of(values_in(sizes))}).has_value());
    RecordBatchRef batch = read(dataset, {"a", "n"});
    EXPECT_EQ(int_column(*batch, "a"), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(int_column(*batch, "n"), (std::vector<int32_t>{100, 101, 102, 103, 104, 105, 106}));
  }
}

TEST_F(NewColumnsTest, StreamsOfTheWrongLength) {
  auto error_item = [] {
    return SqlItem(std::unexpected(query::QueryError::execution("late failure")));
  };
  struct Case {
    std::string name;
    std::vector<SqlItem> items;
    std::string message;
  };
  std::vector<Case> cases;
  // The takes add up to 7 rows. Of 8, one row is left over when the last fragment is done; of 6,
  // the last take meets the end of the stream one row short.
  cases.push_back({"one row too many", values_in({8}),
                   "Stream produced more values than expected for dataset"});
  cases.push_back({"one row too few", values_in({6}),
                   "Stream ended before producing values for all rows in dataset"});
  auto trailing_empty = values_in({7, 0});
  cases.push_back({"trailing empty batch", std::move(trailing_empty),
                   "Stream produced more values than expected for dataset"});
  // All 7 rows are supplied before the error, so it is met only by the check for further items,
  // which reports a surplus and not the failure itself.
  auto trailing_error = values_in({7});
  trailing_error.push_back(error_item());
  cases.push_back({"trailing error", std::move(trailing_error),
                   "Stream produced more values than expected for dataset"});
  // Fragment 0 has 4 rows, so with 3 supplied the next pull is still part of a take, and the
  // stream's own error comes back converted.
  auto early_error = values_in({3});
  early_error.push_back(error_item());
  cases.push_back({"error before the end", std::move(early_error), "late failure"});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dataset dataset = table(/*legacy=*/false);
    auto refused = add_columns(dataset, BatchStream{stream_of(std::move(c.items))});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find(c.message), std::string::npos) << refused.error();
    EXPECT_EQ(dataset.version(), 1u);
  }
}

// A reader is a stream too.
TEST_F(NewColumnsTest, AReaderGivesItsRows) {
  class VectorReader final : public quarn_sql::SyncBatchReader {
   public:
    explicit VectorReader(std::vector<RecordBatchRef> batches) : batches_(std::move(batches)) {}
    columnar::SchemaRef schema() const override { return int_batch("n", {})->schema(); }
    Result<RecordBatchRef> next() override {
      // A null batch in a successful result marks the end of the reader; it is not an error.
      if (next_ == batches_.size()) return RecordBatchRef();
      return batches_[next_++];
    }

   private:
    std::vector<RecordBatchRef> batches_;
    size_t next_ = 0;
  };
  Dataset dataset = table(/*legacy=*/false);
  std::vector<RecordBatchRef> batches;
  for (SqlItem& item : values_in({2, 5})) batches.push_back(*item);
  ASSERT_TRUE(add_columns(dataset, BatchReader{std::make_unique<VectorReader>(std::move(batches))})
                  .has_value());
  EXPECT_EQ(int_column(*read(dataset, {"n"}), "n"),
            (std::vector<int32_t>{100, 101, 102, 103, 104, 105, 106}));
}

// `_rowid` and `_rowaddr` reach the mapper; without stable row ids both are the address.
TEST_F(NewColumnsTest, RowIdsAndAddressesAsReadColumns) {
  Dataset dataset = table(/*legacy=*/false);
  for (std::string column : {"_rowid", "_rowaddr"}) {
    SCOPED_TRACE(column);
    std::vector<std::optional<uint64_t>> seen;
    BatchMapper mapper = [&](const RecordBatchRef& batch) -> Result<RecordBatchRef> {
      auto more = testing::u64_column(*batch, column);
      seen.insert(seen.end(), more.begin(), more.end());
      return int_batch("n", std::vector<int32_t>(size_t(batch->num_rows()), 1));
    };
    auto written = write_new_columns(dataset_fragments(dataset), std::vector<std::string>{column},
                                     mapper, nullptr, std::nullopt, std::nullopt);
    ASSERT_TRUE(written.has_value()) << written.error();
    // A row address has the fragment id in the upper 32 bits and the row offset in the lower, so
    // the first row of fragment 1 is 1 << 32, which is 4294967296.
    const uint64_t second = uint64_t(1) << 32;
    EXPECT_EQ(seen,
              (std::vector<std::optional<uint64_t>>{0, 1, 2, 3, second, second + 1, second + 2}));
  }
}

// A fragment the checkpoint holds is taken as it is: its files are never opened (here they
// could not be), and a second run with the stored batches calls no mapper.
TEST_F(NewColumnsTest, CheckpointedFragmentsAndBatches) {
  Dataset dataset = table(/*legacy=*/true);
  auto checkpoint = std::make_shared<MemoryCheckpoint>();
  int calls = 0;
  BatchMapper doubled = [&](const RecordBatchRef& batch) -> Result<RecordBatchRef> {
    ++calls;
    std::vector<int32_t> values = int_column(*batch, "a");
    for (int32_t& v : values) v *= 2;
    return int_batch("twice", std::move(values));
  };
  auto first = write_new_columns(dataset_fragments(dataset), std::vector<std::string>{"a"}, doubled,
                                 checkpoint, std::nullopt, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Legacy batches of 2, 2 and 2, 1 make four mapper calls and four keys: (0, 0), (0, 1), (1, 0)
  // and (1, 1).
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(checkpoint->batches.size(), 4u);
  ASSERT_EQ(checkpoint->fragments.size(), 2u);

  // Batches only: the mapper is not called again, the files are written again.
  checkpoint->fragments.clear();
  calls = 0;
  auto second = write_new_columns(dataset_fragments(dataset), std::vector<std::string>{"a"},
                                  doubled, checkpoint, std::nullopt, std::nullopt);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(calls, 0);

  // Fragment 0 stored, its data file gone from the table's record.
  Fragment stored = (*second)[0];
  checkpoint->fragments = {{0, stored}};
  checkpoint->batches.clear();
  // The manifest and its fragment list sit behind shared pointers, so copies are changed and then
  // put in place. stored was copied earlier and keeps the real path.
  auto broken = std::make_shared<quarn_table::Manifest>(*dataset.manifest);
  auto list = *broken->fragments;
  list[0].files[0].path = "missing.quarn";
  broken->fragments = std::make_shared<const std::vector<Fragment>>(list);
  dataset.manifest = broken;
  calls = 0;
  ASSERT_TRUE(add_columns(dataset,
                          BatchFunction{doubled, int_batch("twice", {})->schema(), checkpoint},
                          std::vector<std::string>{"a"})
                  .has_value());
  // Only fragment 1 is computed, from its batches of 2 and 1 rows.
  EXPECT_EQ(calls, 2);
  // The committed record is the stored one, with the real path of its first file, and not the
  // manifest's entry with the missing path.
  EXPECT_EQ((*dataset.manifest->fragments)[0], stored);
  auto after = dataset_fragments(dataset);
  auto reader = after[1].open(*quarn_core::project_schema_columns(
                                  dataset.manifest->schema, std::vector<std::string>{"twice"}),
                              FragmentReadConfig{});
  ASSERT_TRUE(reader.has_value()) << reader.error();
  auto batch = reader->read_range_as_batch(0, 3);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  // Fragment 1 holds a = 4, 5, 6, which doubled gives 8, 10, 12.
  EXPECT_EQ(int_column(**batch, "twice"), (std::vector<int32_t>{8, 10, 12}));
}

// A batch function whose batches are not its declared schema would write values under ids
// the committed schema gives to another column.
TEST_F(NewColumnsTest, ABatchFunctionMustReturnItsSchema) {
  Dataset dataset = table(/*legacy=*/false);
  // The row count is right and only the column name differs from the declared n, so the refusal
  // comes from the schema comparison.
  BatchMapper renamed = [](const RecordBatchRef& batch) -> Result<RecordBatchRef> {
    return int_batch("other", std::vector<int32_t>(size_t(batch->num_rows()), 0));
  };
  auto refused = add_columns(dataset, BatchFunction{renamed, int_batch("n", {})->schema(), nullptr},
                             std::vector<std::string>{"a"});
  ASSERT_FALSE(refused.has_value());
  expect_error(refused.error(), QuarnErrorKind::InvalidInput, "instead of its output schema");
  EXPECT_EQ(dataset.version(), 1u);
}

}  // namespace
}  // namespace quarn
