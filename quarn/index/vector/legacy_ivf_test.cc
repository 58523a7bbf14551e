/*
 * Checks opening, loading, caching and searching of the older IVF layouts against in-memory
 * stores. The fixture builds a small IVF-PQ index through a store that counts requests, which lets
 * a test prove that something was served from the cache or refused before any read. The tests
 * outside the fixture write hand-made index messages to check which stage lists open, or build a
 * larger index to check recall. Counters are reset after the opening, so that only the step under
 * test is measured.
 */
#include "quarn/index/vector/legacy_ivf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "platform/columnar/compute/arithmetic.h"
#include "platform/objstore/store_testing.h"
#include "quarn-index/vector/test_batches.h"
#include "quarn/index/vector/legacy_index_testing.h"
#include "quarn/index/vector/open.h"
#include "quarn/index/vector/pq_index.h"

namespace quarn {
namespace {

using objstore::testing::Operation;
using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;
using ::testing::HasSubstr;
namespace pb = quarn::index::pb;

// Every index here is written under this id. A rebuild therefore reuses the same file path and
// cache keys, and a session that has already opened the index would go on returning the old one.
constexpr std::string_view kUuid = "1f6a4c1e-0b5d-4a8e-9c3e-2d7b8a9f0e11";

// Counts ranged and whole-object reads together, so a test does not depend on which of them the
// loader picks. Other requests are left out; `total()` covers those.
size_t reads(const objstore::testing::CountingStore& store) {
  return store.count(Operation::GetRange) + store.count(Operation::Get);
}

// Leaves `refine_factor` unset, so a search returns at most `k` rows unless the test sets it.
quarn_index::Query query_of(std::vector<float> key, uint64_t k, uint64_t nprobes) {
  quarn_index::Query query;
  query.key = columnar::Float32Array::from(std::move(key));
  query.k = k;
  query.nprobes = nprobes;
  return query;
}

// Copies the values out, so the result stays valid after the batch is gone.
std::vector<float> distances(const columnar::RecordBatch& batch) {
  auto column = columnar::downcast<columnar::Float32Array>(batch.column_by_name("_distance"));
  return {column->values().begin(), column->values().end()};
}
std::vector<uint64_t> row_ids(const columnar::RecordBatch& batch) {
  auto column = columnar::downcast<columnar::UInt64Array>(batch.column_by_name("_rowid"));
  return {column->values().begin(), column->values().end()};
}

// 400 rows of 16 uniform floats in 4 partitions, 4 sub-vectors.
class LegacyIvfTest : public ::testing::Test {
 protected:
  // The counting store sits beneath the dataset, so it also sees the writes of the build. Tests
  // that care about counts reset it first.
  void SetUp() override {
    counting_ = std::make_shared<objstore::testing::CountingStore>(quarn_io::new_memory_store());
    dataset_ = std::make_unique<Dataset>(testing::index_only_dataset(counting_));
    // The fixed seed gives the same vectors on each run. With 16 floats per row, each of the 4
    // sub-vectors covers 4 floats.
    vectors_ = quarn_index::testing::uniform_values(400 * 16, 3);
    ASSERT_TRUE(testing::build_ivf_pq_index(*dataset_, kUuid, vectors_, 16, 4, 4, DistanceType::L2)
                    .has_value());
  }

  // Returns null on failure, because gtest's `ASSERT_` macros cannot be used in a function that
  // returns a value. Callers assert that the pointer is not null before using it.
  std::shared_ptr<const LegacyIVFIndex> open() {
    auto index = open_vector_index(*dataset_, "embedding", kUuid);
    EXPECT_TRUE(index.has_value()) << index.error().to_string();
    if (!index) return nullptr;
    auto legacy = std::dynamic_pointer_cast<const LegacyIVFIndex>(*index);
    EXPECT_NE(legacy, nullptr);
    return legacy;
  }
  // Row 7 is floats 112 up to but not including 128. Used as a query, a stored row has a known
  // nearest neighbour: itself.
  std::vector<float> row(size_t i) const {
    return {vectors_.begin() + i * 16, vectors_.begin() + (i + 1) * 16};
  }
  IndexCacheMap& partitions() const {
    return *dataset_->session->index_cache().vector_partition_cache;
  }

