/*
 * Checks the current IVF index end to end against an in-memory object store: how it opens, loads
 * and caches partitions, searches, remaps rows and refuses bad files. `Fixture` makes clustered
 * rows whose nearest partition is known by construction, and `IvfIndexTest` turns them into the
 * two index files, may let a test spoil them, writes them under one fixed uuid and opens them
 * through `open_vector_index`. The session belongs to the dataset and caches under that uuid, so a
 * loop that changes the pair must first replace store and dataset. Expectations about I/O rest on
 * the counting store, which is read before and after a step and compared.
 */
#include "quarn/index/vector/ivf/v2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/objstore/store_testing.h"
#include "quarn-index/vector/test_batches.h"
#include "quarn/index/vector/ivf/v2_testing.h"
#include "quarn/index/vector/legacy_index_testing.h"
#include "quarn/index/vector/open.h"

namespace quarn {
namespace {

using objstore::testing::Operation;
using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;
using ::testing::HasSubstr;

// One uuid serves every file set here, so within one session a second successful open gives the
// cached index, whatever has been written since.
constexpr std::string_view kUuid = "6b1d2c4e-8f3a-4b5c-9d0e-1a2b3c4d5e6f";
constexpr std::size_t kDim = 4;
// Must not exceed `kDim`: `Fixture` puts the centroid of partition p on axis p, so a fifth
// partition would have no axis of its own.
constexpr std::size_t kPartitions = 4;

// Sums the calls that fetch data or metadata of an object. The count runs from the creation of the
// store, writes and opening included, so tests compare two readings rather than use one alone.
size_t reads(const objstore::testing::CountingStore& store) {
  return store.count(Operation::GetRange) + store.count(Operation::Get) +
         store.count(Operation::Head);
}

// Copies the values out, so the result stays valid after the batch is gone. The column must exist
// and hold 32-bit floats.
std::vector<float> distances(const columnar::RecordBatch& batch) {
  auto column = columnar::downcast<columnar::Float32Array>(batch.column_by_name("_distance"));
  return {column->values().begin(), column->values().end()};
}
// Ids come in the batch's row order, so `front()` is the best hit of a search result and position
// i matches `distances(batch)[i]`.
std::vector<uint64_t> row_ids(const columnar::RecordBatch& batch) {
  auto column = columnar::downcast<columnar::UInt64Array>(batch.column_by_name("_rowid"));
  return {column->values().begin(), column->values().end()};
}

// Takes float keys only; the test on byte vectors fills its query by hand. Fields not set here,
// such as `refine_factor`, keep their defaults.
quarn_index::Query query_of(std::vector<float> key, uint64_t k, uint64_t nprobes) {
  quarn_index::Query query;
  query.key = columnar::Float32Array::from(std::move(key));
  query.k = k;
  query.nprobes = nprobes;
  return query;
}

// Partition p's centroid is 1 on axis p; its rows lie within 0.25 of it. Partition 3 holds
// no rows unless `fill_last`. Row i has row id 100 + i.
struct Fixture {
  // Row-major, `kDim` floats per row: row i starts at `values[i * kDim]`. `assign[i]` and `ids[i]`
  // describe the same row, so the three lists must grow together.
  std::vector<float> values;
  std::vector<std::uint32_t> assign;
  std::vector<std::uint64_t> ids;
  std::shared_ptr<const columnar::FixedSizeListArray> centroids;

