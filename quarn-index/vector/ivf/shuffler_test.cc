/*
 * Exercises the in-memory partition builders and the disk shuffle, from batches of row ids and
 * vectors to row ids gathered per partition. Most disk tests go through shuffle_ivf_partitions,
 * which takes a stream or ready-made buffers, cuts their batches into chunks, and returns one
 * stream per sorted chunk file. The helpers derive partitions and codes from simple rules, so
 * expected results can be worked out by hand. Merge tests wrap the streams as peekable, open a
 * heap over them and then gather partitions in ascending order. Other tests call single stages
 * directly to pin down their errors and edge cases.
 */
#include "quarn-index/vector/ivf/shuffler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "platform/base/log.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-file/writer.h"
#include "quarn-index/vector/test_batches.h"
#include "quarn-index/vector/transform.h"
#include "quarn-io/object_store.h"

namespace quarn_index {
namespace {

using quarn_core::QuarnErrorKind;
using testing::make_batch;

// Builds a batch whose rows all belong to one partition. Each code is two bytes, the low byte of
// the row id and a constant 9. The ids and codes are derived first because row_ids is moved away
// when the batch is made.
columnar::RecordBatchRef run(std::uint32_t partition, std::vector<std::uint64_t> row_ids) {
  const std::vector<std::uint32_t> ids(row_ids.size(), partition);
  std::vector<std::uint8_t> codes;
  for (const auto id : row_ids) codes.insert(codes.end(), {static_cast<std::uint8_t>(id), 9});
  return make_batch(
      {{"_rowid", columnar::UInt64Array::from(std::move(row_ids))},
       {std::string(kPartIdColumn), columnar::UInt32Array::from(std::span(ids))},
       {"__pq_code",
        fixed_size_list_from_values(columnar::UInt8Array::from(std::move(codes)), 2).value()}});
}

TEST(LegacyShuffler, DefaultsAndTemporaryFolder) {
  auto shuffler = new_ivf_shuffler(4, std::nullopt, std::nullopt);
  ASSERT_TRUE(shuffler.has_value()) << shuffler.error().to_string();
  EXPECT_EQ(shuffler->prefix, "sorted");
  EXPECT_TRUE(shuffler->unsorted_buffers.empty());
  EXPECT_TRUE(shuffler->legacy_layout);
  // Copied out as a value, since the folder object is gone by the time the path is checked again.
  const std::filesystem::path folder = shuffler->temp_folder->path();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  const std::string name = folder.filename().string();
  // Four characters of ".tmp" and six more.
  EXPECT_EQ(name.size(), 10u);
  EXPECT_TRUE(name.starts_with(".tmp")) << name;
  *shuffler = IvfShuffler{};
  // Overwriting the shuffler released its temporary folder, and the directory was deleted with it.
  EXPECT_FALSE(std::filesystem::exists(folder));

  // With an output directory given, no temporary folder is made, so dropping this shuffler has no
  // folder to remove.
  const auto given =
      new_ivf_shuffler(2, objstore::Path::from("tmp/x"), std::string("chunk")).value();
  EXPECT_EQ(given.output_dir.as_str(), "tmp/x");
  EXPECT_EQ(given.prefix, "chunk");
  EXPECT_EQ(given.temp_folder, nullptr);
}

TEST(LegacyShuffler, OneListPerPartitionWithRows) {
  // Expected row counts by partition: two rows for partition 0, three for partition 2, and none
  // for 1 and 3. A zero means that no row may arrive for that partition.
  LegacyChunkState state{{2, 0, 3, 0}, {}};
  ASSERT_TRUE(shuffle_partitions_v1(state, *run(2, {20, 21})).has_value());
  ASSERT_TRUE(shuffle_partitions_v1(state, *run(0, {1, 2})).has_value());
  // Partition 2 is filled by two batches with another partition in between; its rows must still
  // end up in one list, in order of arrival.
  ASSERT_TRUE(shuffle_partitions_v1(state, *run(2, {22})).has_value());
  ASSERT_TRUE(shuffle_partitions_v1(state, *run(3, {}).get()).has_value());  // empty: ignored

  // A non-empty batch for a partition of size zero contradicts the counts, unlike the empty batch
  // for partition 3 above.
  const auto refused = shuffle_partitions_v1(state, *run(1, {5}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "partition size was zero but received data for partition 1");
  // The size table has entries 0 to 3, so partition 4 must be an error and not a read past its
  // end.
  EXPECT_EQ(shuffle_partitions_v1(state, *run(4, {5})).error().kind(), QuarnErrorKind::Index);

  // The refused batches leave the state usable: what was accepted before them is still converted.
  const auto lists = partition_builders_to_lists(state);
  ASSERT_TRUE(lists.has_value()) << lists.error().to_string();
  // Only partitions 0 and 2 have rows. They come out in ascending order although partition 2 was
  // filled first.
  ASSERT_EQ(lists->size(), 2u);
  // Each list array has a single element, and that element is a struct array with all rows of the
  // partition.
  EXPECT_EQ((*lists)[0]->length(), 1);
  EXPECT_EQ((*lists)[0]->value(0)->length(), 2);
  const auto second = columnar::downcast<columnar::StructArray>((*lists)[1]->value(0));
  ASSERT_EQ(second->length(), 3);
  EXPECT_EQ(*second->field(0), *columnar::UInt64Array::from({20, 21, 22}));
  // Conversion empties the builders, so the state holds no rows that could be emitted twice.
  EXPECT_TRUE(state.builders.empty());
}

TEST(LegacyShuffler, RefusesOtherColumns) {
  // The single partition expects one row, so the counts are satisfied and the column types are
  // what gets refused.
  LegacyChunkState state{{1}, {}};
  const auto text = make_batch({{std::string(kPartIdColumn), columnar::UInt32Array::from({0})},
                                {"name", columnar::StringArray::from({"a"})}});
  const auto refused = shuffle_partitions_v1(state, *text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Unexpected column type in shuffled file: Utf8");
  // Fixed size lists as such are accepted, as the UInt8 codes of the previous test show; here the
  // Float32 items are the reason for the refusal.
  const auto floats = make_batch({{std::string(kPartIdColumn), columnar::UInt32Array::from({0})},
                                  {"vec", testing::floats({1, 2}, 2)}});
  EXPECT_EQ(shuffle_partitions_v1(state, *floats).error().text(),
            "Unexpected fixed size list item type in shuffled file: Float32");
  const auto no_ids = make_batch({{"_rowid", columnar::UInt64Array::from({1})}});
  EXPECT_EQ(shuffle_partitions_v1(state, *no_ids).error().text(), "Partition ID column not found");
}

// ---- the disk shuffle ----

constexpr std::uint32_t kParts = 7;

// A stand-in for the legacy PQ chain: partition = row id % `parts`, and the vector replaced
// by a two-byte code (the row id's low byte, the partition).
class RowIdPartitions final : public VectorTransformer {
 public:
  // The count must not be zero, because transform takes row ids modulo it.
  explicit RowIdPartitions(std::uint32_t parts) : parts_(parts) {}
  std::string debug() const override { return "RowIdPartitions"; }
  // Reads only the row ids and builds a new batch, so the vector column is left behind. The input
  // batch is not changed.
  quarn_core::Result<columnar::RecordBatchRef> transform(
      const columnar::RecordBatchRef& batch) const override {
    const auto ids = columnar::downcast<columnar::UInt64Array>(batch->column_by_name("_rowid"));
    std::vector<std::uint64_t> rows(ids->values().begin(), ids->values().end());
    std::vector<std::uint32_t> parts;
    std::vector<std::uint8_t> codes;
    for (const auto id : rows) {
      parts.push_back(static_cast<std::uint32_t>(id % parts_));
      // With 7 partitions, row 9 goes to partition 2 with code {9, 2}. Row 300 goes to partition 6
      // with code {44, 6}, because only the low byte of the id is kept.
      codes.insert(codes.end(),
                   {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id % parts_)});
    }
    return make_batch(
        {{"_rowid", columnar::UInt64Array::from(std::move(rows))},
         {"__pq_code",
          fixed_size_list_from_values(columnar::UInt8Array::from(std::move(codes)), 2).value()},
         {std::string(kPartIdColumn), columnar::UInt32Array::from(std::span(parts))}});
  }

 private:
  std::uint32_t parts_;
};

// The partition count here has to agree with num_partitions in the options, since the ids it
// produces run from 0 to parts - 1.
IvfTransformerRef row_id_transformer(std::uint32_t parts = kParts) {
  auto transformer = std::make_shared<IvfTransformer>();
  transformer->transforms.push_back(std::make_shared<RowIdPartitions>(parts));
  return transformer;
}

// `count` batches of `rows` rows: `_rowid` from 0 up, `vec` two floats per row.
BatchStream vector_batches(std::size_t count, std::size_t rows, int* pulls = nullptr) {
  // The position lives inside the closure, so each stream counts for itself. The pulls counter is
  // only pointed to and must outlive the stream.
  return BatchStream::from_fn(
      [count, rows, pulls, i = std::size_t{0}]() mutable
      -> runtime::StreamItem<columnar::RecordBatchRef, quarn_core::QuarnError> {
        // Counted before the end check, so the pull that finds the end counts too, and zero proves
        // that the stream was never touched.
        if (pulls) ++*pulls;
        // The position stays put at the end, so further pulls also report the end.
        if (i == count) return std::nullopt;
        std::vector<std::uint64_t> ids;
        std::vector<float> values;
        for (std::size_t r = 0; r < rows; ++r) {
          // Ids run on across batches: with 4 rows each, batch 2 holds 8 to 11. No id repeats
          // within a stream, which lets tests look for lost or doubled rows.
          ids.push_back(i * rows + r);
          values.insert(values.end(), {1.0f, float(r)});
        }
        ++i;
        return make_batch({{"_rowid", columnar::UInt64Array::from(std::move(ids))},
                           {"vec", testing::floats(std::move(values), 2)}});
      });
}

// Returns the rest of the first record that starts with the prefix, or an empty string if there is
// none.
std::string logged_after(const base::LogCapture& capture, std::string_view prefix) {
  for (const auto& record : capture.records()) {
    if (record.message.starts_with(prefix)) return record.message.substr(prefix.size());
  }
  return {};
}

// Store paths may come without the leading slash. "tmp/x" becomes "/tmp/x" here; otherwise it
// would be looked up relative to the working directory.
std::filesystem::path local_path(const std::string& store_path) {
  return store_path.starts_with("/") ? std::filesystem::path(store_path)
                                     : std::filesystem::path("/" + store_path);
}

// Every partition gathered in order: partition -> row ids.
std::map<std::uint32_t, std::vector<std::uint64_t>> gather_all(std::vector<BatchStream> streams,
                                                               std::uint32_t parts) {
  // Heap and gather calls must work on the same vector of peekable streams. The streams are owned
  // by this function, so they are gone when it returns.
  std::vector<PeekableBatchStream> peekable;
  for (auto& stream : streams) peekable.emplace_back(std::move(stream));
  auto heap = open_shuffled_partition_merge(peekable);
  EXPECT_TRUE(heap.has_value()) << heap.error().to_string();
  std::map<std::uint32_t, std::vector<std::uint64_t>> out;
  // The order matters: the merge only moves forward, so partitions are asked for in ascending
  // order.
  for (std::uint32_t p = 0; p < parts; ++p) {
    // Fresh arrays for each partition, so the ids read below cannot be left over from an earlier
    // one.
    std::vector<columnar::ArrayRef> row_ids, codes;
    const auto gathered =
        gather_shuffled_partition(*heap, peekable, p, "__pq_code", row_ids, codes);
    EXPECT_TRUE(gathered.has_value()) << gathered.error().to_string();
    // Each array of row ids must have a matching array of codes.
    EXPECT_EQ(row_ids.size(), codes.size());
    for (const auto& array : row_ids) {
      // The map entry is created only when an id is stored, so a partition without rows has no
      // key. Callers rely on this when they count keys or expect an empty map.
      for (const auto id : columnar::as<columnar::UInt64Array>(*array)->values())
        out[p].push_back(id);
    }
  }
  return out;
}

// Reads the stream to its end, so it cannot be merged afterwards. An error item fails the test but
// does not stop the count.
std::int64_t stream_rows(BatchStream& stream) {
  std::int64_t rows = 0;
  while (auto item = stream.next()) {
    EXPECT_TRUE(item->has_value());
    if (item->has_value()) rows += (**item)->num_rows();
  }
  return rows;
}

TEST(IvfShuffle, ChunksOfTenGatheredByPartitionAndFolderDroppedWithStreams) {
  // Has to exist before the shuffle runs, because the folder's location and the progress are read
  // from the log.
  base::LogCapture capture(base::LevelFilter::Info);
  // 25 batches at 10 per chunk make three chunks, starting at batches 0, 10 and 20; the last has
  // only 5.
  ShuffleIvfOptions options{.num_partitions = kParts, .shuffle_partition_batches = 10};
  auto streams =
      shuffle_ivf_partitions(vector_batches(25, 4), "vec", row_id_transformer(), options);
  ASSERT_TRUE(streams.has_value()) << streams.error().to_string();
  ASSERT_EQ(streams->size(), 3u);

  // The shuffle picks its own temporary folder, so the logged path of the unsorted file is how the
  // test finds it.
  const std::string unsorted = logged_after(capture, "Writing unsorted data to disk at ");
  const std::filesystem::path folder = local_path(unsorted).parent_path();
  EXPECT_TRUE(folder.filename().string().starts_with(".tmp"));
  // Each sorted file is named after the first batch of its chunk, not after the chunk's position.
  for (const char* name :
       {"unsorted.quarn", "sorted_0.quarn", "sorted_10.quarn", "sorted_20.quarn"})
    EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  // The total is shown as a question mark during assignment. With 25 batches the count never gets
  // to 1000.
  EXPECT_TRUE(capture.contains("Partition assignment progress 0/?"));
  EXPECT_FALSE(capture.contains("Partition assignment progress 1000/?"));
  // Progress is counted within each chunk: against 10 for the full ones and against 5 for the
  // last.
  EXPECT_TRUE(capture.contains("Shuffle Progress 0/10"));
  EXPECT_TRUE(capture.contains("Shuffle Progress 0/5"));
  EXPECT_TRUE(capture.contains("Writing partition 0/7"));
  for (const auto& record : capture.records()) {
    if (record.message.starts_with("Shuffle Progress") ||
        record.message.starts_with("Writing unsorted")) {
      EXPECT_EQ(record.target, "quarn_index::vector::ivf::shuffler") << record.message;
    }
  }

  auto by_partition = gather_all(std::move(*streams), kParts);
  std::set<std::uint64_t> seen;
  for (const auto& [p, ids] : by_partition) {
    for (const auto id : ids) {
      // The transformer put row id modulo 7 into the partition column, so the id alone tells where
      // a row belongs.
      EXPECT_EQ(id % kParts, p);
      // The insert fails for an id already seen. Together with the total of 100 below, this shows
      // that no row was lost or doubled.
      EXPECT_TRUE(seen.insert(id).second) << "row " << id << " twice";
    }
  }
  EXPECT_EQ(seen.size(), 100u);
  // The folder lives as long as streams that read from it. Those were moved into gather_all and
  // are gone; clearing drops whatever the vector might still hold.
  streams->clear();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(IvfShuffle, ChunkSizesFollowTheirBatches) {
  ShuffleIvfOptions options{.num_partitions = kParts,
                            .shuffle_partition_batches = 10,
                            .shuffle_partition_concurrency = 1};
  auto streams =
      shuffle_ivf_partitions(vector_batches(25, 4), "vec", row_id_transformer(), options);
  ASSERT_TRUE(streams.has_value()) << streams.error().to_string();
  ASSERT_EQ(streams->size(), 3u);
  // Streams follow chunk order: 10 batches of 4 rows give 40, and the last 5 batches give 20.
  EXPECT_EQ(stream_rows((*streams)[0]), 40);
  EXPECT_EQ(stream_rows((*streams)[1]), 40);
  EXPECT_EQ(stream_rows((*streams)[2]), 20);
}

TEST(IvfShuffle, EmptyStreamAndZeroBatchesPerChunkBeforeAnyJob) {
  base::LogCapture capture(base::LevelFilter::Info);
  ShuffleIvfOptions options{.num_partitions = kParts};
  // With a count of zero the very first pull reports the end, so there is nothing to write or to
  // sort.
  auto empty = shuffle_ivf_partitions(vector_batches(0, 4), "vec", row_id_transformer(), options);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), QuarnErrorKind::IO);
  EXPECT_NE(empty.error().to_string().find("empty stream"), std::string::npos);
  EXPECT_FALSE(capture.contains("Sorting unsorted data"));

  int pulls = 0;
  // Chunks of zero batches could never cover the input, so the option is refused.
  options.shuffle_partition_batches = 0;
  auto zero =
      shuffle_ivf_partitions(vector_batches(3, 4, &pulls), "vec", row_id_transformer(), options);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), QuarnErrorKind::InvalidInput);
  // The refusal comes before any input is read, leaving the caller's stream untouched.
  EXPECT_EQ(pulls, 0);
}

