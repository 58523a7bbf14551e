#include "quarn/index/vector/ivf/remap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/base/uuid.h"
#include "quarn-core/compute_pool.h"
#include "quarn-index/vector/test_batches.h"
#include "quarn/index/index_testing.h"
#include "quarn/index/vector/build.h"
#include "quarn/index/vector/builder.h"
#include "quarn/index/vector/legacy_index_testing.h"
#include "quarn/index/vector/ivf/v2.h"
#include "quarn/index/vector/open.h"

namespace quarn {
namespace {

constexpr std::string_view kOld = "2a7b5d2f-1c6e-4b9f-8d4f-3e8c9b0a1f22";
constexpr std::string_view kNew = "3b8c6e3a-2d7f-4cae-9e5a-4f9d0c1b2a33";

// A legacy IVF-PQ index rewritten through the opened index's own pages: the new file opens
// and answers under the new row ids, and a removed row is gone.
TEST(RemapLegacyIndexTest, TheRewrittenIndexFindsRowsUnderTheirNewIds) {
  Dataset dataset = testing::index_only_dataset(quarn_io::new_memory_store());
  const std::vector<float> vectors = quarn_index::testing::uniform_values(400 * 16, 5);
  ASSERT_TRUE(testing::build_ivf_pq_index(dataset, kOld, vectors, 16, 4, 4,
                                          quarn_linalg::DistanceType::L2)
                  .has_value());
  quarn_table::IndexMetadata old_metadata;
  old_metadata.name = "embedding_idx";
  old_metadata.dataset_version = 1;
  const quarn_index::RowIdMapping mapping{{5, std::nullopt}, {7, 1000}};
  auto remapped = write_or_remap_vector_index(dataset, "embedding", kOld, kNew, old_metadata,
                                              mapping);
  ASSERT_TRUE(remapped.has_value()) << remapped.error().to_string();

  auto index = open_vector_index(dataset, "embedding", kNew);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  std::vector<uint64_t> found;
  for (size_t row : {size_t(5), size_t(7)}) {
    quarn_index::Query query;
    query.key = columnar::Float32Array::from(
        std::vector<float>(vectors.begin() + row * 16, vectors.begin() + (row + 1) * 16));
    query.k = 400;
    query.nprobes = 4;
    auto batch = (*index)->search(query, nullptr);
    ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
    auto ids = columnar::downcast<columnar::UInt64Array>((*batch)->column_by_name("_rowid"));
    found.assign(ids->values().begin(), ids->values().end());
    EXPECT_EQ(found.size(), 399u);
    EXPECT_EQ(std::ranges::count(found, 1000), 1);
    EXPECT_EQ(std::ranges::count(found, 5), 0);
    EXPECT_EQ(std::ranges::count(found, 7), 0);
  }
}

// Current-layout IVF indices over 400 rows of 16 values in 4 partitions, rewritten after
// compaction through the same entry compaction uses.
class RemapIvfIndexTest : public testing::IndexTable {
 protected:
  static constexpr size_t kRows = 400;
  static constexpr int32_t kDim = 16;

  void SetUp() override {
    IndexTable::SetUp();
    floats_ = quarn_index::testing::uniform_values(kRows * kDim, 9);
    for (float f : floats_) bytes_.push_back(uint8_t(f * 255.0f));
    const auto vec = *columnar::FixedSizeListArray::make(
        columnar::Float32Array::from(std::vector(floats_)), kDim);
    const auto byte_list =
        *columnar::FixedSizeListArray::make(columnar::UInt8Array::from(std::vector(bytes_)), kDim);
    auto schema = columnar::Schema::make({columnar::Field::make("vec", vec->type()),
                                          columnar::Field::make("bytes", byte_list->type())});
    dataset_ = write(schema, {*columnar::RecordBatch::make(schema, {vec, byte_list}, kRows)});
  }