  // With the defaults this gives 24 rows in partitions 0 to 2; `fill_last` makes it 32 rows over
  // all four. Row i belongs to partition i / 8, so row 27 lies in partition 3.
  explicit Fixture(bool fill_last = false, bool normalise = false) {
    std::vector<float> centre(kPartitions * kDim, 0.0f);
    for (std::size_t p = 0; p < kPartitions; ++p) centre[p * kDim + p] = 1.0f;
    // The fixed seed repeats the same rows on each run, but the standard leaves the distribution's
    // algorithm open, so another standard library may give other values. Tests may rely on the
    // 0.25 bound, not on particular numbers.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
    const std::size_t filled = fill_last ? kPartitions : kPartitions - 1;
    for (std::size_t p = 0; p < filled; ++p) {
      for (std::size_t r = 0; r < 8; ++r) {
        std::vector<float> row(kDim);
        float norm = 0;
        for (std::size_t j = 0; j < kDim; ++j) {
          // A row has at least 0.75 on its own axis and at most 0.25 on the others. Its squared
          // distance to another centroid is larger by twice that difference, at least 2 * 0.5 = 1,
          // so its own centroid is always the nearest.
          row[j] = centre[p * kDim + j] + noise(random);
          norm += row[j] * row[j];
        }
        // A second loop is needed because the norm is known only once the whole row is drawn. It
        // cannot be zero, since the component on the row's own axis is at least 0.75.
        for (std::size_t j = 0; j < kDim; ++j)
          values.push_back(normalise ? row[j] / std::sqrt(norm) : row[j]);
        assign.push_back(static_cast<std::uint32_t>(p));
        // The size is read before the push, so the first id is 100 and the ids run on without
        // gaps: row 9 gets 109.
        ids.push_back(100 + ids.size());
      }
    }
    centroids = quarn_index::testing::floats(centre, kDim);
  }
  std::shared_ptr<const columnar::FixedSizeListArray> vectors() const {
    return quarn_index::testing::floats(values, kDim);
  }
  // Passes the assignment on explicitly, so rows go to the partition that `assign` names and are
  // not matched to centroids again.
  testing::PartitionedVectors partitioned() const {
    return testing::partition_vectors(centroids, *vectors(), assign, ids);
  }
  // Copies row i, for use as a query key; row 9 is `values[36]` to `values[39]`. The index is not
  // checked, so i must be below `assign.size()`.
  std::vector<float> row(std::size_t i) const {
    return {values.begin() + i * kDim, values.begin() + (i + 1) * kDim};
  }
  // A codebook holding every row's residual sub-vectors, so that the codes are exact.
  columnar::ArrayRef exact_codebook() const {
    std::vector<float> book;
    const auto cent = quarn_index::vector_values<float>(*centroids);
    // Fills 256 entries of `kDim` floats, one per possible value of an 8-bit code. A fixture has
    // 24 or 32 rows, so the entries beyond them repeat the residual of row 0: with 24 rows, entry
    // 30 equals entry 0.
    for (std::size_t c = 0; c < 256; ++c) {
      const std::size_t i = c < assign.size() ? c : 0;
      for (std::size_t j = 0; j < kDim; ++j) {
        // The residual is the row minus the centroid of its partition. For row 9, in partition 1,
        // component j is `values[36 + j] - cent[4 + j]`.
        book.push_back(values[i * kDim + j] - cent[assign[i] * kDim + j]);
      }
    }
    return columnar::Float32Array::from(std::move(book));
  }
};

// Gives the dataset a manifest whose schema has the single nullable column "vector", a list of
// `kDim` elements. Opening looks at the column's element type, so tests choose it here,
// independently of the values in the files.
Dataset dataset_with_column(std::shared_ptr<objstore::ObjectStore> store,
                            columnar::DataType element) {
  Dataset dataset = testing::index_only_dataset(std::move(store));
  auto manifest = std::make_shared<quarn_table::Manifest>();
  columnar::Fields fields{
      columnar::Field::make("vector", columnar::DataType::fixed_size_list(element, kDim), true)};
  manifest->schema = quarn_core::schema_from_arrow(*columnar::Schema::make(fields)).value();
  dataset.manifest = manifest;
  return dataset;
}

// Holds a fresh store and dataset per test. The helpers run in the order `files`, `write`, `open`;
// a test that wants bad input alters the result of `files` before it is written.
class IvfIndexTest : public ::testing::Test {
 protected:
  // Also called by hand inside loops over pairs. Without the new dataset and session, the next
  // `open` would return the index cached for the previous pair, because the uuid stays the same.
  void SetUp() override {
    counting_ = std::make_shared<objstore::testing::CountingStore>(quarn_io::new_memory_store());
    dataset_ =
        std::make_unique<Dataset>(dataset_with_column(counting_, columnar::DataType::float32()));
  }