TEST(IvfShuffle, AssignmentErrorsBecomeIoErrors) {
  ShuffleIvfOptions options{.num_partitions = kParts};
  auto missing =
      shuffle_ivf_partitions(vector_batches(2, 4), "nope", row_id_transformer(), options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), QuarnErrorKind::IO);
  // The message is searched for and not compared whole, because the IO error wraps the text of the
  // original one.
  EXPECT_NE(
      missing.error().to_string().find("KeepFiniteVectors: column nope not found in RecordBatch"),
      std::string::npos);
}

TEST(IvfShuffle, MapCoveringNoRowLeavesNoChunk) {
  // Every batch loses all its rows: the unsorted file holds empty batches, no chunk has a
  // row, so there is no chunk file and no stream, and the merge finds nothing.
  auto map = std::make_shared<PartitionMap>();
  (*map)[1000] = 1;
  // The stream has row ids 0 to 11, and the map knows only row 1000.
  ShuffleIvfOptions options{
      .num_partitions = kParts, .shuffle_partition_batches = 2, .precomputed_partitions = map};
  // No transforms are needed, since the partition ids come from the map.
  auto transformer = std::make_shared<IvfTransformer>();
  auto streams = shuffle_ivf_partitions(vector_batches(3, 4), "vec", transformer, options);
  ASSERT_TRUE(streams.has_value()) << streams.error().to_string();
  EXPECT_TRUE(streams->empty());
  // Opening a merge over no streams at all succeeds; only a stream that has already ended is
  // refused.
  EXPECT_TRUE(gather_all(std::move(*streams), kParts).empty());
}