  // Builds index `uuid` of `stages` over `column`.
  void build(std::string_view column, std::vector<BuildStage> stages,
             quarn_linalg::DistanceType metric, const std::string& uuid) {
    auto built = build_vector_index(dataset_, column, "idx", uuid,
                                    VectorIndexParams(std::move(stages), metric,
                                                      IndexFormatVersion::V3));
    ASSERT_TRUE(built.has_value()) << built.error();
  }

  Result<void> remap(std::string_view column, const std::string& old_id,
                     const std::string& new_id, const quarn_index::RowIdMapping& mapping) {
    quarn_table::IndexMetadata metadata;
    metadata.name = "idx";
    metadata.dataset_version = 1;
    return write_or_remap_vector_index(*dataset_, column, old_id, new_id, metadata, mapping);
  }

  // Every row id the index answers for the query of row `row`, with k above the row count
  // and every partition probed.
  std::multiset<uint64_t> all_ids(std::string_view column, const std::string& uuid, size_t row) {
    auto index = open_vector_index(*dataset_, column, uuid);
    EXPECT_TRUE(index.has_value()) << index.error();
    if (!index) return {};
    quarn_index::Query query;
    if (column == "bytes") {
      query.key = columnar::UInt8Array::from(
          std::vector<uint8_t>(bytes_.begin() + row * kDim, bytes_.begin() + (row + 1) * kDim));
    } else {
      query.key = columnar::Float32Array::from(
          std::vector<float>(floats_.begin() + row * kDim, floats_.begin() + (row + 1) * kDim));
    }
    query.k = kRows + 10;
    query.nprobes = 4;
    auto found = (*index)->search(query, nullptr);
    EXPECT_TRUE(found.has_value()) << found.error();
    if (!found) return {};
    auto ids = columnar::downcast<columnar::UInt64Array>((*found)->column_by_name("_rowid"));
    return std::multiset<uint64_t>(ids->values().begin(), ids->values().end());
  }

  // The first hit for row `row`'s vector.
  uint64_t nearest(std::string_view column, const std::string& uuid, size_t row) {
    auto index = open_vector_index(*dataset_, column, uuid);
    EXPECT_TRUE(index.has_value()) << index.error();
    if (!index) return ~0ull;
    quarn_index::Query query;
    query.key = columnar::Float32Array::from(
        std::vector<float>(floats_.begin() + row * kDim, floats_.begin() + (row + 1) * kDim));
    query.k = 1;
    query.nprobes = 4;
    auto found = (*index)->search(query, nullptr);
    EXPECT_TRUE(found.has_value()) << found.error();
    if (!found || (*found)->num_rows() == 0) return ~0ull;
    return columnar::downcast<columnar::UInt64Array>((*found)->column_by_name("_rowid"))
        ->value(0);
  }

  static quarn_index::IvfBuildParams ivf4() {
    quarn_index::IvfBuildParams p;
    p.num_partitions = 4;
    p.max_iters = 10;
    return p;
  }
  static quarn_index::PQBuildParams pq4() {
    quarn_index::PQBuildParams p;
    p.num_sub_vectors = 4;
    p.num_bits = 8;
    p.max_iters = 10;
    p.kmeans_redos = 1;
    p.sample_rate = 256;
    return p;
  }

