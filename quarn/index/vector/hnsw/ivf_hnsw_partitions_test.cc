/*
 * Checks the rebuild of a layout 0.2 IVF_HNSW_PQ index by running it on a small table and reading
 * the result back. The fixture writes 400 rows and indexes the first 300, with one partition left
 * empty on purpose. Each rebuild feeds that old index, and optionally a stream of the other 100
 * rows, into a second index folder, and the tests then inspect the two files or reopen the index
 * through the normal path. Stored codes are compared with codes recomputed from the raw vectors,
 * which works because row ids equal row positions. The last two tests cover inputs that must be
 * refused.
 */
#include "quarn/index/vector/hnsw/ivf_hnsw_partitions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quarn-index/vector/pq/transform.h"
#include "quarn-index/vector/test_batches.h"
#include "quarn-io/object_writer.h"
#include "quarn/index/index_testing.h"
#include "quarn/index/vector/hnsw/legacy_hnsw_testing.h"
#include "quarn/index/vector/open.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;
using ::testing::HasSubstr;

// The old index is read while the new one is written, so the two need separate folders under the
// dataset.
constexpr std::string_view kOld = "0c8f1a2b-3d4e-4f50-8a1b-2c3d4e5f6a7b";
constexpr std::string_view kNew = "9e8d7c6b-5a49-4382-b1a0-f9e8d7c6b5a4";
constexpr std::size_t kDim = 8;
constexpr std::size_t kRows = 400;
constexpr std::size_t kIndexed = 300;  // rows 0 .. 299 are in the old index
// Each code has one byte per sub-vector, so a row's 8 floats become 4 bytes, one for every 2
// dimensions.
constexpr std::size_t kSubVectors = 4;

std::vector<std::uint64_t> result_ids(const columnar::RecordBatch& batch) {
  auto column = columnar::downcast<columnar::UInt64Array>(batch.column_by_name("_rowid"));
  return {column->values().begin(), column->values().end()};
}

// A table of 400 vectors in "vec"; an IVF_HNSW_PQ index of layout 0.2 over its first 300
// rows in 4 trained partitions and a fifth, far away, without rows.
class IvfHnswPartitionsTest : public testing::IndexTable {
 protected:
  void SetUp() override {
    IndexTable::SetUp();
    vectors_ = quarn_index::testing::uniform_values(kRows * kDim, 11);
    auto list = quarn_index::testing::floats(vectors_, kDim);
    auto schema = columnar::Schema::make({columnar::Field::make("vec", list->type())});
    dataset_ = write(schema, {*columnar::RecordBatch::make(schema, {list}, kRows)});
    // Row id i stands for the vector at i * kDim. The code check and the search check both index
    // vectors_ by row id, so this numbering must hold for old and new rows alike.
    std::vector<std::uint64_t> ids(kIndexed);
    for (std::size_t i = 0; i < kIndexed; ++i) ids[i] = i;
    quarn_index::HnswBuildParams params;
    // Differs from the 150 expected for the empty partition, so the first test can tell that the
    // old index's parameters were carried over to partition 0.
    params.ef_construction = 40;
    built_ = testing::train_layout02_pq_index(std::span(vectors_).first(kIndexed * kDim), ids, kDim,
                                              4, kSubVectors, DistanceType::L2, params);
    // A fifth centroid no row is near.
    std::vector<float> centroids(quarn_index::vector_values<float>(*built_.index.centroids).begin(),
                                 quarn_index::vector_values<float>(*built_.index.centroids).end());
    // Appends 8 values of 100 to the 32 trained ones, giving 5 centroids of 8 dimensions.
    centroids.insert(centroids.end(), kDim, 100.0f);
    built_.index.centroids = quarn_index::testing::floats(centroids, kDim);
    // The partition list must grow along with the centroids, so the fifth centroid gets an entry
    // without rows.
    built_.index.partitions.emplace_back();
    ASSERT_TRUE(testing::write_layout02_index(*dataset_, kOld, built_.index).has_value());
    auto old = open_vector_index(*dataset_, "vec", kOld);
    ASSERT_TRUE(old.has_value()) << old.error().to_string();
    old_ = *old;
  }