// ---- partition ids and usable vectors ----

TEST(IvfShuffle, PrecomputedMapAddsIdsAndDropsRowsItLacks) {
  const auto batch = make_batch({{"_rowid", columnar::UInt64Array::from({10, 11, 12, 13})},
                                 {"vec", testing::floats({1, 2, 3, 4, 5, 6, 7, 8}, 2)}});
  // An empty chain, so partition ids can come only from the map.
  const IvfTransformer none;
  struct Case {
    PartitionMap map;
    std::int64_t rows;
    const char* logged;  // null: nothing logged
  };
  // Row ids 10 to 13 are looked up in each map. The second map lacks 11 and 13, so two rows go and
  // the log reports two nulls; the third matches none and leaves an empty batch, not an error.
  const Case cases[] = {
      {{{10, 0}, {11, 1}, {12, 2}, {13, 3}}, 4, nullptr},
      {{{10, 0}, {12, 2}}, 2, "Filter out rows without valid partition IDs: null_count=2"},
      {{{99, 0}}, 0, "Filter out rows without valid partition IDs: null_count=4"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a message from an earlier case cannot satisfy or spoil this
    // one.
    base::LogCapture capture(base::LevelFilter::Info);
    const auto out = add_partition_id_column(batch, "vec", c.map, none);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ((*out)->num_rows(), c.rows);
    const auto field = (*out)->schema()->field_by_name(kPartIdColumn);
    ASSERT_TRUE(field);
    // The field stays nullable even though the rows with null ids have been filtered out and no
    // null remains.
    EXPECT_TRUE(field->nullable());
    EXPECT_EQ((*out)->column_by_name(kPartIdColumn)->null_count(), 0);
    if (c.logged) {
      EXPECT_TRUE(capture.contains(c.logged));
    } else {
      EXPECT_FALSE(capture.contains("Filter out"));
    }
  }
  // The map is keyed by row id, so a batch without that column cannot be looked up.
  const auto no_rowid = make_batch({{"vec", testing::floats({1, 2}, 2)}});
  EXPECT_EQ(add_partition_id_column(no_rowid, "vec", cases[0].map, none).error().text(),
            "column does not exist");
  // An empty map adds nothing: the transform chain computes the partitions.
  const auto passed = add_partition_id_column(batch, "vec", PartitionMap{}, none);
  ASSERT_TRUE(passed.has_value());
  // The batch references are compared, so the input itself is expected back.
  EXPECT_EQ(*passed, batch);
}

TEST(IvfShuffle, KeepFiniteVectorsDropsUnusableRows) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto ids = columnar::UInt64Array::from({0, 1, 2, 3});
  struct Case {
    const char* what;
    columnar::ArrayRef vectors;
    std::int64_t kept;
  };
  const auto with_null =
      fixed_size_list_from_values(columnar::Float32Array::from({1, 2, 3, 4, 5, 6, 7, 8}), 2)
          .value();
  // Marks the second vector as null while its values stay finite, so only the null can cost the
  // row.
  const bool valid[] = {true, false, true, true};
  const auto nulled = columnar::FixedSizeListArray::make(with_null->values(), 2,
                                                         columnar::Bitmap::from_bools(valid))
                          .value();
  // Each batch has four rows of two elements, and one bad element or a null costs exactly its own
  // row. UInt8 vectors lose all rows without an error, because their elements do not count as
  // usable floats. In the half precision case 0x3C00 is 1.0 and 0x7C00 is infinity, so the first
  // row goes.
  const Case cases[] = {
      {"NaN", testing::floats({1, 2, nan, 4, 5, 6, 7, 8}, 2), 3},
      {"+inf", testing::floats({1, 2, 3, 4, inf, 6, 7, 8}, 2), 3},
      {"-inf", testing::floats({1, 2, 3, 4, 5, 6, 7, -inf}, 2), 3},
      {"null vector", nulled, 3},
      {"UInt8 elements",
       fixed_size_list_from_values(columnar::UInt8Array::from({1, 2, 3, 4, 5, 6, 7, 8}), 2).value(),
       0},
      {"float16 infinity",
       fixed_size_list_from_values(columnar::Float16Array::from({0x3C00, 0x7C00, 0x3C00, 0x3C00,
                                                                 0x3C00, 0x3C00, 0x3C00, 0x3C00}),
                                   2)
           .value(),
       3},
  };
  for (const auto& c : cases) {
    const auto batch = make_batch({{"_rowid", ids}, {"vec", c.vectors}});
    const auto out = keep_finite_vectors(batch, "vec");
    ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error().to_string();
    EXPECT_EQ((*out)->num_rows(), c.kept) << c.what;
  }
  const auto clean =
      make_batch({{"_rowid", ids}, {"vec", testing::floats({1, 2, 3, 4, 5, 6, 7, 8}, 2)}});
  EXPECT_EQ(*keep_finite_vectors(clean, "vec"), clean);  // passes as the same batch

  // Several vectors per row: a row is kept only when every one of its vectors is.
  const auto lists =
      columnar::ListArray::make({0, 2, 3, 4}, testing::floats({1, 2, 3, nan, 5, 6, 7, 8}, 2))
          .value();
  const auto multi =
      make_batch({{"_rowid", columnar::UInt64Array::from({0, 1, 2})}, {"vec", lists}});
  const auto kept = keep_finite_vectors(multi, "vec");
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_EQ(*(*kept)->column(0), *columnar::UInt64Array::from({1, 2}));

  EXPECT_EQ(keep_finite_vectors(clean, "other").error().text(),
            "KeepFiniteVectors: column other not found in RecordBatch");
  // The column exists but has the wrong type, which is an error, unlike a fixed size list with
  // unusable elements.
  const auto wrong = keep_finite_vectors(clean, "_rowid");
  EXPECT_EQ(wrong.error().kind(), QuarnErrorKind::Index);
  EXPECT_EQ(wrong.error().text(),
            "KeepFiniteVectors: column _rowid is not a fixed size list: UInt64");
}

