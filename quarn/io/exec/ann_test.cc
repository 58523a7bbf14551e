/*
 * Runs the partition-choosing node and the partition-searching node against fake IVF indices and a
 * two-fragment dataset, and checks their batches, order, statistics, plan rewriting and error
 * texts. A test makes deltas, each of which registers its fake index with the shared opener, then
 * builds a plan over them and collects it. The search plan always has the partition plan as its
 * input, so one run drives both nodes. Since the opener and the test hold the same index object,
 * hooks and failure flags set after a delta is made still act inside the nodes, and recorded keys
 * can be read afterwards.
 */
#include "quarn/io/exec/ann.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>

#include "platform/base/uuid.h"
#include "platform/query/operators.h"
#include "quarn-core/compute_pool.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/io/exec/ann_testing.h"
#include "quarn/manifest_builder.h"

namespace quarn {
namespace {

using quarn_core::row_address;
using quarn_linalg::DistanceType;
using testing::FakeIvfIndex;
using testing::FakePartition;

// One index delta in the forms the nodes need: `record` goes to the search node, `uuid` is the
// text the partition node passes to the opener, and `index` is what the opener hands back. `uuid`
// must be the text form of `record.uuid`, because the search node matches its input's uuids
// against the records.
struct Delta {
  quarn_table::IndexMetadata record;
  std::string uuid;
  std::shared_ptr<FakeIvfIndex> index;
};

// Fragments 0 (offset 2 deleted) and 1 of 10 rows; each delta has one partition per
// fragment, the vector of row (f, i) being (f + 1, i, 0, 0), and the centroids (1, 0, 0, 0)
// and (0, 1, 0, 0).
class AnnNodesTest : public ::testing::Test {
 protected:
  AnnNodesTest() {
    quarn_table::Fragment zero;
    zero.id = 0;
    zero.physical_rows = 10;
    // The deletion file must be written before the dataset is built, since the fragment record
    // carries its description.
    zero.deletion_file = fixture_.write_deletions(0, std::vector<uint32_t>{2});
    quarn_table::Fragment one;
    one.id = 1;
    one.physical_rows = 10;
    dataset_ = std::make_shared<const Dataset>(fixture_.dataset({zero, one}));
  }

  // Registers a new index under a random uuid, so several deltas can live in one test. `offset`
  // shifts the distances the fake index reports: the row that is at 1 without it comes out at 101
  // with an offset of 100.
  Delta delta(DistanceType type = DistanceType::L2, float offset = 0.0f) {
    std::vector<FakePartition> partitions(2);
    for (uint32_t f = 0; f < 2; ++f) {
      for (uint32_t i = 0; i < 10; ++i) {
        // The deleted row (0, 2) is put in the partition too, so only the prefilter can keep it
        // out of a result.
        partitions[f].row_ids.push_back(row_address(f, i));
        partitions[f].vectors.push_back({float(f + 1), float(i), 0, 0});
      }
    }
    Delta out;
    out.record.uuid = base::Uuid::new_v4().bytes();
    out.record.name = "emb_idx";
    out.record.fields = {1};
    out.record.fragment_bitmap =
        serialize_fragment_bitmap(quarn_core::Bitmap32::of(std::vector<uint32_t>{0, 1}));
    // Derived from the record's bytes rather than generated anew, so the two forms name the same
    // index.
    out.uuid = base::Uuid(out.record.uuid).to_string();
    out.index = std::make_shared<FakeIvfIndex>(
        type, std::vector<std::vector<float>>{{1, 0, 0, 0}, {0, 1, 0, 0}}, std::move(partitions),
        offset);
    opener_.add(out.uuid, out.index);
    return out;
  }

  static quarn_index::Query query(std::vector<float> key, uint64_t k, uint64_t nprobes) {
    quarn_index::Query q;
    q.column = "emb";
    q.key = columnar::Float32Array::from(std::move(key));
    q.k = k;
    q.nprobes = nprobes;
    return q;
  }

  query::PlanRef partitions(const std::vector<Delta>& deltas, const quarn_index::Query& q) {
    std::vector<std::string> uuids;
    for (const Delta& d : deltas) uuids.push_back(d.uuid);
    // Dereferenced unchecked, so this helper suits only arguments that `make` accepts; tests of a
    // refused construction call `make` themselves.
    return *ANNIvfPartitionExec::make(dataset_, uuids, q, opener_.opener());
  }