  std::shared_ptr<objstore::testing::CountingStore> counting_;
  std::unique_ptr<Dataset> dataset_;
  std::vector<float> vectors_;
};

// The second call names a column that was not used before and still gets the identical object,
// which shows that the column plays no part in the cache lookup.
TEST_F(LegacyIvfTest, ASecondOpenReadsNoFileAndReturnsTheSameObjectForAnyColumn) {
  auto first = open_vector_index(*dataset_, "embedding", kUuid);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // Proves that the counter does see an opening; otherwise the zero below would mean nothing.
  EXPECT_GT(reads(*counting_), 0u);
  counting_->reset();
  const auto& stats = *dataset_->session->index_cache().stats;
  const uint64_t hits = stats.hits.load();
  auto second = open_vector_index(*dataset_, "another", kUuid);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(counting_->total(), 0u);
  // Exactly one more hit: the second opening is answered by a single cache lookup.
  EXPECT_EQ(stats.hits.load(), hits + 1);
  EXPECT_EQ((*first)->index_type(), quarn_index::EngineIndexType::IvfPq);
}

TEST_F(LegacyIvfTest, TextAndStatistics) {
  auto index = open();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->text(), "Ivf(l2) -> PQ(m=4, nbits=8, l2)");
  auto stats = index->statistics();
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ((*stats)["index_type"], "IVF_PQ");
  EXPECT_EQ((*stats)["uri"], "t/_indices/" + std::string(kUuid) + "/index.idx");
  EXPECT_EQ((*stats)["uuid"], kUuid);
  EXPECT_EQ((*stats)["num_partitions"], 4);
  EXPECT_EQ((*stats)["sub_index"]["index_type"], "PQ");
  EXPECT_EQ((*stats)["sub_index"]["num_sub_vectors"], 4);
  uint64_t total = 0;
  // The partition sizes must add up to the 400 rows built, so no row is lost or counted twice in
  // the total.
  for (const auto& p : (*stats)["partitions"]) total += p["size"].get<uint64_t>();
  EXPECT_EQ(total, 400u);
}

TEST_F(LegacyIvfTest, PartitionPastTheCountIsRefusedBeforeAnyLockOrRead) {
  auto index = open();
  ASSERT_NE(index, nullptr);
  counting_->reset();
  // Ids run from 0 to 3, so 4 is the first one out of range. It is not in the cache either, so the
  // call goes on from the cache miss to the range check.
  auto refused = index->search_in_partition(4, query_of(row(0), 10, 1), nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Index);
  EXPECT_THAT(refused.error().to_string(),
              HasSubstr("partition id 4 is out of range of 4 partitions"));
  EXPECT_EQ(reads(*counting_), 0u);
}

// Compares two routes to the same partition: loading it and searching with a key prepared by hand,
// and `search_in_partition` with the raw query. Equal distances and row ids show that the residual
// is taken for L2 and left out for dot.
TEST_F(LegacyIvfTest, ResidualForL2AndNoneForDot) {
  for (const DistanceType metric : {DistanceType::L2, DistanceType::Dot}) {
    ASSERT_TRUE(
        testing::build_ivf_pq_index(*dataset_, kUuid, vectors_, 16, 4, 4, metric).has_value());
    // The rebuild kept the same id, so the old session could still hand out the index of the
    // previous metric. A new session starts with an empty cache.
    dataset_->session = new_session();
    auto index = open();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->sub_index()->use_residual(), metric == DistanceType::L2);
    const auto q = query_of(row(7), 5, 1);
    for (uint64_t p = 0; p < 4; ++p) {
      auto loaded = legacy_ivf_load_partition(*index, p, false);
      ASSERT_TRUE(loaded.has_value());
      auto expected_query = q;
      if (metric == DistanceType::L2) {
        // Subtracts this partition's own centroid, so the expected key differs from one partition
        // to the next. For dot the key stays as it was.
        expected_query.key = *columnar::compute::subtract(
            *q.key, **quarn_index::ivf_model_centroid(index->ivf_model(), p));
      }
      auto direct = (*loaded)->search(expected_query, nullptr);
      auto through = index->search_in_partition(p, q, nullptr);
      ASSERT_TRUE(direct.has_value() && through.has_value());
      EXPECT_EQ(distances(**direct), distances(**through)) << p;
      EXPECT_EQ(row_ids(**direct), row_ids(**through)) << p;
    }
  }
}