// ---- chunk jobs over precomputed buffers ----

TEST(IvfShuffle, InputPlanAcrossFiles) {
  struct Case {
    std::vector<std::uint64_t> counts;
    // Batch numbers counted across all files in order, with the end excluded.
    std::uint64_t start, end;
    std::vector<ShuffleInputRange> plan;
  };
  // Plan entries hold a file index and a range of batches within that file. For counts 3, 0, 4 the
  // range 2 to 5 takes batch 2 of file 0, skips the empty file 1, and takes batches 0 and 1 of
  // file 2.
  const Case cases[] = {
      {{10, 10, 5}, 0, 10, {{0, 0, 10}}},           {{10, 10, 5}, 5, 15, {{0, 5, 10}, {1, 0, 5}}},
      {{10, 10, 5}, 20, 25, {{2, 0, 5}}},           {{3, 0, 4}, 2, 5, {{0, 2, 3}, {2, 0, 2}}},
      {{25000}, 20480, 25000, {{0, 20480, 25000}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_shuffle_inputs(c.counts, c.start, c.end), c.plan) << c.start << ".." << c.end;
  }
}

// Writes one legacy file of these batches into `folder`.
void write_buffer(const TempFolder& folder, const std::string& name,
                  const std::vector<columnar::RecordBatchRef>& batches) {
  // The first batch supplies the schema, so the list must not be empty and the batches must share
  // their columns.
  auto schema = quarn_core::schema_from_arrow(*batches.front()->schema()).value();
  auto writer = quarn_file::FileWriter::create(*quarn_io::local_store(),
                                               folder.store_path().child(name), std::move(schema))
                    .value();
  for (const auto& batch : batches) {
    const columnar::RecordBatchRef one[] = {batch};
    // A failed assertion leaves only this helper; the calling test runs on.
    ASSERT_TRUE(writer->write(one).has_value());
  }
  ASSERT_TRUE(writer->finish().has_value());
}

// Rows `first`.. of partitions `parts[i]`, codes as `RowIdPartitions` makes them.
columnar::RecordBatchRef shuffled_rows(std::uint64_t first, std::vector<std::uint32_t> parts) {
  std::vector<std::uint64_t> ids;
  std::vector<std::uint8_t> codes;
  // For example, first 3 with partitions {4, 0, 4} gives ids 3, 4, 5 and codes {3, 4}, {4, 0}, {5,
  // 4}. The partitions need not be sorted.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    ids.push_back(first + i);
    codes.insert(codes.end(),
                 {static_cast<std::uint8_t>(first + i), static_cast<std::uint8_t>(parts[i])});
  }
  return make_batch(
      {{"_rowid", columnar::UInt64Array::from(std::move(ids))},
       {"__pq_code",
        fixed_size_list_from_values(columnar::UInt8Array::from(std::move(codes)), 2).value()},
       {std::string(kPartIdColumn), columnar::UInt32Array::from(std::span(parts))}});
}