  // A failed `ASSERT_TRUE` leaves only this helper; the calling test goes on and then fails at its
  // open.
  void write(const testing::Layout03Files& files) {
    auto written = testing::write_layout03(*dataset_, kUuid, files);
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
  }
  testing::Layout03Files files(IvfPair pair, const Fixture& fixture,
                               DistanceType distance = DistanceType::L2) {
    std::optional<columnar::ArrayRef> codebook;
    // Only product quantizers take a codebook. Supplying the exact one keeps the distances free of
    // quantization error, so a stored row is its own best match.
    if (storage_kind_of(pair) == IvfStorageKind::Product) codebook = fixture.exact_codebook();
    auto made = testing::layout03_files(pair, fixture.partitioned(), distance, codebook);
    // `EXPECT` is used because `ASSERT` macros need a function returning void. After a failure the
    // caller gets empty files instead of an access to a missing value.
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    return made.value_or(testing::Layout03Files{});
  }
  quarn_core::Result<quarn_index::VectorIndexPtr> open(std::string_view column = "vector") {
    return open_vector_index(*dataset_, column, kUuid);
  }
  // Returns null when opening fails or when the index is not of the current layout, so callers
  // check for null before any use.
  std::shared_ptr<const IVFIndex> open_ivf() {
    auto index = open();
    EXPECT_TRUE(index.has_value()) << index.error().to_string();
    if (!index) return nullptr;
    return std::dynamic_pointer_cast<const IVFIndex>(*index);
  }
  const IndexCacheStats& stats() const { return *dataset_->session->index_cache().stats; }
  // Asks the session's cache directly and never triggers a load. The key must be built as the
  // index builds it, from uuid and partition number.
  bool partition_cached(std::uint64_t partition) const {
    return dataset_->session->index_cache()
        .vector_partition_cache->get(IndexCache::partition_key(kUuid, partition))
        .has_value();
  }