  std::vector<float> floats_;
  std::vector<uint8_t> bytes_;
  DatasetPtr dataset_;
};

// Each flat pair keeps every row the mapping does not delete, under its new id where it has
// one and its own id otherwise (an id mapped to itself included); an empty mapping keeps
// all rows as they were.
TEST_F(RemapIvfIndexTest, FlatPairsKeepRowsUnderTheirNewIds) {
  struct Case {
    std::string column;
    std::vector<BuildStage> stages;
    quarn_linalg::DistanceType metric;
  };
  const std::vector<Case> cases = {
      {"vec", {ivf4()}, quarn_linalg::DistanceType::L2},
      {"bytes", {ivf4()}, quarn_linalg::DistanceType::Hamming},
      {"vec", {ivf4(), pq4()}, quarn_linalg::DistanceType::L2},
  };
  const quarn_index::RowIdMapping moved{{5, std::nullopt}, {6, std::nullopt}, {7, 1000},
                                        {9, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column + " with " + std::to_string(c.stages.size()) + " stages");
    const std::string old_id = base::Uuid::new_v4().to_string();
    build(c.column, c.stages, c.metric, old_id);
    for (const quarn_index::RowIdMapping& mapping : {quarn_index::RowIdMapping{}, moved}) {
      const std::string new_id = base::Uuid::new_v4().to_string();
      auto remapped = remap(c.column, old_id, new_id, mapping);
      ASSERT_TRUE(remapped.has_value()) << remapped.error();
      std::multiset<uint64_t> expected;
      for (uint64_t id = 0; id < kRows; ++id) {
        auto found = mapping.find(id);
        if (found == mapping.end()) {
          expected.insert(id);
        } else if (found->second) {
          expected.insert(*found->second);
        }
      }
      EXPECT_EQ(all_ids(c.column, new_id, 7), expected);
    }
    // The old index is only read.
    EXPECT_EQ(all_ids(c.column, old_id, 7).size(), kRows);
  }
}

// A remapped IVF_PQ index answers a moved row's own vector with its new id first: the codes
// of the kept rows stay with their rows.
TEST_F(RemapIvfIndexTest, ARemappedPqIndexFindsMovedRowsFirst) {
  const std::string old_id = base::Uuid::new_v4().to_string();
  const std::string new_id = base::Uuid::new_v4().to_string();
  build("vec", {ivf4(), pq4()}, quarn_linalg::DistanceType::L2, old_id);
  quarn_index::RowIdMapping mapping;
  for (uint64_t id = 0; id < kRows; id += 2) mapping[id] = std::nullopt;
  for (uint64_t id = 1; id < kRows; id += 2) mapping[id] = id / 2;
  ASSERT_TRUE(remap("vec", old_id, new_id, mapping).has_value());
  int first = 0;
  for (uint64_t row : {1u, 51u, 199u, 301u, 399u}) first += nearest("vec", new_id, row) == row / 2;
  EXPECT_GE(first, 4);
  EXPECT_EQ(all_ids("vec", new_id, 0).size(), kRows / 2);
}

// Deleting every row still writes an index that opens and answers nothing.
TEST_F(RemapIvfIndexTest, AnAllDeletedRemapOpensAndAnswersNothing) {
  const std::string old_id = base::Uuid::new_v4().to_string();
  const std::string new_id = base::Uuid::new_v4().to_string();
  build("vec", {ivf4(), pq4()}, quarn_linalg::DistanceType::L2, old_id);
  quarn_index::RowIdMapping mapping;
  for (uint64_t id = 0; id < kRows; ++id) mapping[id] = std::nullopt;
  auto remapped = remap("vec", old_id, new_id, mapping);
  ASSERT_TRUE(remapped.has_value()) << remapped.error();
  EXPECT_TRUE(all_ids("vec", new_id, 3).empty());
}

// The HNSW pairs are refused before any folder is made, and no temporary folder of a
// remap outlives it.
TEST_F(RemapIvfIndexTest, HnswPairsAreRefusedBeforeAnyFolder) {
  // Other processes remap at the same time: the check reads a temporary folder of its own.
  const std::filesystem::path own_tmp = dir_ / "tmp";
  std::filesystem::create_directories(own_tmp);
  const char* saved = std::getenv("TMPDIR");
  const std::optional<std::string> saved_tmp =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("TMPDIR", own_tmp.c_str(), 1);
  quarn_index::HnswBuildParams hnsw;
  hnsw.m = 8;
  hnsw.ef_construction = 40;
  const std::vector<std::pair<BuildStage, std::string>> cases = {
      {quarn_index::SQBuildParams{}, "IVF_HNSW_SQ"}, {pq4(), "IVF_HNSW_PQ"}};
  for (const auto& [quantizer, type] : cases) {
    SCOPED_TRACE(type);
    const std::string old_id = base::Uuid::new_v4().to_string();
    const std::string new_id = base::Uuid::new_v4().to_string();
    build("vec", {ivf4(), hnsw, quantizer}, quarn_linalg::DistanceType::L2, old_id);
    auto remapped = remap("vec", old_id, new_id, {{1, 2}});
    ASSERT_FALSE(remapped.has_value());
    EXPECT_EQ(remapped.error().kind(), quarn_core::QuarnErrorKind::Index);
    EXPECT_THAT(remapped.error().to_string(),
                ::testing::HasSubstr("Remapping is not supported for index type " + type));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "_indices" / new_id));
  }
  for (const auto& entry : std::filesystem::directory_iterator(own_tmp)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("quarn-ivf-remap"));
  }
  if (saved_tmp) {
    setenv("TMPDIR", saved_tmp->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// The row ids of every partition of index `index`, in partition order, as stored.
std::vector<std::vector<uint64_t>> partition_ids(const quarn_index::VectorIndexPtr& index) {
  const auto* ivf = dynamic_cast<const IVFIndex*>(index.get());
  EXPECT_NE(ivf, nullptr);
  if (ivf == nullptr) return {};
  const IvfQuantizationStorage& storage = ivf->storage();
  std::vector<std::vector<uint64_t>> out;
  for (std::size_t p = 0; p < storage.ivf.lengths.size(); ++p) {
    const uint64_t start = storage.ivf.offsets[p];
    auto rows = read_partition_rows(*storage.reader, {start, start + storage.ivf.lengths[p]}, 1);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    if (!rows) return {};
    auto ids = columnar::downcast<columnar::UInt64Array>((*rows)->column_by_name("_rowid"));
    out.emplace_back(ids->values().begin(), ids->values().end());
  }
  return out;
}

// Four partitions at two compute threads: each new partition holds the old one's kept rows
// in their order, so the jobs were collected and written 0 to 3; a partition whose rows are
// all deleted still gets its (empty) part file and length 0.
TEST_F(RemapIvfIndexTest, FourPartitionsAtTwoThreadsKeepTheirOrder) {
  const std::string old_id = base::Uuid::new_v4().to_string();
  const std::string new_id = base::Uuid::new_v4().to_string();
  build("vec", {ivf4()}, quarn_linalg::DistanceType::L2, old_id);
  auto old_index = open_vector_index(*dataset_, "vec", old_id);
  ASSERT_TRUE(old_index.has_value()) << old_index.error();
  const std::vector<std::vector<uint64_t>> before = partition_ids(*old_index);
  ASSERT_EQ(before.size(), 4u);
  ASSERT_FALSE(before[1].empty());
  quarn_index::RowIdMapping mapping;
  for (uint64_t id : before[1]) mapping[id] = std::nullopt;
  for (uint64_t id : before[2]) mapping[id] = id + 1000;
  std::vector<std::vector<uint64_t>> expected = before;
  expected[1].clear();
  for (uint64_t& id : expected[2]) id += 1000;

  auto builder = new_remapper(IvfPair::FlatFlat, *dataset_->object_store, "vec",
                              quarn_index::vector_index_folder(dataset_->base, new_id),
                              *old_index);
  ASSERT_TRUE(builder.has_value()) << builder.error();
  // The pool takes its size when first used: made before the setting narrows the limit.
  ASSERT_TRUE(quarn_core::compute_runtime().has_value());
  const char* saved = std::getenv("QUARN_CPU_THREADS");
  const std::string restore = saved ? saved : "";
  setenv("QUARN_CPU_THREADS", "2", 1);
  auto remapped = remap_partitions(*builder, mapping);
  if (saved) {
    setenv("QUARN_CPU_THREADS", restore.c_str(), 1);
  } else {
    unsetenv("QUARN_CPU_THREADS");
  }
  ASSERT_TRUE(remapped.has_value()) << remapped.error();
  for (int p = 0; p < 4; ++p) {
    EXPECT_TRUE(std::filesystem::exists(builder->temp_folder->path() / storage_part_name(p)));
    EXPECT_TRUE(std::filesystem::exists(builder->temp_folder->path() / index_part_name(p)));
  }
  auto new_index = open_vector_index(*dataset_, "vec", new_id);
  ASSERT_TRUE(new_index.has_value()) << new_index.error();
  EXPECT_EQ(partition_ids(*new_index), expected);
  const auto& lengths = dynamic_cast<const IVFIndex&>(**new_index).storage().ivf.lengths;
  EXPECT_EQ(lengths[1], 0u);
}

// An index with no partitions writes no part file and ends with the merge's refusal; the new
// folder stays empty.
TEST_F(RemapIvfIndexTest, AnIndexWithoutPartitionsHasNothingToMerge) {
  const std::string old_id = base::Uuid::new_v4().to_string();
  const std::string new_id = base::Uuid::new_v4().to_string();
  build("vec", {ivf4()}, quarn_linalg::DistanceType::L2, old_id);
  auto opened = open_vector_index(*dataset_, "vec", old_id);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The same files read as an index of no partitions.
  const auto& built = dynamic_cast<const IVFIndex&>(**opened);
  IvfQuantizationStorage storage = built.storage();
  storage.ivf = quarn_index::IvfModel{};
  auto scheduler = new_scan_scheduler(dataset_->object_store);
  ASSERT_TRUE(scheduler.has_value()) << scheduler.error();
  auto reader = open_index_file(
      *scheduler, quarn_index::vector_index_folder(dataset_->base, old_id).child("index.idx"),
      quarn_core::FileMetadataCache{});
  ASSERT_TRUE(reader.has_value()) << reader.error();
  auto empty = ivf_index_new(IvfPair::FlatFlat, old_id, quarn_index::IvfModel{}, *reader, {},
                             std::move(storage), quarn_linalg::DistanceType::L2, {});
  ASSERT_TRUE(empty.has_value()) << empty.error();
  ASSERT_EQ((*empty)->num_partitions(), 0u);

  auto builder = new_remapper(IvfPair::FlatFlat, *dataset_->object_store, "vec",
                              quarn_index::vector_index_folder(dataset_->base, new_id), *empty);
  ASSERT_TRUE(builder.has_value()) << builder.error();
  auto remapped = remap_partitions(*builder, {{1, 2}});
  ASSERT_FALSE(remapped.has_value());
  EXPECT_EQ(remapped.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
  EXPECT_THAT(remapped.error().to_string(), ::testing::HasSubstr("no partition to merge"));
  EXPECT_TRUE(std::filesystem::is_empty(builder->temp_folder->path()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "_indices" / new_id));
}

// Only an IVF index of the remapper's own pair is taken.
TEST_F(RemapIvfIndexTest, TheRemapperTakesOnlyItsOwnPair) {
  const std::string old_id = base::Uuid::new_v4().to_string();
  build("vec", {ivf4()}, quarn_linalg::DistanceType::L2, old_id);
  auto index = open_vector_index(*dataset_, "vec", old_id);
  ASSERT_TRUE(index.has_value()) << index.error();
  auto builder = new_remapper(IvfPair::FlatPq, *dataset_->object_store, "vec",
                              quarn_index::vector_index_folder(dataset_->base, "x"), *index);
  ASSERT_FALSE(builder.has_value());
  EXPECT_THAT(builder.error().to_string(), ::testing::HasSubstr("existing index is not IVF index"));
}

}  // namespace
}  // namespace quarn