TEST(IvfShuffle, ChunkSpanningTwoBuffersAndAbsentPartitions) {
  auto folder = TempFolder::create("ivf-shuffle-test").value();
  std::vector<columnar::RecordBatchRef> first, second;
  // Each batch has two rows of partition 4 and one of partition 0; in the second buffer it is one
  // row of partition 2 and two of partition 0. Ids from 100 up mark the second buffer.
  for (std::uint64_t b = 0; b < 6; ++b) first.push_back(shuffled_rows(b * 3, {4, 0, 4}));
  for (std::uint64_t b = 0; b < 6; ++b) second.push_back(shuffled_rows(100 + b * 3, {2, 0, 0}));
  write_buffer(*folder, "a.quarn", first);
  write_buffer(*folder, "b.quarn", second);
  // 12 batches at 4 per chunk make three chunks, and the middle one crosses from one file to the
  // other.
  ShuffleIvfOptions options{.num_partitions = 5,
                            .shuffle_partition_batches = 4,
                            .precomputed_shuffle_buffers = PrecomputedShuffleBuffers{
                                folder->store_path(), {"a.quarn", "b.quarn"}}};
  int pulls = 0;
  auto streams =
      shuffle_ivf_partitions(vector_batches(1, 1, &pulls), "vec", row_id_transformer(), options);
  ASSERT_TRUE(streams.has_value()) << streams.error().to_string();
  // With ready-made buffers the input stream is not read, and no unsorted file is written either.
  EXPECT_EQ(pulls, 0);
  EXPECT_FALSE(std::filesystem::exists(folder->path() / "unsorted.quarn"));
  ASSERT_EQ(streams->size(), 3u);
  // The middle chunk: the tail of a.quarn (batches 4, 5), the head of b.quarn (0, 1); its
  // partitions come in ascending order, 1 and 3 absent.
  std::vector<std::uint32_t> parts;
  std::vector<std::int64_t> rows;
  while (auto item = (*streams)[1].next()) {
    ASSERT_TRUE(item->has_value()) << item->error().to_string();
    const auto ids = columnar::as<columnar::UInt32Array>(*(**item)->column_by_name(kPartIdColumn));
    // Each batch read back from the chunk belongs to one partition, so its first id stands for all
    // its rows.
    parts.push_back(ids->value(0));
    rows.push_back((**item)->num_rows());
  }
  EXPECT_EQ(parts, (std::vector<std::uint32_t>{0, 2, 4}));
  // Two batches of each file: partition 0 gets 2 x 1 + 2 x 2 = 6 rows, partition 2 gets 2 x 1 = 2,
  // and partition 4 gets 2 x 2 = 4.
  EXPECT_EQ(rows, (std::vector<std::int64_t>{6, 2, 4}));
  // This stream has been read to its end, and opening a merge over an ended stream fails, so it is
  // taken out first.
  streams->erase(streams->begin() + 1);
  auto gathered = gather_all(std::move(*streams), 5);
  EXPECT_EQ(gathered.count(1), 0u);
  EXPECT_EQ(gathered.count(3), 0u);
  EXPECT_EQ(gathered[4].size(), 8u);  // a.quarn batches 0..3
  // The folder belongs to the caller here, so the buffers remain after the streams are gone.
  EXPECT_TRUE(std::filesystem::exists(folder->path() / "a.quarn"));
}