  // The reference points into the index held by old_, so it is valid only while the fixture keeps
  // that pointer. The cast is not checked, as SetUp has already asserted that the index opened.
  const LegacyIVFIndex& old_index() const { return *old_->as_any().as<LegacyIVFIndex>(); }
  const LegacyHNSWIndex& old_hnsw() const {
    return *old_index().sub_index()->as_any().as<LegacyHNSWIndex>();
  }

  // Rows [first, end) as new rows with their ids.
  quarn_index::BatchStream new_rows(std::size_t first, std::size_t end) const {
    // Copies whole vectors: rows 300 to 400 take the floats from 2400 up to, but not including,
    // 3200.
    std::vector<float> values(vectors_.begin() + first * kDim, vectors_.begin() + end * kDim);
    std::vector<std::uint64_t> ids;
    for (std::size_t i = first; i < end; ++i) ids.push_back(i);
    auto list = quarn_index::testing::floats(values, kDim);
    auto schema =
        columnar::Schema::make({columnar::Field::make("_rowid", columnar::DataType::uint64()),
                                columnar::Field::make("vec", list->type())});
    auto batch = *columnar::RecordBatch::make(
        schema, {columnar::UInt64Array::from(std::move(ids)), list}, end - first);
    // The stream yields results and not bare batches, so the single batch is wrapped as a
    // successful item.
    std::vector<quarn_core::Result<columnar::RecordBatchRef>> items;
    items.emplace_back(std::move(batch));
    return quarn_index::BatchStream::from_items(std::move(items));
  }

  quarn_core::Result<std::size_t> rebuild(std::optional<quarn_index::BatchStream> rows,
                                          std::size_t merge) {
    // Both files go to the kNew folder on every call, so a test that rebuilds repeatedly has to
    // check one result before starting the next.
    auto index = quarn_io::ObjectWriter::create(
        *dataset_->object_store, quarn_index::vector_index_file(dataset_->base, kNew));
    auto auxiliary = quarn_io::ObjectWriter::create(
        *dataset_->object_store, quarn_index::vector_auxiliary_file(dataset_->base, kNew));
    if (!index || !auxiliary) return std::unexpected(quarn_core::QuarnError::internal("writers"));
    const quarn_index::VectorIndexPtr existing[] = {old_};
    return write_ivf_hnsw_partitions(dataset_, "vec", std::move(*index), std::move(*auxiliary),
                                     old_index(), old_hnsw(), existing, std::move(rows), merge);
  }

  // A file that cannot be opened makes value() throw, which ends the test as a failure.
  std::shared_ptr<const quarn_file::FileReader> file(std::string_view name) const {
    auto path = quarn_index::vector_index_folder(dataset_->base, kNew).child(std::string(name));
    return quarn_file::open_self_described_legacy_file(*dataset_->object_store, path).value();
  }

  // The code row `row` should carry: its residual's PQ code.
  std::vector<std::uint8_t> expected_code(std::size_t row, std::uint32_t partition) const {
    const auto pq = std::get<quarn_index::ProductQuantizer>(built_.index.quantizer);
    const auto c = quarn_index::vector_values<float>(*built_.index.centroids);
    std::vector<float> residual(kDim);
    for (std::size_t j = 0; j < kDim; ++j) {
      // The distance is L2, so the raw vector is used without normalising. Row 310 in partition 2
      // gives vectors_[2480 + j] - c[16 + j].
      residual[j] = vectors_[row * kDim + j] - c[partition * kDim + j];
    }
    auto codes =
        quarn_index::pq_quantize(pq, *quarn_index::testing::floats(residual, kDim)).value();
    const auto bytes = quarn_index::vector_values<std::uint8_t>(*codes);
    return {bytes.begin(), bytes.end()};
  }

  std::vector<float> vectors_;
  DatasetPtr dataset_;
  testing::Layout02Built built_;
  quarn_index::VectorIndexPtr old_;
};