  std::shared_ptr<objstore::testing::CountingStore> counting_;
  std::unique_ptr<Dataset> dataset_;
};

TEST_F(IvfIndexTest, EachPairFindsAStoredRowFirstThroughTheScannersRoad) {
  const Fixture fixture(/*fill_last=*/true);
  for (IvfPair pair : {IvfPair::FlatFlat, IvfPair::FlatPq, IvfPair::HnswSq, IvfPair::HnswPq}) {
    SCOPED_TRACE(std::string(to_string(pair)));
    // Starts each pair with an empty store and session, since the cache would otherwise hand back
    // the first pair's index.
    SetUp();
    write(files(pair, fixture));
    auto index = open_ivf();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->pair(), pair);
    EXPECT_THAT(index->text(), HasSubstr(std::string(to_string(pair))));
    // Rows 0, 9 and 27 lie in partitions 0, 1 and 3, so the first, a middle and the last partition
    // are covered.
    for (std::size_t i : {0u, 9u, 27u}) {
      // One probe suffices because a row's own centroid is its nearest. The whole `search` must
      // therefore reach the same first row as the steps `find_partitions` and
      // `search_in_partition` taken one by one.
      const auto query = query_of(fixture.row(i), 3, 1);
      auto chosen = index->find_partitions(query);
      ASSERT_TRUE(chosen.has_value()) << chosen.error().to_string();
      ASSERT_EQ((*chosen)->length(), 1);
      EXPECT_EQ((*chosen)->value(0), fixture.assign[i]);
      auto found = index->search_in_partition((*chosen)->value(0), query, nullptr);
      ASSERT_TRUE(found.has_value()) << found.error().to_string();
      // Stops before `front()` is called on an empty list, which would be undefined behaviour.
      ASSERT_GE((*found)->num_rows(), 1);
      EXPECT_EQ(row_ids(**found).front(), fixture.ids[i]);
      auto whole = index->search(query, quarn_index::no_prefilter());
      ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
      EXPECT_EQ(row_ids(**whole).front(), fixture.ids[i]);
      EXPECT_LE((*whole)->num_rows(), 3);
    }
  }
}

TEST_F(IvfIndexTest, SearchKeepsKTimesRefineFactorRowsFromEveryProbedPartition) {
  const Fixture fixture(/*fill_last=*/true);
  write(files(IvfPair::FlatFlat, fixture));
  auto index = open_ivf();
  ASSERT_NE(index, nullptr);
  // Ten probes are asked of four partitions, so the number probed has to be cut down to four.
  auto query = query_of(fixture.row(0), 2, 10);
  query.refine_factor = 3;
  auto found = index->search(query, quarn_index::no_prefilter());
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  // k * refine_factor = 2 * 3 = 6 rows are kept for a later refine step, not k = 2. The sort check
  // below shows that they are merged across partitions by distance.
  EXPECT_EQ((*found)->num_rows(), 6);
  const auto d = distances(**found);
  EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
  query.k = 100;
  query.refine_factor.reset();
  found = index->search(query, quarn_index::no_prefilter());
  ASSERT_TRUE(found.has_value());
  // With k above the total, each of the four partitions gives its 8 rows: 4 * 8 = 32.
  EXPECT_EQ((*found)->num_rows(), 32);  // every partition searched exactly once
}

TEST_F(IvfIndexTest, NoProbedPartitionGivesAnEmptyDistanceAndRowIdBatch) {
  const Fixture fixture;
  write(files(IvfPair::FlatFlat, fixture));
  auto index = open_ivf();
  ASSERT_NE(index, nullptr);
  // With nprobes = 0 no partition supplies a schema, so the search has to build the two-column
  // result itself.
  auto found = index->search(query_of(fixture.row(0), 5, 0), quarn_index::no_prefilter());
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ((*found)->num_rows(), 0);
  ASSERT_EQ((*found)->num_columns(), 2);
  EXPECT_EQ((*found)->schema()->field(0)->name(), "_distance");
  EXPECT_EQ((*found)->schema()->field(1)->name(), "_rowid");
}

// The product storage scores cosine as L2 in both its whole-partition and single-row forms,
// so a filter does not change a row's distance.
TEST_F(IvfIndexTest, ACosinePqRowHasOneDistanceWithAndWithoutAFilter) {
  const Fixture fixture(/*fill_last=*/true, /*normalise=*/true);
  for (IvfPair pair : {IvfPair::FlatPq, IvfPair::HnswPq}) {
    SCOPED_TRACE(std::string(to_string(pair)));
    SetUp();
    write(files(pair, fixture, DistanceType::Cosine));
    auto index = open_ivf();
    ASSERT_NE(index, nullptr);
    const auto query = query_of(fixture.row(1), 8, 1);
    auto all = index->search(query, quarn_index::no_prefilter());
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    const auto ids = row_ids(**all);
    ASSERT_GE(ids.size(), 3u);
    // The third hit is taken so that the filtered search has to pass over two nearer rows. The
    // size check above guards this index.
    const std::uint64_t other = ids[2];
    quarn_core::RowIdMask mask;
    mask.allow_list = quarn_core::RowIdTreeMap::from_ids(std::vector<uint64_t>{other});
    auto filtered = index->search(query, quarn_index::mask_prefilter(std::move(mask)));
    ASSERT_TRUE(filtered.has_value()) << filtered.error().to_string();
    ASSERT_EQ(row_ids(**filtered), std::vector<uint64_t>{other});
    EXPECT_FLOAT_EQ(distances(**filtered).front(), distances(**all)[2]);
  }
}

TEST_F(IvfIndexTest, OpeningDispatchesOnTheExactTypeNameAndTheElementType) {
  struct Case {
    std::string name;
    columnar::DataType element;
    IvfPair files;
    std::optional<IvfPair> opened;
    std::string error;
  };
  // The element type decides the pair only for "IVF_FLAT": `uint8` opens the binary storage there,
  // while "IVF_PQ" over `uint8` stays `FlatPq`. Names match exactly, so lower case is refused.
  const std::vector<Case> cases = {
      {"IVF_FLAT", columnar::DataType::float32(), IvfPair::FlatFlat, IvfPair::FlatFlat, ""},
      {"IVF_FLAT", columnar::DataType::float16(), IvfPair::FlatFlat, IvfPair::FlatFlat, ""},
      {"IVF_FLAT", columnar::DataType::float64(), IvfPair::FlatFlat, IvfPair::FlatFlat, ""},
      {"IVF_FLAT", columnar::DataType::uint8(), IvfPair::FlatFlatBin, IvfPair::FlatFlatBin, ""},
      {"IVF_FLAT", columnar::DataType::int8(), IvfPair::FlatFlat, std::nullopt,
       "vector element is not expected type"},
      {"IVF_PQ", columnar::DataType::uint8(), IvfPair::FlatPq, IvfPair::FlatPq, ""},
      {"IVF_HNSW_SQ", columnar::DataType::float32(), IvfPair::HnswSq, IvfPair::HnswSq, ""},
      {"IVF_HNSW_PQ", columnar::DataType::float32(), IvfPair::HnswPq, IvfPair::HnswPq, ""},
      {"IVF_HNSW_FLAT", columnar::DataType::float32(), IvfPair::HnswSq, std::nullopt,
       "Unsupported index type: IVF_HNSW_FLAT"},
      {"ivf_pq", columnar::DataType::float32(), IvfPair::FlatPq, std::nullopt,
       "Unsupported index type: ivf_pq"},
  };
  const Fixture fixture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.element.to_string());
    counting_ = std::make_shared<objstore::testing::CountingStore>(quarn_io::new_memory_store());
    dataset_ = std::make_unique<Dataset>(dataset_with_column(counting_, c.element));
    testing::Layout03Files made;
    if (c.files == IvfPair::FlatFlatBin) {
      // Bytes compared by Hamming distance.
      std::vector<std::uint8_t> bytes(fixture.assign.size() * kDim);
      // The product wraps modulo 256: i = 7 gives 259, stored as 3. As 37 is odd, values repeat
      // only after 256 bytes, and the 24 * 4 = 96 bytes here are all different.
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
      auto vectors = quarn_index::fixed_size_list_from_values(
                         columnar::UInt8Array::from(std::move(bytes)), kDim)
                         .value();
      // All centroids are equal, which does no harm: `fixture.assign` places the rows, and this
      // test only opens the index.
      std::vector<std::uint8_t> centre(kPartitions * kDim, 0);
      auto centroids = quarn_index::fixed_size_list_from_values(
                           columnar::UInt8Array::from(std::move(centre)), kDim)
                           .value();
      made =
          testing::layout03_files(
              c.files, testing::partition_vectors(centroids, *vectors, fixture.assign, fixture.ids),
              DistanceType::Hamming)
              .value();
    } else {
      made = files(c.files, fixture);
    }
    quarn_index::IndexMetadata metadata = made.metadata;
    metadata.index_type = c.name;
    // Replaces only the metadata text in `index.idx`. The files keep the content of `c.files`, so
    // the type name alone, with the column's element type, steers the opening.
    made.index_keys["quarn:index"] = quarn_index::index_metadata_to_json(metadata);
    write(made);
    auto index = open();
    if (!c.opened) {
      ASSERT_FALSE(index.has_value());
      EXPECT_THAT(index.error().to_string(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    auto ivf = std::dynamic_pointer_cast<const IVFIndex>(*index);
    ASSERT_NE(ivf, nullptr);
    EXPECT_EQ(ivf->pair(), *c.opened);
  }
}

TEST_F(IvfIndexTest, AFlatBinaryIndexSearchesByHammingDistance) {
  const Fixture fixture;
  std::vector<std::uint8_t> bytes(fixture.assign.size() * kDim);
  // All bytes differ, so no two rows are equal and a Hamming distance of 0 can belong only to the
  // queried row itself.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
  auto vectors =
      quarn_index::fixed_size_list_from_values(columnar::UInt8Array::from(std::vector(bytes)), kDim)
          .value();
  auto centroids =
      quarn_index::fixed_size_list_from_values(
          columnar::UInt8Array::from(std::vector<std::uint8_t>(kPartitions * kDim, 0)), kDim)
          .value();
  dataset_ = std::make_unique<Dataset>(dataset_with_column(counting_, columnar::DataType::uint8()));
  write(testing::layout03_files(
            IvfPair::FlatFlatBin,
            testing::partition_vectors(centroids, *vectors, fixture.assign, fixture.ids),
            DistanceType::Hamming)
            .value());
  auto index = open_ivf();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->index_type(), quarn_index::EngineIndexType::IvfFlat);
  quarn_index::Query query;
  query.key = columnar::UInt8Array::from(
      std::vector<std::uint8_t>(bytes.begin() + 5 * kDim, bytes.begin() + 6 * kDim));
  query.k = 1;
  // The partition is named directly, because the centroids are all zero and could not tell the
  // partitions apart. Row 5 lies in partition 0.
  auto found = index->search_in_partition(fixture.assign[5], query, nullptr);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(row_ids(**found), std::vector<uint64_t>{fixture.ids[5]});
  EXPECT_EQ(distances(**found), std::vector<float>{0.0f});
}

TEST_F(IvfIndexTest, ASecondOpenReadsNoFileAndReturnsTheSameObjectForAnyColumn) {
  write(files(IvfPair::FlatFlat, Fixture()));
  auto first = open();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const size_t before = reads(*counting_);
  // The dataset has no column "another". The open still succeeds because the index cache is asked,
  // by uuid, before the column is looked up.
  auto second = open("another");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(reads(*counting_), before);
}

TEST_F(IvfIndexTest, MissingKeysAndBadNumbersFailInTheirOrderAndAreNotCached) {
  struct Case {
    std::map<std::string, std::optional<std::string>> index_keys;
    std::map<std::string, std::optional<std::string>> aux_keys;
    std::string error;
    QuarnErrorKind kind;
  };
  // A null value removes the key and a text replaces it. Cases that break several keys at once fix
  // the order of the checks: the error must name the first one, for instance "quarn:ivf" before
  // "quarn:flat" and "distance_type".
  const std::vector<Case> cases = {
      {{{"quarn:index", std::nullopt}, {"quarn:ivf", std::nullopt}},
       {},
       "Index Metadata not found",
       QuarnErrorKind::Index},
      {{{"quarn:ivf", std::nullopt}, {"quarn:flat", std::nullopt}},
       {{"distance_type", std::nullopt}},
       "quarn:ivf not found",
       QuarnErrorKind::Index},
      {{{"quarn:ivf", "x1"}}, {}, "Failed to decode IVF position: ", QuarnErrorKind::Index},
      {{{"quarn:flat", std::nullopt}},
       {{"distance_type", std::nullopt}},
       "quarn:flat not found",
       QuarnErrorKind::Index},
      {{{"quarn:flat", "[1,"}}, {}, "", QuarnErrorKind::Arrow},
      {{}, {{"distance_type", std::nullopt}}, "distance_type not found", QuarnErrorKind::Index},
      {{}, {{"quarn:ivf", "-1"}}, "Failed to decode IVF metadata: ", QuarnErrorKind::Index},
      {{},
       {{"quarn:ivf", "7"}},
       "request for global buffer at index 7 but there were only 2",
       QuarnErrorKind::IO},
      {{},
       {{"storage_metadata", std::nullopt}},
       "storage_metadata not found",
       QuarnErrorKind::Index},
  };
  const Fixture fixture;
  // The cases share one session and uuid, so a cached failure would show up as the previous case's
  // error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testing::Layout03Files made = files(IvfPair::FlatFlat, fixture);
    made.index_keys = c.index_keys;
    made.aux_keys = c.aux_keys;
    write(made);
    auto index = open();
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().kind(), c.kind) << index.error().to_string();
    // The malformed JSON case has an empty text, which matches any message, so only its error kind
    // is tested.
    EXPECT_THAT(index.error().to_string(), HasSubstr(c.error));
  }
  // Repaired files open: failures were not cached.
  write(files(IvfPair::FlatFlat, fixture));
  EXPECT_TRUE(open().has_value());
}