TEST(IvfShuffle, TwentyFiveThousandBatchesInChunksOf10240) {
  auto folder = TempFolder::create("ivf-shuffle-test").value();
  std::vector<columnar::RecordBatchRef> batches;
  // One row per batch, so row counts and batch counts are the same number below.
  for (std::uint64_t b = 0; b < 25000; ++b)
    batches.push_back(shuffled_rows(b, {static_cast<std::uint32_t>(b % 3)}));
  write_buffer(*folder, "u.quarn", batches);
  ShuffleIvfOptions options{
      .num_partitions = 3,
      .shuffle_partition_batches = 10240,
      .precomputed_shuffle_buffers = PrecomputedShuffleBuffers{folder->store_path(), {"u.quarn"}}};
  base::LogCapture capture(base::LevelFilter::Info);
  // An empty stream is no error here, because the rows come from the precomputed buffer.
  auto streams = shuffle_ivf_partitions(BatchStream(), "vec", row_id_transformer(3), options);
  ASSERT_TRUE(streams.has_value()) << streams.error().to_string();
  ASSERT_EQ(streams->size(), 3u);
  for (const char* name : {"sorted_0.quarn", "sorted_10240.quarn", "sorted_20480.quarn"})
    EXPECT_TRUE(std::filesystem::exists(folder->path() / name)) << name;
  // The last chunk has 25000 - 20480 = 4520 batches, and its progress is counted against that
  // number, not against 10240.
  EXPECT_TRUE(capture.contains("Shuffle Progress 4500/4520"));
  EXPECT_EQ(stream_rows((*streams)[0]), 10240);
  EXPECT_EQ(stream_rows((*streams)[2]), 4520);
}