TEST_F(IvfHnswPartitionsTest, TheRebuiltIndexReopensAndEveryRowCarriesItsOwnCode) {
  auto merged = rebuild(new_rows(kIndexed, kRows), 1);
  ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
  EXPECT_EQ(*merged, 1u);

  const auto graphs = file("index.idx");
  EXPECT_EQ(graphs->schema().metadata.at("quarn:index"),
            R"({"distance_type":"l2","type":"IVF_HNSW_PQ"})");
  const auto partitions =
      nlohmann::json::parse(graphs->schema().metadata.at("quarn:ivf:partition"));
  ASSERT_EQ(partitions.size(), 5u);
  // The partition without rows still needs its metadata entry, as entries are matched to
  // partitions by position. It shows an ef_construction of 150 and not the old index's 40.
  EXPECT_EQ(
      partitions[4].dump(),
      R"({"entry_point":0,"level_offsets":[0,0,0,0,0,0,0],"params":{"ef_construction":150,"m":20,"max_level":7,"prefetch_distance":2}})");
  EXPECT_EQ(partitions[0]["params"]["ef_construction"], 40);
  const auto model = quarn_index::load_legacy_ivf_model(*graphs).value();
  std::uint64_t sum = 0;
  for (std::size_t p = 0; p < 5; ++p) {
    // Partitions lie back to back, so each offset is the sum of the lengths before it: lengths 10
    // and 12 would give offsets 0, 10 and 22.
    EXPECT_EQ(model.offsets[p], sum) << p;
    sum += model.lengths[p];
  }
  EXPECT_EQ(model.lengths[4], 0u);
  // Compared with the file's own length and not with kRows, because an HNSW node can appear on
  // several levels and so take more than one graph row.
  EXPECT_EQ(sum, static_cast<std::uint64_t>(graphs->len()));

  const auto stored = file("auxiliary.idx");
  const auto pq_metadata =
      quarn_index::pq_metadata_from_json(stored->schema().metadata.at("quarn:pq")).value();
  EXPECT_EQ(pq_metadata.codebook_position, 0u);  // before any row
  EXPECT_FALSE(pq_metadata.transposed);
  const auto stored_model = quarn_index::load_legacy_ivf_model(*stored).value();
  EXPECT_EQ(stored_model.lengths[4], 0u);

  // Every row, old and new, in the partition its centroid gives and with its own code.
  auto reopened = open_vector_index(*dataset_, "vec", kNew);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  const auto& index = *(*reopened)->as_any().as<LegacyIVFIndex>();
  std::size_t rows = 0;
  for (std::uint32_t p = 0; p < 5; ++p) {
    auto loaded = legacy_ivf_load_partition(index, p, false);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    const auto& storage = *(*loaded)->as_any().as<LegacyHNSWIndex>()->storage();
    const auto& pq = dynamic_cast<const quarn_index::ProductQuantizationStorage&>(storage);
    const auto codes = pq.parts().pq_code->values();
    for (std::size_t i = 0; i < storage.len(); ++i) {
      std::vector<std::uint8_t> code;
      // In memory the codes are grouped by sub-vector, unlike the row-major file. With 80 rows in
      // the partition, byte 2 of row 3 is at 2 * 80 + 3 = 163.
      for (std::size_t j = 0; j < kSubVectors; ++j) code.push_back(codes[j * storage.len() + i]);
      // The expected residual uses the centroid of the partition the row was found in, so a code
      // paired with the wrong row id shows up here.
      EXPECT_EQ(code, expected_code(storage.row_id(i), p)) << "row " << storage.row_id(i);
    }
    rows += storage.len();
  }
  // The loop above passes trivially for rows that are absent, so the total is what reveals dropped
  // ones.
  EXPECT_EQ(rows, kRows);

  // Rows 3 and 100 come from the old index, 310 and 399 from the new rows.
  for (std::size_t i : {3u, 100u, 310u, 399u}) {
    quarn_index::Query query;
    query.key = columnar::Float32Array::from(
        std::vector<float>(vectors_.begin() + i * kDim, vectors_.begin() + (i + 1) * kDim));
    query.k = 10;
    // Probes all five partitions, so a miss cannot be blamed on the choice of partition. PQ
    // distances are approximate, hence the row need only be among the ten results, not first.
    query.nprobes = 5;
    auto found = (*reopened)->search(query, nullptr);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_THAT(result_ids(**found), ::testing::Contains(i)) << i;
  }
}