TEST_F(IvfIndexTest, FilesWhoseListsDoNotCoverEveryPartitionAreRefusedAtOpening) {
  const Fixture fixture;
  struct Case {
    std::string what;
    std::function<void(testing::Layout03Files&)> spoil;
    std::string error;
  };
  // Each case spoils one list of otherwise good files. Row spans are end-exclusive: partition 2
  // starts at 16, and its length raised from 8 to 9 ends it at 25, one past the 24 rows. A flat
  // sub-index stores no rows, so any non-empty span in `index.idx` is too long.
  const std::vector<Case> cases = {
      {"a shorter sub-index list",
       [](testing::Layout03Files& f) { f.sub_index_metadata.pop_back(); },
       "index.idx lists 3 quarn:flat entries for 4 partitions"},
      {"an auxiliary model of three partitions",
       [&](testing::Layout03Files& f) { f.aux_model = testing::model_of_rows(f.aux_rows, 3); },
       "auxiliary.idx lists 3 partition offsets and 3 lengths for 4 partitions"},
      {"an empty storage_metadata list",
       [](testing::Layout03Files& f) { f.storage_metadata.clear(); },
       "auxiliary.idx lists no storage_metadata"},
      {"auxiliary rows past the file",
       [&](testing::Layout03Files& f) {
         quarn_index::IvfModel model = testing::model_of_rows(f.aux_rows, kPartitions);
         model.lengths[2] += 1;
         f.aux_model = model;
       },
       "auxiliary.idx: partition 2 spans rows 16 to 25, past the file's 24 rows"},
      {"sub-index rows past an empty index file",
       [&](testing::Layout03Files& f) {
         quarn_index::IvfModel model = testing::model_of_rows(f.index_rows, kPartitions);
         model.centroids = f.centroids;
         model.lengths[0] = 5;
         model.offsets = {0, 5, 5, 5};
         f.index_model = model;
       },
       "index.idx: partition 0 spans rows 0 to 5, past the file's 0 rows"},
      {"a storage_metadata text that is no quantizer",
       [](testing::Layout03Files& f) { f.storage_metadata = {"{}"}; }, "dim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::Layout03Files made = files(IvfPair::FlatFlat, fixture);
    c.spoil(made);
    write(made);
    auto index = open();
    ASSERT_FALSE(index.has_value());
    EXPECT_THAT(index.error().to_string(), HasSubstr(c.error));
  }
}

TEST_F(IvfIndexTest, AnOutOfRangePartitionFailsAfterOneCountedMiss) {
  write(files(IvfPair::FlatFlat, Fixture(/*fill_last=*/true)));
  auto index = open_ivf();
  ASSERT_NE(index, nullptr);
  const auto misses = stats().misses.load();
  // Partitions are numbered 0 to 3, so 4 is the first invalid one; the load of 3 at the end shows
  // that the limit is not off by one.
  auto loaded = index->ivf_load_partition(4, true);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), QuarnErrorKind::Index);
  EXPECT_THAT(loaded.error().to_string(),
              HasSubstr("partition id 4 is out of range of 4 partitions"));
  // The cache is probed before the range check and not a second time, hence exactly one more miss.
  EXPECT_EQ(stats().misses.load(), misses + 1);
  EXPECT_TRUE(index->ivf_load_partition(3, true).has_value());
}