TEST_F(LegacyIvfTest, WholeIndexSearchKeepsKTimesRefineNearestFirst) {
  auto index = open();
  ASSERT_NE(index, nullptr);
  // Probing all 4 partitions rules out a miss caused by the choice of partitions, so row 11 must
  // come first for its own vector.
  auto q = query_of(row(11), 10, 4);
  auto ten = index->search(q, nullptr);
  ASSERT_TRUE(ten.has_value()) << ten.error().to_string();
  EXPECT_EQ((*ten)->num_rows(), 10);
  EXPECT_EQ(row_ids(**ten).front(), 11u);
  // 10 × 3 gives 30 rows: the search returns the enlarged candidate set and does not cut it back
  // to `k`.
  q.refine_factor = 3;
  auto thirty = index->search(q, nullptr);
  ASSERT_TRUE(thirty.has_value());
  const auto d = distances(**thirty);
  EXPECT_EQ(d.size(), 30u);
  EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
  // More rows are asked for than exist. All 400 come back, with no padding up to 1000.
  q.k = 1000;
  q.refine_factor.reset();
  EXPECT_EQ((*index->search(q, nullptr))->num_rows(), 400);
  // Probing nothing is not an error. The batch is empty but keeps both columns, so callers can
  // read it like any other result.
  q.nprobes = 0;
  auto none = index->search(q, nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->num_rows(), 0);
  EXPECT_EQ((*none)->schema()->field(0)->name(), "_distance");
  EXPECT_EQ((*none)->schema()->field(1)->name(), "_rowid");
}

TEST_F(LegacyIvfTest, PartitionReaderAndIncludedFragmentsLeaveTheCacheUnchanged) {
  auto index = open();
  ASSERT_NE(index, nullptr);
  auto stream = index->partition_reader(2, true);
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  auto batch = stream->next();
  ASSERT_TRUE(batch && batch->has_value());
  // The first batch already holds the whole partition.
  EXPECT_EQ((**batch)->num_rows(), int64_t(index->ivf_model().lengths[2]));
  auto fragments = index->calculate_included_frags();
  ASSERT_TRUE(fragments.has_value());
  EXPECT_EQ(fragments->to_vector(), (std::vector<uint32_t>{0}));
  // Pending cache work is run before counting, so that an insertion still waiting to be applied
  // would show up in the count.
  partitions().run_pending_tasks();
  EXPECT_EQ(partitions().entry_count(), 0u);
  // The counterpart: a search of the same partition does cache it, so the zero above is not due to
  // a cache that never fills.
  ASSERT_TRUE(index->search_in_partition(2, query_of(row(0), 1, 1), nullptr).has_value());
  partitions().run_pending_tasks();
  EXPECT_EQ(partitions().entry_count(), 1u);
  EXPECT_TRUE(partitions().contains(std::string(kUuid) + "-ivf-2"));
}