  query::PlanRef search(const std::vector<Delta>& deltas, const quarn_index::Query& q,
                        PrefilterSource source = NoPrefilterSource{}) {
    // Records and uuids are both taken from `deltas` in the same order, which the search node
    // requires of its input.
    std::vector<quarn_table::IndexMetadata> records;
    for (const Delta& d : deltas) records.push_back(d.record);
    return *ANNIvfSubIndexExec::make(partitions(deltas, q), dataset_, records, q, std::move(source),
                                     opener_.opener());
  }

  // A failed run is recorded as a test failure and gives an empty list, so callers assert the
  // batch count before indexing. It also keeps a failure apart from a plan that rightly yields
  // nothing.
  static std::vector<columnar::RecordBatchRef> run(const query::PlanRef& plan) {
    auto batches = query::collect(plan, query::TaskContext::make_default());
    EXPECT_TRUE(batches.has_value()) << batches.error().to_string();
    return batches.value_or(std::vector<columnar::RecordBatchRef>{});
  }

  // Reads column 1 by an unchecked cast, so it takes only batches laid out as `_distance`,
  // `_rowid`.
  static std::vector<uint64_t> row_ids(const columnar::RecordBatch& batch) {
    const auto& ids = static_cast<const columnar::UInt64Array&>(*batch.column(1)).values();
    return {ids.begin(), ids.end()};
  }

  // Success gives "no error", so a test searching for an expected text fails with a readable
  // value.
  static std::string error_of(const query::PlanRef& plan) {
    auto batches = query::collect(plan, query::TaskContext::make_default());
    return batches ? "no error" : batches.error().to_string();
  }

  // Declared before `dataset_` and therefore destroyed after it, so the fixture outlives the
  // member that refers to its deletion file.
  testing::FragmentFixture fixture_;
  DatasetPtr dataset_;
  testing::FakeOpener opener_;
};

TEST_F(AnnNodesTest, PartitionNodeChoosesPerDeltaAndCountsOneRowPerDelta) {
  const Delta a = delta(), b = delta();
  // The key is 0.01 from the first centroid and 0.81 + 1 = 1.81 from the second, in squared
  // distance, so the ids come as 0, 1. Asking for 20 probes of two partitions gives just those
  // two.
  quarn_index::Query q = query({0.9f, 0, 0, 0}, 10, 20);
  query::PlanRef plan = partitions({a, b}, q);
  EXPECT_EQ(plan->name(), "ANNIVFPartitionExec");
  EXPECT_EQ(plan->display(), "ANNIvfPartition: uuid=" + a.uuid + ", nprobes=20, deltas=2");

  const auto batches = run(plan);
  ASSERT_EQ(batches.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(batches[i]->num_rows(), 1);
    const auto& list = static_cast<const columnar::ListArray&>(*batches[i]->column(0));
    const auto& ids = static_cast<const columnar::UInt32Array&>(*list.value(0)).values();
    EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(static_cast<const columnar::StringArray&>(*batches[i]->column(1)).value(0),
              (i == 0 ? a : b).uuid);
  }
  EXPECT_EQ(*batches[0]->schema(), *plan->schema());

  // One row per delta, whatever nprobes: the ids of a delta are one list.
  auto stats = plan->statistics();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->num_rows, query::Estimate<int64_t>::exact(2));

  // Pointer equality: with no children to replace, the node returns itself and not a copy.
  EXPECT_EQ(plan->with_new_children({}).value().get(), plan.get());
  EXPECT_EQ(plan->with_new_children({plan}).error().message(),
            "ANNIVFPartitionExec node does not accept children");
  auto none = ANNIvfPartitionExec::make(dataset_, {}, q, opener_.opener());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), quarn_core::QuarnErrorKind::Execution);
  EXPECT_EQ(none.error().text(), "ANNIVFPartitionExec node: no index found for query");
}