TEST_F(IvfIndexTest, AnEmptyPartitionLoadsAndIsCached) {
  for (IvfPair pair : {IvfPair::FlatFlat, IvfPair::FlatPq, IvfPair::HnswSq}) {
    SCOPED_TRACE(std::string(to_string(pair)));
    SetUp();
    write(files(pair, Fixture()));
    auto index = open_ivf();
    ASSERT_NE(index, nullptr);
    // The default fixture leaves partition 3 without rows. Its entry must still be built and
    // cached, or each query that probes it would load it again.
    auto loaded = index->ivf_load_partition(3, true);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_TRUE(partition_cached(3));
    auto found = index->search_in_partition(3, query_of({0, 0, 0, 1}, 5, 1), nullptr);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ((*found)->num_rows(), 0);
  }
}

TEST_F(IvfIndexTest, ALoadWithoutWriteCacheLeavesTheCacheEmptyAndASearchFillsIt) {
  write(files(IvfPair::FlatFlat, Fixture()));
  auto index = open_ivf();
  ASSERT_NE(index, nullptr);
  auto loaded = index->ivf_load_partition(1, false);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(partition_cached(1));
  // Given false, the reader yields a single column, and it too leaves the cache as it was.
  auto stream = index->partition_reader(1, false);
  ASSERT_TRUE(stream.has_value());
  auto batch = stream->next();
  ASSERT_TRUE(batch && batch->has_value());
  EXPECT_EQ((**batch)->num_columns(), 1);
  EXPECT_EQ((**batch)->num_rows(), 8);
  EXPECT_FALSE(partition_cached(1));
  ASSERT_TRUE(index->search_in_partition(1, query_of({0, 1, 0, 0}, 1, 1), nullptr).has_value());
  EXPECT_TRUE(partition_cached(1));
}