TEST_F(LegacyIvfTest, TwoConcurrentSearchesReadAPartitionOnce) {
  // Slow reads widen the window in which both searches miss the cache.
  auto slow =
      std::make_shared<objstore::testing::FaultInjectingStore>(quarn_io::new_memory_store());
  auto counting = std::make_shared<objstore::testing::CountingStore>(slow);
  Dataset dataset = testing::index_only_dataset(counting);
  ASSERT_TRUE(testing::build_ivf_pq_index(dataset, kUuid, vectors_, 16, 4, 4, DistanceType::L2)
                  .has_value());
  // Returns how many reads the given number of simultaneous searches of partition 1 causes. Each
  // call takes a new session, so it starts with an empty cache, and resets the counter after
  // opening, so only the partition load is counted.
  auto reads_of_searches = [&](int searches) {
    dataset.session = new_session();
    auto index = open_vector_index(dataset, "embedding", kUuid);
    EXPECT_TRUE(index.has_value());
    counting->reset();
    // Set after the opening, so only the partition load is slowed. Threads that happen to run one
    // after another find the partition in the cache and give the same count, so the test does not
    // fail on unlucky timing.
    slow->delay(Operation::Get, std::chrono::milliseconds(20));
    std::vector<std::thread> threads;
    for (int i = 0; i < searches; ++i) {
      threads.emplace_back([&] {
        auto found = (*index)->search_in_partition(1, query_of(row(3), 5, 1), nullptr);
        EXPECT_TRUE(found.has_value());
      });
    }
    for (auto& t : threads) t.join();
    slow->clear();
    return reads(*counting);
  };
  // One search sets the baseline, as a load may take several reads. If the second cache check
  // under the lock were removed, searches that had missed together would each read and the later
  // counts would exceed it.
  const size_t one = reads_of_searches(1);
  EXPECT_GT(one, 0u);
  EXPECT_EQ(reads_of_searches(2), one);
  EXPECT_EQ(reads_of_searches(8), one);
}

TEST_F(LegacyIvfTest, ADroppedDatasetFailsLaterLoads) {
  auto index = open();
  ASSERT_NE(index, nullptr);
  // Destroys the dataset and with it the session, while `index` keeps the index object alive. Had
  // the index held the session strongly, the load would still succeed.
  dataset_.reset();
  auto refused = index->search(query_of(row(0), 10, 2), nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Internal);
  EXPECT_THAT(refused.error().to_string(),
              HasSubstr("attempt to use index after dataset was destroyed"));
}

TEST_F(LegacyIvfTest, CosineIndexNormalisesTheQueryAndHasAnL2Quantizer) {
  // Replaces the L2 index from `SetUp`. No new session is needed, because nothing has opened that
  // index yet.
  ASSERT_TRUE(
      testing::build_ivf_pq_index(*dataset_, kUuid, vectors_, 16, 4, 4, DistanceType::Cosine)
          .has_value());
  auto index = open();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->metric_type(), DistanceType::Cosine);
  const auto* pq = index->sub_index()->as_any().as<PQIndex>();
  ASSERT_NE(pq, nullptr);
  EXPECT_EQ(pq->metric_type(), DistanceType::Cosine);
  // For vectors of length 1 the squared L2 distance is 2 − 2·cos, so both orders agree and the
  // quantizer can work in L2 while the index still reports cosine.
  EXPECT_EQ(pq->pq().distance_type, DistanceType::L2);
  // A scaled query is the same cosine query.
  std::vector<float> scaled = row(21);
  for (float& v : scaled) v *= 7.0f;
  auto found = index->search(query_of(scaled, 3, 4), nullptr);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(row_ids(**found).front(), 21u);
  // The key also has 2 values where the index has 16, yet the error names the type: normalising
  // comes first and refuses integers.
  quarn_index::Query ints;
  ints.key = columnar::Int32Array::from({1, 2});
  ints.k = 1;
  EXPECT_THAT(index->search(ints, nullptr).error().to_string(),
              HasSubstr("Normalize only supports float array, got: Int32"));
}

// A hand-made `VectorIndex` message of the stages named.
pb::Index message_of(const std::vector<std::string>& stages, int metric = 0) {
  pb::Index index;
  auto* vector = index.mutable_vector_index();
  vector->set_dimension(4);
  // The cast lets a test store a number outside the enumeration, such as the 4 in the stage table.
  vector->set_metric_type(static_cast<pb::VectorMetricType>(metric));
  for (const std::string& name : stages) {
    auto* stage = vector->add_stages();
    if (name == "Ivf") {
      auto* ivf = stage->mutable_ivf();
      // Eight floats at dimension 4 make two centroids, (0, 1, 2, 3) and (4, 5, 6, 7). The
      // matching offsets and lengths are zero, so both partitions are empty.
      for (int i = 0; i < 8; ++i) ivf->add_centroids(float(i));
      ivf->add_offsets(0);
      ivf->add_offsets(0);
      ivf->add_lengths(0);
      ivf->add_lengths(0);
    } else if (name == "Pq") {
      auto* pq = stage->mutable_pq();
      pq->set_num_bits(8);
      pq->set_num_sub_vectors(2);
      pq->set_dimension(4);
      // 8 bits give 256 codes for each of 2 sub-vectors of 2 floats: 2 × 256 × 2 = 1024 = 256 × 4
      // values.
      for (int i = 0; i < 256 * 4; ++i) pq->add_codebook(float(i % 7));
    } else if (name == "Flat") {
      stage->mutable_flat();
    } else if (name == "Transform") {
      stage->mutable_transform();
    } else if (name == "DiskAnn") {
      stage->mutable_disk_ann();
    }
  }
  return index;
}