TEST_F(AnnNodesTest, SubIndexSearchesEachChosenPartitionUnderThePrefilter) {
  const Delta a = delta();
  // Squared distances to the centroids are 1 + 10.24 = 11.24 and 2.2² = 4.84, so partition 1
  // leads. Within a partition only (i - 3.2)² varies: 0.04 for row 3, 0.64 for 4, 1.44 for 2, 3.24
  // for 5. Row 5 therefore replaces the deleted row 2 in fragment 0.
  quarn_index::Query q = query({0, 3.2f, 0, 0}, 3, 3);
  query::PlanRef plan = search({a}, q);
  EXPECT_EQ(plan->name(), "ANNSubIndexExec");
  EXPECT_EQ(plan->display(), "ANNSubIndex: name=emb_idx, k=3, deltas=1");
  const auto batches = run(plan);
  // Partition 1 (nearest centroid) first, then fragment 0's nearest three without the
  // deleted offset 2.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(row_ids(*batches[0]),
            (std::vector<uint64_t>{row_address(1, 3), row_address(1, 4), row_address(1, 2)}));
  EXPECT_EQ(row_ids(*batches[1]),
            (std::vector<uint64_t>{row_address(0, 3), row_address(0, 4), row_address(0, 5)}));

  // An upper bound on the rows, not a count: Inexact k × refine × the input's rows.
  q.refine_factor = 5;
  // The node took its own copy of the query, so a changed `q` needs a new plan.
  plan = search({a}, q);
  EXPECT_EQ(plan->display(), "ANNSubIndex: name=emb_idx, k=15, deltas=1");
  auto stats = plan->statistics();
  ASSERT_TRUE(stats.has_value());
  // 3 × 5 × 1: the partition node reports one row for the single delta, however many partitions
  // that row lists.
  EXPECT_EQ(stats->num_rows, query::Estimate<int64_t>::inexact(15));

  // A filter's allow list narrows the searches further.
  auto allowed =
      query::memory_exec(distance_row_id_schema(),
                         {{*columnar::RecordBatch::make(
                             distance_row_id_schema(),
                             {columnar::Float32Array::from({0.0f, 0.0f}),
                              columnar::UInt64Array::from({row_address(0, 9), row_address(1, 0)})},
                             2)}});
  q.refine_factor.reset();
  plan = search({a}, q, FilteredRowIds{*allowed});
  EXPECT_EQ(plan->children().size(), 2u);
  const auto filtered = run(plan);
  ASSERT_EQ(filtered.size(), 2u);
  // Each partition holds just one allowed row, so a batch may be shorter than k = 3.
  EXPECT_EQ(row_ids(*filtered[0]), (std::vector<uint64_t>{row_address(1, 0)}));
  EXPECT_EQ(row_ids(*filtered[1]), (std::vector<uint64_t>{row_address(0, 9)}));

  EXPECT_EQ(plan->with_new_children({}).error().message(),
            "ANNSubIndexExec node must have exactly one or two (prefilter) child");
  // The second child returns as the prefilter plan of the same kind of source, so the rebuilt node
  // again has two children.
  auto rebuilt = plan->with_new_children(plan->children());
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ((*rebuilt)->children().size(), 2u);

  // The allow-list plan serves as a wrong input here: it has `_distance` and `_rowid` but no
  // partition column.
  auto bad = ANNIvfSubIndexExec::make(*allowed, dataset_, {a.record}, q, NoPrefilterSource{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), quarn_core::QuarnErrorKind::Index);
  EXPECT_EQ(bad.error().text(),
            "ANNSubIndexExec node: input schema does not have \"__ivf_part_id\" column");
}