TEST_F(IvfIndexTest, ConcurrentLoadsOfOnePartitionReadItOnce) {
  write(files(IvfPair::FlatFlat, Fixture()));
  auto index = open_ivf();
  ASSERT_NE(index, nullptr);
  // One load of another partition of the same size tells how many reads a load costs.
  size_t before = reads(*counting_);
  ASSERT_TRUE(index->ivf_load_partition(1, true).has_value());
  // Partitions 0 and 1 both hold 8 rows, so the cost of loading 1 is the expected cost of loading
  // 0.
  const size_t one_load = reads(*counting_) - before;
  before = reads(*counting_);
  // Each thread writes only its own slot and the vector is not resized while they run, so no lock
  // is needed. A failed load leaves its slot null.
  std::vector<VectorIndexCacheEntryPtr> entries(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < entries.size(); ++t) {
    threads.emplace_back([&, t] {
      auto loaded = index->ivf_load_partition(0, true);
      if (loaded) entries[t] = *loaded;
    });
  }
  for (auto& thread : threads) thread.join();
  // Equal pointers mean that all threads share one entry. The null check that follows is needed
  // because eight failed loads would also compare equal.
  for (const auto& entry : entries) EXPECT_EQ(entry.get(), entries.front().get());
  EXPECT_NE(entries.front(), nullptr);
  EXPECT_EQ(reads(*counting_) - before, one_load);
}

TEST_F(IvfIndexTest, ADroppedDatasetFailsLaterLoadsAndKeepsHeldEntries) {
  write(files(IvfPair::FlatFlat, Fixture()));
  auto index = open_ivf();
  ASSERT_NE(index, nullptr);
  auto held = index->ivf_load_partition(0, true);
  ASSERT_TRUE(held.has_value());
  // Destroys the session, which the index refers to only weakly. The entry in `held` is shared, so
  // it outlives the cache and can still be read at the end.
  dataset_.reset();
  auto found = index->search_in_partition(1, query_of({0, 1, 0, 0}, 1, 1), nullptr);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind(), QuarnErrorKind::Internal);
  EXPECT_THAT(found.error().to_string(),
              HasSubstr("attempt to use index after dataset was destroyed"));
  EXPECT_GT((*held)->deep_size_of(), 0u);
}