// Shows that `Flat` stages are skipped around a valid list, that the order of `Ivf` and `Pq`
// matters, and that `Ivf` cannot stand alone while `Pq` can. A list with nothing left after the
// skipping gets a different message from one with a wrong combination.
TEST(OpenLegacyVectorIndexTest, StageTable) {
  struct Case {
    std::vector<std::string> stages;
    int metric;
    std::string error;  // empty: opens
  };
  const std::vector<Case> cases = {
      {{"Ivf", "Pq"}, 1, ""},
      {{"Pq"}, 0, ""},
      {{"Flat", "Ivf", "Pq", "Flat"}, 2, ""},
      {{"Pq", "Ivf"}, 0, "Invalid vector index stages: [Pq, Ivf]"},
      {{"Ivf"}, 0, "Invalid vector index stages: [Ivf]"},
      {{"Transform"}, 0, "Invalid vector index stages: [Transform]"},
      {{}, 0, "Invalid index stages: []"},
      {{"Flat", "Flat"}, 0, "Invalid index stages: [Flat, Flat]"},
      {{"Ivf", "DiskAnn"}, 0, "DiskANN support is removed from Quarn."},
      {{"Ivf", "Pq"}, 4, "unknown enumeration value 4"},
  };
  for (const Case& c : cases) {
    // A store and dataset per case, so no file or cached index carries over under the shared id.
    auto counting =
        std::make_shared<objstore::testing::CountingStore>(quarn_io::new_memory_store());
    Dataset dataset = testing::index_only_dataset(counting);
    ASSERT_TRUE(quarn_index::testing::write_layout01_index(
                    *dataset.object_store, quarn_index::vector_index_file(dataset.base, kUuid), "",
                    message_of(c.stages, c.metric))
                    .has_value());
    auto index = open_vector_index(dataset, "v", kUuid);
    const std::string name = ::testing::PrintToString(c.stages);
    if (!c.error.empty()) {
      ASSERT_FALSE(index.has_value()) << name;
      EXPECT_THAT(index.error().to_string(), HasSubstr(c.error)) << name;
      // An unknown metric number fails as `IO`; wrong stage lists fail as `Index`.
      EXPECT_EQ(index.error().kind(), c.metric == 4 ? QuarnErrorKind::IO : QuarnErrorKind::Index);
      // Nothing is cached: the next opening reads again.
      counting->reset();
      EXPECT_FALSE(open_vector_index(dataset, "v", kUuid).has_value());
      EXPECT_GT(reads(*counting), 0u);
      continue;
    }
    ASSERT_TRUE(index.has_value()) << name << ": " << index.error().to_string();
    // `Pq` alone is the only single-stage list that opens. It yields a bare `PQIndex` with a
    // codebook but no loaded codes, so searching it is an error and not an empty result.
    if (c.stages.size() == 1) {
      const auto* pq = (*index)->as_any().as<PQIndex>();
      ASSERT_NE(pq, nullptr);
      EXPECT_THAT((*index)->search(query_of({0, 0, 0, 0}, 1, 1), nullptr).error().to_string(),
                  HasSubstr("PQIndex::search: PQ is not initialized"));
      continue;
    }
    const auto* ivf = (*index)->as_any().as<LegacyIVFIndex>();
    ASSERT_NE(ivf, nullptr) << name;
    EXPECT_EQ(ivf->metric_type(), DistanceType(c.metric));
    const auto* pq = ivf->sub_index()->as_any().as<PQIndex>();
    ASSERT_NE(pq, nullptr);
    EXPECT_EQ(pq->metric_type(), DistanceType(c.metric));
    // Metric 1 is the exception: its quantizer uses L2, while the other metrics pass through
    // unchanged.
    EXPECT_EQ(pq->pq().distance_type, c.metric == 1 ? DistanceType::L2 : DistanceType(c.metric));
  }
}