TEST_F(IvfHnswPartitionsTest, HowManyIndicesAreMerged) {
  struct Case {
    std::size_t merge;
    bool with_new_rows;
    std::size_t merged;
    std::size_t rows;
  };
  // The row counts follow from 300 indexed and 100 new rows: 100, then 300 + 100 = 400, then 300.
  const Case cases[] = {
      {0, true, 0, kRows - kIndexed},  // only the new rows
      {5, true, 1, kRows},             // more than there are: all of them
      {1, false, 1, kIndexed},         // no new rows
  };
  for (const Case& c : cases) {
    // The rebuild consumes its stream, so each case builds its own.
    std::optional<quarn_index::BatchStream> rows;
    if (c.with_new_rows) rows = new_rows(kIndexed, kRows);
    auto merged = rebuild(std::move(rows), c.merge);
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    EXPECT_EQ(*merged, c.merged) << c.merge;
    // The auxiliary file holds one row per table row, which makes its length the count of merged
    // rows.
    EXPECT_EQ(file("auxiliary.idx")->len(), static_cast<std::int32_t>(c.rows)) << c.merge;
  }
}

TEST_F(IvfHnswPartitionsTest, OnlyLegacyIvfIndicesAreMerged) {
  auto index = quarn_io::ObjectWriter::create(*dataset_->object_store,
                                              quarn_index::vector_index_file(dataset_->base, kNew));
  auto auxiliary = quarn_io::ObjectWriter::create(
      *dataset_->object_store, quarn_index::vector_auxiliary_file(dataset_->base, kNew));
  ASSERT_TRUE(index && auxiliary);
  // The sub-index is a valid vector index but an HNSW one. The first index passed below is a
  // proper IVF index, so the refusal has to come from checking this list.
  const quarn_index::VectorIndexPtr existing[] = {old_index().sub_index()};
  auto refused =
      write_ivf_hnsw_partitions(dataset_, "vec", std::move(*index), std::move(*auxiliary),
                                old_index(), old_hnsw(), existing, std::nullopt, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Index);
  EXPECT_THAT(refused.error().to_string(),
              HasSubstr("optimizing vector index: it is not a IVF index"));
}

TEST_F(IvfHnswPartitionsTest, QuantizersOtherThanPqAreRefusedByThePartitionTask) {
  runtime::Semaphore permits(1);
  auto ids = std::vector<columnar::ArrayRef>{
      columnar::UInt64Array::from(std::vector<std::uint64_t>{0, 1})};
  struct Case {
    quarn_index::QuantizerKind quantizer;
    QuarnErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {quarn_index::FlatQuantizer{kDim, DistanceType::L2}, QuarnErrorKind::Index,
       "Flat quantizer is not supported for IVF_HNSW"},
      {quarn_index::FlatBinQuantizer{kDim, DistanceType::Hamming}, QuarnErrorKind::NotSupported,
       "IVF_HNSW_SQ has been moved to v2 index builder"},
      {quarn_index::ScalarQuantizer{8, kDim, {-1.0, 1.0}}, QuarnErrorKind::NotSupported,
       "IVF_HNSW_SQ has been moved to v2 index builder"},
  };
  for (const Case& c : cases) {
    // The writers are null, so the quantizer has to be refused before either one is used.
    auto built = build_hnsw_partition(dataset_, "vec", {}, DistanceType::L2, c.quantizer, nullptr,
                                      nullptr, ids, {}, permits, 0);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind(), c.kind);
    EXPECT_THAT(built.error().to_string(), HasSubstr(c.text));
  }
  // There is a single permit, so one kept by a refused task would leave none for the next case.
  EXPECT_EQ(permits.available_permits(), 1u);
}

}  // namespace
}  // namespace quarn
