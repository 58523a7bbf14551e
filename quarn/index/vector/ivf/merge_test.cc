/*
 * Merges real part files and reads back what comes out. A table of seeded random vectors is
 * written, an index over it is built up to its part files, and the resulting builder goes to the
 * merge, in some tests after its fields or one part file have been altered. Results are checked by
 * opening the two finished files directly or by searching the index. The tests' indexes share one
 * fixed id, so the reading helpers need only the dataset to find the files. A successful merge
 * empties the builder's size list, so a test that needs a second successful merge builds again.
 */
#include "quarn/index/vector/ivf/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/base/log.h"
#include "platform/base/random.h"
#include "quarn-io/object_store.h"
#include "quarn/builder.h"
#include "quarn/dataset/write/insert.h"
#include "quarn-index/vector/index_files.h"
#include "quarn/index/index_testing.h"
#include "quarn/index/vector/ivf/v2.h"

namespace quarn {
namespace {

using quarn_linalg::DistanceType;
using ::testing::HasSubstr;

class IvfMergeTest : public testing::IndexTable {
 protected:
  static constexpr int32_t kDim = 8;

  // `rows` random vectors as a new table, written in the newer file format when `newer`.
  DatasetPtr table(std::size_t rows, bool newer = false) {
    // The fixed seed gives every run the same vectors, and so the same training input.
    base::Random random(7);
    std::vector<float> values(rows * kDim);
    // Stretches and shifts each draw to centre it on zero: 0.25 becomes -0.5 and 0.75 becomes 0.5.
    for (float& v : values) v = float(random.next_double() * 2 - 1);
    // Copied before `values` is moved into the array below, so that a test can query with a row's
    // own vector: row r starts at r * kDim.
    values_ = values;
    auto list =
        *columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::move(values)), kDim);
    auto schema = columnar::Schema::make({columnar::Field::make("vec", list->type())});
    auto batch = *columnar::RecordBatch::make(schema, {list}, int64_t(rows));
    if (!newer) return write(schema, {batch});
    quarn_core::Schema stored = *quarn_core::schema_from_arrow(*schema);
    // The insert takes the stored form of the schema, so the ids are assigned here, before the
    // builder sees it.
    quarn_core::schema_assign_field_ids(stored);
    WriteSettings settings = write_settings_default();
    // Sets the table's format apart from the 2.0 that the merge writes, so a test can tell that
    // the index files don't follow the table.
    settings.file_version = quarn_encoding::QuarnFileVersion::V2_1;
    InsertBuilder builder{dir_.string(), &settings};
    auto written = insert_builder_execute(
        builder, stored, {schema, quarn_sql::BatchStream::from_values({batch})});
    EXPECT_TRUE(written.has_value()) << written.error();
    auto opened = DatasetBuilder::from_uri(dir_.string()).load();
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return std::make_shared<const Dataset>(std::move(*opened));
  }

  // Stages 1 to 4 of an IVF_PQ index in 4 partitions of the table.
  IvfIndexBuilder built(DatasetPtr dataset) {
    quarn_index::IvfBuildParams ivf;
    ivf.num_partitions = 4;
    ivf.max_iters = 10;
    quarn_index::PQBuildParams pq;
    // Two sub-vectors over 8 dimensions cover 4 values each.
    pq.num_sub_vectors = 2;
    // 8 bits allow 2^8 = 256 codes per sub-vector, which is as many as the tests' tables have
    // rows.
    pq.num_bits = 8;
    pq.max_iters = 5;
    pq.kmeans_redos = 1;
    pq.sample_rate = 256;
    auto builder = build_ivf_index_partitions(
        IvfPair::FlatPq, dataset, "vec", quarn_index::vector_index_folder(dataset->base, kUuid),
        DistanceType::L2, ivf, QuantizerBuildParams(pq), SubIndexBuildParams());
    EXPECT_TRUE(builder.has_value()) << builder.error();
    return std::move(*builder);
  }

  // Takes a new scheduler and a new metadata cache on each call, so a file written again under the
  // same name is not answered from an earlier open.
  IvfFileReaderPtr open_file(const DatasetPtr& dataset, std::string_view name) {
    auto scheduler = *new_scan_scheduler(dataset->object_store);
    auto reader = open_index_file(
        scheduler, quarn_index::vector_index_folder(dataset->base, kUuid).child(name),
        quarn_core::FileMetadataCache{});
    EXPECT_TRUE(reader.has_value()) << reader.error();
    return *reader;
  }

  // The marker for a missing key keeps it distinct from a key that is present with empty text.
  static std::string key(const IvfFileReaderPtr& reader, const std::string& name) {
    const auto& metadata = reader->metadata().file_schema->metadata;
    auto it = metadata.find(name);
    return it == metadata.end() ? "<absent>" : it->second;
  }