TEST(IvfShuffle, BuffersFromOutsideAreCheckedBeforeTheyAreBuffered) {
  auto folder = TempFolder::create("ivf-shuffle-test").value();
  const auto no_ids = make_batch({{"_rowid", columnar::UInt64Array::from({1, 2})}});
  const auto wide_ids =
      make_batch({{"_rowid", columnar::UInt64Array::from({1, 2})},
                  {std::string(kPartIdColumn), columnar::UInt64Array::from({0, 1})}});
  const auto floats =
      make_batch({{"_rowid", columnar::UInt64Array::from({1, 2})},
                  {"vec", testing::floats({1, 2, 3, 4}, 2)},
                  {std::string(kPartIdColumn), columnar::UInt32Array::from({0, 1})}});
  struct Case {
    const char* name;
    columnar::RecordBatchRef batch;
    const char* text;
  };
  // With four partitions the valid ids are 0 to 3, so 4 is the first one refused. The last case
  // has valid partition ids and fails only on its Float32 column.
  const Case cases[] = {
      {"past.quarn", shuffled_rows(0, {1, 4}),
       "Partition ID 4 in past.quarn is out of range for 4 partitions"},
      {"none.quarn", no_ids, "Partition ID column not found in none.quarn"},
      {"wide.quarn", wide_ids, "Partition ID column of wide.quarn is UInt64, not UInt32"},
      {"floats.quarn", floats, "Unexpected fixed size list item type in shuffled file: Float32"},
  };
  for (const auto& c : cases) {
    write_buffer(*folder, c.name, {c.batch});
    IvfShuffler shuffler = new_ivf_shuffler(4, folder->store_path(), std::nullopt).value();
    shuffler.unsorted_buffers = {c.name};
    // One entry for each name in unsorted_buffers: a single file with a single batch.
    const std::uint64_t counts[] = {1};
    const auto out = write_sorted_shuffle_chunks(shuffler, counts, 0, 10, 1);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().kind(), QuarnErrorKind::Index) << c.name;
    EXPECT_EQ(out.error().text(), c.text);
  }
}