// The second delta's search finishes before the first's has begun to end; its batch still
// comes second.
TEST_F(AnnNodesTest, DeltasComeOutInDeltaOrderWhenTheSecondFinishesFirst) {
  const size_t threads = quarn_core::compute_thread_count().value_or(1);
  // With one thread the first delta's search would hold the only slot while waiting for a second
  // search that could not start. An unknown thread count is treated as one.
  if (threads < 2) GTEST_SKIP() << "needs two searches in flight";
  Delta a = delta(), b = delta(DistanceType::L2, 100.0f);
  std::mutex mu;
  std::condition_variable cv;
  bool second_done = false;
  bool waited = false;
  // Holds the first delta's search until the second's has ended. The predicate is tested under the
  // lock, so a notification sent before the wait begins is not lost.
  a.index->before_search = [&](uint64_t) {
    std::unique_lock lock(mu);
    // A guard against a hang, not a timing assertion.
    waited = cv.wait_for(lock, std::chrono::seconds(30), [&] { return second_done; });
  };
  b.index->after_search = [&](uint64_t) {
    std::lock_guard lock(mu);
    second_done = true;
    cv.notify_all();
  };
  // One probe per delta gives one batch each. The zero key lies equally far from both centroids,
  // and the expected distance of 1 belongs to row (0, 0) at (1, 0, 0, 0), so partition 0 is the
  // one chosen.
  const auto batches = run(search({a, b}, query({0, 0, 0, 0}, 2, 1)));
  EXPECT_TRUE(waited);
  ASSERT_EQ(batches.size(), 2u);
  const auto distance = [](const columnar::RecordBatchRef& batch) {
    return static_cast<const columnar::Float32Array&>(*batch->column(0)).value(0);
  };
  EXPECT_EQ(distance(batches[0]), 1.0f);
  EXPECT_EQ(distance(batches[1]), 101.0f);
  // The two peaks need not coincide, so their sum is at least the joint peak and bounds it.
  EXPECT_LE(size_t(a.index->max_in_flight() + b.index->max_in_flight()), threads);
}

TEST_F(AnnNodesTest, CosineKeysAreNormalisedForTheChoiceAndEverySearch) {
  const Delta cosine = delta(DistanceType::Cosine), l2 = delta(DistanceType::L2);
  run(search({cosine, l2}, query({3, 4, 0, 0}, 2, 2)));
  // (3, 4) has length 5, giving 3/5 and 4/5; the comparison allows for float rounding.
  const std::vector<float> unit = {0.6f, 0.8f, 0, 0};
  ASSERT_EQ(cosine.index->keys().size(), 3u);  // the choice and two partition searches
  for (const auto& key : cosine.index->keys()) {
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(key[i], unit[i], 1e-6);
  }
  ASSERT_EQ(l2.index->keys().size(), 3u);
  // Compared exactly, because an L2 index must get the key untouched even when a Cosine delta
  // shares the query.
  for (const auto& key : l2.index->keys()) EXPECT_EQ(key, (std::vector<float>{3, 4, 0, 0}));
}

TEST_F(AnnNodesTest, FailuresArriveInTheirDeltasTurnWithTheirPrefixes) {
  Delta a = delta();
  a.index->fail_partitions = true;
  // Runs the partition node alone, so the error can come only from the choice.
  const std::string choice = error_of(partitions({a}, query({0, 0, 0, 0}, 1, 1)));
  EXPECT_NE(choice.find("Failed to find partitions: "), std::string::npos) << choice;
  EXPECT_NE(choice.find("no centroids"), std::string::npos) << choice;

  Delta b = delta();
  b.index->fail_search = true;
  // The choice succeeds for this delta, so the failure arises in the partition search and carries
  // the other prefix.
  const std::string knn = error_of(search({b}, query({0, 0, 0, 0}, 1, 1)));
  EXPECT_NE(knn.find("Failed to calculate KNN: "), std::string::npos) << knn;
  EXPECT_NE(knn.find("partition unreadable"), std::string::npos) << knn;

  // A uuid the opener does not know: the open error's text.
  Delta c = delta();
  // Replaces only the text uuid; the opener still knows the index under its first one, so the
  // lookup fails.
  c.uuid = base::Uuid::new_v4().to_string();
  EXPECT_NE(error_of(partitions({c}, query({0, 0, 0, 0}, 1, 1))).find("no index " + c.uuid),
            std::string::npos);
}

TEST_F(AnnNodesTest, ADeltaWithoutPartitionsYieldsNoBatchButIsOpened) {
  const Delta a = delta();
  // Read before the plan is built, so the difference covers construction as well as execution.
  const int before = opener_.opens();
  // nprobes 0: the choice is empty.
  EXPECT_TRUE(run(search({a}, query({0, 0, 0, 0}, 1, 0))).empty());
  EXPECT_EQ(opener_.opens() - before, 2);  // the choice and the searches
}

}  // namespace
}  // namespace quarn