  static constexpr std::string_view kUuid = "5c7e1a2e-0000-4000-8000-000000000001";
  std::vector<float> values_;
};

// The two fields are cleared together and put back one at a time, so each call gets exactly one
// check further than the call before it.
TEST_F(IvfMergeTest, ChecksComeInOrderAndCreateNothing) {
  DatasetPtr dataset = table(256);
  IvfIndexBuilder builder = built(dataset);
  const std::optional<quarn_index::IvfModel> ivf = builder.ivf;
  const std::optional<quarn_index::QuantizerKind> quantizer = builder.quantizer;
  builder.ivf.reset();
  builder.quantizer.reset();
  auto refused = ivf_index_merge_partitions(builder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), HasSubstr("IVF not set before merge partitions"));
  builder.ivf = ivf;
  refused = ivf_index_merge_partitions(builder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), HasSubstr("quantizer not set before merge partitions"));
  EXPECT_EQ(builder.partition_sizes.size(), 4u);  // nothing taken yet
  builder.quantizer = quantizer;
  // With model and quantizer both back in place, the empty size list is the only thing left to
  // refuse.
  builder.partition_sizes.clear();
  refused = ivf_index_merge_partitions(builder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
  EXPECT_THAT(refused.error().to_string(), HasSubstr("no partition to merge"));
  // Looked at once, after the last refusal, so it covers all three calls.
  EXPECT_TRUE(index_files().empty());
}

// The stored rows of the partitions one after the other, the flat sub-index's empty parts,
// the keys of both files, format 2.0 on a table of the newer format, the log, and a second
// merge refused.
TEST_F(IvfMergeTest, PartitionsJoinInOrder) {
  DatasetPtr dataset = table(256, /*newer=*/true);
  ASSERT_EQ(dataset->manifest->data_storage_format.version, "2.1");
  IvfIndexBuilder builder = built(dataset);
  // Copied because the merge takes the list out of the builder, and the offsets below are checked
  // against it.
  const std::vector<PartitionSize> sizes = builder.partition_sizes;
  ASSERT_EQ(sizes.size(), 4u);
  base::LogCapture logs(base::LevelFilter::Info);
  ASSERT_TRUE(ivf_index_merge_partitions(builder).has_value());
  EXPECT_TRUE(builder.partition_sizes.empty());
  // Partitions are counted from 0 in the log, so 3/4 is the last of four.
  EXPECT_TRUE(logs.contains("merging partition 3/4"));
  EXPECT_TRUE(logs.contains("merged partition 3/4"));

  IvfFileReaderPtr aux = open_file(dataset, "auxiliary.idx");
  IvfFileReaderPtr index = open_file(dataset, "index.idx");
  EXPECT_EQ(aux->num_rows(), 256u);
  // A flat sub-index stores no rows of its own, so this file carries only its model and keys.
  EXPECT_EQ(index->num_rows(), 0u);
  EXPECT_EQ(aux->version(), quarn_encoding::QuarnFileVersion::V2_0);
  EXPECT_EQ(index->version(), quarn_encoding::QuarnFileVersion::V2_0);
  EXPECT_EQ(key(aux, "quarn:ivf"), "1");
  EXPECT_EQ(key(index, "quarn:ivf"), "1");
  EXPECT_EQ(key(aux, "distance_type"), "l2");
  // One entry per partition, kept even though each is empty, so the position in the list still
  // names the partition.
  EXPECT_EQ(key(index, "quarn:flat"), R"(["","","",""])");
  EXPECT_EQ(key(index, "quarn:index"), R"({"type":"IVF_PQ","distance_type":"l2"})");
  const auto storage_metadata = nlohmann::json::parse(key(aux, "storage_metadata"));
  ASSERT_EQ(storage_metadata.size(), 1u);
  // The list's one element is itself JSON held as text, hence the second parse.
  const auto pq = nlohmann::json::parse(storage_metadata[0].get<std::string>());
  EXPECT_EQ(pq["codebook_position"], 0);
  EXPECT_EQ(pq["transposed"], true);

  auto storage = ivf_storage_open(aux);
  ASSERT_TRUE(storage.has_value()) << storage.error();
  uint64_t offset = 0;
  for (std::size_t p = 0; p < 4; ++p) {
    // Each partition starts where the one before it ended: lengths 60, 70 and 50 would give
    // offsets 0, 60, 130 and 180.
    EXPECT_EQ(storage->ivf.offsets[p], offset);
    EXPECT_EQ(storage->ivf.lengths[p], sizes[p].first);
    offset += sizes[p].first;
  }

  auto again = ivf_index_merge_partitions(builder);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().to_string(), HasSubstr("no partition to merge"));
}