// ---- the merge ----

BatchStream partition_batches(std::vector<std::pair<std::uint32_t, std::uint64_t>> rows,
                              int* pulls) {
  // Makes one batch with a single row for each pair of partition and row id, kept in the given
  // order even if it is not sorted.
  std::vector<columnar::RecordBatchRef> batches;
  for (const auto& [part, id] : rows) batches.push_back(shuffled_rows(id, {part}));
  return BatchStream::from_fn(
      [batches, pulls, i = std::size_t{0}]() mutable
      -> runtime::StreamItem<columnar::RecordBatchRef, quarn_core::QuarnError> {
        // As in vector_batches, the pull that finds the end is counted as well, and the counter
        // must outlive the stream.
        ++*pulls;
        if (i == batches.size()) return std::nullopt;
        return batches[i++];
      });
}

TEST(IvfShuffle, MergeTakesTheLargerStreamFirstAndReadsInOrder) {
  int pulls[3] = {0, 0, 0};
  std::vector<PeekableBatchStream> streams;
  streams.emplace_back(partition_batches({{3, 30}, {4, 40}}, &pulls[0]));
  streams.emplace_back(partition_batches({{3, 31}}, &pulls[1]));
  streams.emplace_back(partition_batches({{5, 50}}, &pulls[2]));
  // Opening needs the first batch of every stream to learn which partition it starts with.
  auto heap = open_shuffled_partition_merge(streams);
  ASSERT_TRUE(heap.has_value());
  std::vector<columnar::ArrayRef> row_ids, codes;
  for (std::uint32_t p = 0; p < 3; ++p) {
    // No stream has partitions 0 to 2. That is a success which adds nothing, not an error.
    ASSERT_TRUE(gather_shuffled_partition(*heap, streams, p, std::nullopt, row_ids, codes));
  }
  EXPECT_TRUE(row_ids.empty());
  ASSERT_TRUE(gather_shuffled_partition(*heap, streams, 3, std::nullopt, row_ids, codes));
  ASSERT_EQ(row_ids.size(), 2u);
  // Streams 0 and 1 both start with partition 3. The tie goes to the higher stream index, so row
  // 31 comes before row 30.
  EXPECT_EQ(*row_ids[0], *columnar::UInt64Array::from({31}));
  EXPECT_EQ(*row_ids[1], *columnar::UInt64Array::from({30}));
  // Without a code column name only the row ids are gathered.
  EXPECT_TRUE(codes.empty());
  EXPECT_EQ(pulls[2], 1);  // only its first batch was looked at
  // Partition 4 has to be taken before 5 is asked for, or its batch would be left behind the
  // merge.
  ASSERT_TRUE(gather_shuffled_partition(*heap, streams, 4, std::nullopt, row_ids, codes));
  // The batches call their codes "__pq_code", so the lookup of another name fails once partition 5
  // has a batch to read.
  const auto missing = gather_shuffled_partition(*heap, streams, 5, "codes", row_ids, codes);
  EXPECT_EQ(missing.error().text(), "code column codes not found");

  std::vector<PeekableBatchStream> empty;
  // A default stream ends at once and has no first batch to place in the heap, so opening the
  // merge reports an error.
  empty.emplace_back(BatchStream());
  EXPECT_EQ(open_shuffled_partition_merge(empty).error().to_string().find(
                "failed to read batch: end of stream") != std::string::npos,
            true);
}

TEST(IvfShuffle, MergeRefusesStreamsOutOfPartitionOrder) {
  int pulls = 0;
  std::vector<PeekableBatchStream> streams;
  // The stream goes back from partition 2 to 1, which a sorted chunk never does.
  streams.emplace_back(partition_batches({{2, 1}, {1, 2}}, &pulls));
  auto heap = open_shuffled_partition_merge(streams).value();
  std::vector<columnar::ArrayRef> row_ids, codes;
  // These calls succeed: 0 and 1 find nothing because the stream starts at 2, and 2 takes the
  // first batch. Only then does the batch of partition 1 come to the front.
  for (std::uint32_t p = 0; p < 3; ++p) {
    ASSERT_TRUE(gather_shuffled_partition(heap, streams, p, std::nullopt, row_ids, codes));
  }
  // The waiting batch belongs to partition 1, below the 3 asked for. Its turn has passed, so the
  // merge reports an error and does not silently lose the row.
  const auto late = gather_shuffled_partition(heap, streams, 3, std::nullopt, row_ids, codes);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), QuarnErrorKind::Index);
}

}  // namespace
}  // namespace quarn_index