TEST(OpenLegacyVectorIndexTest, AnIndexMessageWithoutImplementationIsInternal) {
  Dataset dataset = testing::index_only_dataset(quarn_io::new_memory_store());
  // The message has a name but no index kind set. It is well formed, so the failure comes from the
  // missing content and is reported as `Internal`.
  pb::Index bare;
  bare.set_name("x");
  ASSERT_TRUE(
      quarn_index::testing::write_layout01_index(
          *dataset.object_store, quarn_index::vector_index_file(dataset.base, kUuid), "", bare)
          .has_value());
  auto index = open_vector_index(dataset, "v", kUuid);
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().kind(), QuarnErrorKind::Internal);
  EXPECT_THAT(index.error().to_string(), HasSubstr("Index proto was missing implementation field"));
}

TEST(OpenLegacyVectorIndexTest, LegacyIvfNeedsALoadableSubIndex) {
  Dataset dataset = testing::index_only_dataset(quarn_io::new_memory_store());
  auto pq_stage = message_of({"Ivf", "Pq"});
  ASSERT_TRUE(
      quarn_index::testing::write_layout01_index(
          *dataset.object_store, quarn_index::vector_index_file(dataset.base, kUuid), "", pq_stage)
          .has_value());
  auto index = open_vector_index(dataset, "v", kUuid);
  ASSERT_TRUE(index.has_value());
  // Offers an opened IVF index as the sub-index of another. The null reader does no harm, because
  // the refusal comes before the reader is used, and the error text contains the nested index's
  // own `text()`.
  auto nested = legacy_ivf_new(dataset.session, "u", (*index)->ivf_model(), nullptr, *index,
                               DistanceType::L2);
  ASSERT_FALSE(nested.has_value());
  EXPECT_THAT(nested.error().to_string(),
              HasSubstr("IVF sub index must be loadable, got: Ivf(l2) -> PQ(m=2, nbits=8, l2)"));
}

// Planted rows among 10,000 random 768-dimensional rows come back among the 10 nearest.
TEST(LegacyIvfRecallTest, PlantedRowsAreAmongTheTopTen) {
  constexpr size_t kRows = 10'000, kDim = 768, kPlanted = 5;
  std::vector<float> vectors = quarn_index::testing::uniform_values(kRows * kDim, 11);
  const std::vector<float> target = quarn_index::testing::uniform_values(kDim, 12);
  std::mt19937 random(13);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<uint64_t> planted;
  for (size_t i = 0; i < kPlanted; ++i) {
    // Gives rows 17, 1948, 3879, 5810 and 7741: five different places spread over the data, so no
    // planted row overwrites another.
    const size_t at = (i * 1931 + 17) % kRows;
    planted.push_back(at);
    // Noise of deviation 0.01 over 768 dimensions puts a planted row at a squared distance of
    // about 768 × 0.0001 ≈ 0.077 from the target.
    for (size_t j = 0; j < kDim; ++j) vectors[at * kDim + j] = target[j] + noise(random);
  }
  Dataset dataset = testing::index_only_dataset(quarn_io::new_memory_store());
  ASSERT_TRUE(testing::build_ivf_pq_index(dataset, kUuid, vectors, kDim, 16, 96, DistanceType::L2)
                  .has_value());
  auto index = open_vector_index(dataset, "embedding", kUuid);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  auto found = (*index)->search(query_of(target, 10, 8), nullptr);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  const std::vector<uint64_t> top = row_ids(**found);
  // Only membership is checked, not order: product codes give approximate distances, so rows this
  // close to each other may change places. Ten results for five planted rows leave some slack.
  for (const uint64_t row : planted) {
    EXPECT_NE(std::find(top.begin(), top.end(), row), top.end()) << row;
  }
}

}  // namespace
}  // namespace quarn