TEST_F(IvfIndexTest, AnEntryOfAnotherPairDoesNotDowncast) {
  // Null members are enough, as the check compares only the entry's type and touches neither index
  // nor storage.
  const PartitionEntry<IvfPair::FlatPq> entry(nullptr, nullptr);
  auto typed = ivf_partition_entry_type_check<IvfPair::FlatFlat>(entry);
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().kind(), QuarnErrorKind::Internal);
  EXPECT_THAT(typed.error().to_string(), HasSubstr("failed to downcast partition entry"));
  EXPECT_TRUE(ivf_partition_entry_type_check<IvfPair::FlatPq>(entry).has_value());
}

TEST_F(IvfIndexTest, RemappingAPartitionStorageKeepsDropsAndRenamesRows) {
  const Fixture fixture;
  for (IvfPair pair : {IvfPair::FlatFlat, IvfPair::FlatPq, IvfPair::HnswSq}) {
    SCOPED_TRACE(std::string(to_string(pair)));
    SetUp();
    write(files(pair, fixture));
    auto index = open_ivf();
    ASSERT_NE(index, nullptr);
    // Reads the partition straight from the files, past the session's cache.
    auto storage = storage_load_partition(index->storage(), storage_kind_of(pair), 0);
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    const std::size_t rows = (*storage)->len();
    ASSERT_EQ(rows, 8u);

    // 999 is not among the fixture's ids, 100 to 123, so the mapping touches no row and ids and
    // order must stay the same.
    quarn_index::RowIdMapping none{{999, 1000}};
    auto same = vector_store_remap(**storage, storage_kind_of(pair), none);
    ASSERT_TRUE(same.has_value()) << same.error().to_string();
    ASSERT_EQ((*same)->len(), rows);
    for (std::size_t i = 0; i < rows; ++i) EXPECT_EQ((*same)->row_id(i), (*storage)->row_id(i));

    // Drops the first row and renames the second. The rest move up by one, so the renamed row is
    // now at position 0 and 7 of the 8 rows remain.
    quarn_index::RowIdMapping some{{(*storage)->row_id(0), std::nullopt},
                                   {(*storage)->row_id(1), 5000}};
    auto changed = vector_store_remap(**storage, storage_kind_of(pair), some);
    ASSERT_TRUE(changed.has_value()) << changed.error().to_string();
    ASSERT_EQ((*changed)->len(), rows - 1);
    EXPECT_EQ((*changed)->row_id(0), 5000u);

    // Dropping every row has to give a valid storage of length 0, not an error.
    quarn_index::RowIdMapping all;
    for (std::size_t i = 0; i < rows; ++i) all[(*storage)->row_id(i)] = std::nullopt;
    auto empty = vector_store_remap(**storage, storage_kind_of(pair), all);
    ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
    EXPECT_EQ((*empty)->len(), 0u);
  }
}

TEST_F(IvfIndexTest, ContractAnswersOfTheIndex) {
  write(files(IvfPair::HnswSq, Fixture()));
  auto index = open_ivf();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->index_type(), quarn_index::EngineIndexType::IvfHnswSq);
  EXPECT_THAT(index->load(nullptr, 0, 0).error().to_string(),
              HasSubstr("Flat index does not support load"));
  EXPECT_THAT(index
                  ->remap_to(*index->as_vector_index(), *dataset_->object_store, {}, "vector",
                             objstore::Path::from("x"))
                  .error()
                  .to_string(),
              HasSubstr("Remapping is not supported for index type "));
  // The index hands out itself, not a copy or a wrapper, so the addresses must agree.
  EXPECT_EQ(index->as_vector_index()->get(), index.get());
  const auto quantizer = index->quantizer();
  // Has to hold before the `std::get` below, which throws if the variant has another quantizer.
  ASSERT_TRUE(std::holds_alternative<quarn_index::ScalarQuantizer>(quantizer));
  EXPECT_EQ(std::get<quarn_index::ScalarQuantizer>(quantizer).dim, kDim);
  auto statistics = index->statistics();
  ASSERT_TRUE(statistics.has_value()) << statistics.error().to_string();
  EXPECT_EQ((*statistics)["index_type"], "IVF_HNSW_SQ");
  EXPECT_EQ((*statistics)["num_partitions"], 4);
  EXPECT_EQ((*statistics)["sub_index"]["index_type"], "HNSW");
}

}  // namespace
}  // namespace quarn