// Partitions without stored rows are skipped in the storage model; with none at all the
// index still opens and answers nothing.
TEST_F(IvfMergeTest, PartitionsWithoutRows) {
  DatasetPtr dataset = table(256);
  {
    IvfIndexBuilder builder = built(dataset);
    const std::vector<PartitionSize> sizes = builder.partition_sizes;
    // Only the recorded counts are zeroed; the part files of partitions 0 and 1 stay on disk, so
    // this shows that the merge goes by the counts.
    builder.partition_sizes = {{0, 0}, {0, 0}, sizes[2], sizes[3]};
    ASSERT_TRUE(ivf_index_merge_partitions(builder).has_value());
    auto storage = ivf_storage_open(open_file(dataset, "auxiliary.idx"));
    ASSERT_TRUE(storage.has_value()) << storage.error();
    // Partitions 0 and 1 add nothing, so partition 2 also starts at 0 and partition 3 starts after
    // partition 2's rows.
    EXPECT_EQ(storage->ivf.offsets, (std::vector<uint64_t>{0, 0, 0, sizes[2].first}));
    EXPECT_EQ(storage->ivf.lengths[0], 0u);
    EXPECT_EQ(storage->ivf.lengths[2], sizes[2].first);
  }
  // A fresh build is needed because the merge above emptied the first builder's sizes; it writes
  // to the same index folder.
  IvfIndexBuilder builder = built(dataset);
  builder.partition_sizes.assign(4, {0, 0});
  ASSERT_TRUE(ivf_index_merge_partitions(builder).has_value());
  auto index = open_current_vector_index(*dataset, "vec", kUuid);
  ASSERT_TRUE(index.has_value()) << index.error();
  quarn_index::Query query;
  // This is row 0's own vector, so an exact match would turn up if any stored row had reached the
  // index.
  query.key =
      columnar::Float32Array::from(std::vector<float>(values_.begin(), values_.begin() + kDim));
  query.k = 10;
  // Probes all four partitions, so the empty answer can't come from a partition left unsearched.
  query.nprobes = 4;
  auto found = (*index)->search(query, nullptr);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ((*found)->num_rows(), 0);
}

// An HNSW part file without its metadata key gives that partition the empty text in
// "quarn:hnsw"; the others keep theirs.
TEST_F(IvfMergeTest, AnHnswPartWithoutItsKey) {
  DatasetPtr dataset = table(256);
  quarn_index::IvfBuildParams ivf;
  ivf.num_partitions = 4;
  ivf.max_iters = 10;
  quarn_index::HnswBuildParams hnsw;
  hnsw.m = 8;
  hnsw.ef_construction = 40;
  auto builder = build_ivf_index_partitions(
      IvfPair::HnswSq, dataset, "vec", quarn_index::vector_index_folder(dataset->base, kUuid),
      DistanceType::L2, ivf, QuantizerBuildParams(quarn_index::SQBuildParams{}),
      SubIndexBuildParams(hnsw));
  ASSERT_TRUE(builder.has_value()) << builder.error();
  // Partition 1 must have graph rows, or its empty text could come from the partition being empty
  // and not from the missing key.
  ASSERT_GT(builder->partition_sizes[1].second, 0u);
  // Partition 1's graph written again without the schema's metadata.
  const objstore::Path part = builder->temp_path().child(index_part_name(1));
  // Part files lie in the builder's temporary folder on local disk, so they are read through the
  // local store, not the dataset's.
  auto scheduler = new_scan_scheduler(quarn_io::local_store());
  ASSERT_TRUE(scheduler.has_value()) << scheduler.error();
  auto reader = open_index_file(*scheduler, part, quarn_core::FileMetadataCache{});
  ASSERT_TRUE(reader.has_value()) << reader.error();
  // Takes the whole file into memory before the same path is written again below.
  auto rows = read_partition_rows(**reader, {0, (*reader)->num_rows()}, 4);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // Building the schema from the fields alone leaves its key and value metadata behind, while
  // columns and rows stay the same.
  auto bare = columnar::Schema::make((*rows)->schema()->fields());
  auto batch = columnar::RecordBatch::make(bare, (*rows)->columns(), (*rows)->num_rows());
  ASSERT_TRUE(batch.has_value());
  ASSERT_TRUE(write_part_file(part, bare, {*batch}).has_value());

  ASSERT_TRUE(ivf_index_merge_partitions(*builder).has_value());
  const auto list = nlohmann::json::parse(key(open_file(dataset, "index.idx"), "quarn:hnsw"));
  ASSERT_EQ(list.size(), 4u);
  for (std::size_t p = 0; p < 4; ++p) {
    // Checks both directions: the text is empty for partition 1 and not empty for the other three.
    EXPECT_EQ(list[p].get<std::string>().empty(), p == 1) << p;
  }
}

}  // namespace
}  // namespace quarn
