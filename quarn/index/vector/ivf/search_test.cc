// Whole-index searches that must end: many threads searching indices opened afresh (every
// partition load cold, so the searches meet in the partition loads and their reads), and
// each index kind built and searched in turn over Float64 vectors. A search that waits for
// work no thread is left to run never returns, so each case runs in a child process of its
// own under a time limit, which turns a hang into a failure instead of a stuck suite.

#include "quarn/index/vector/ivf/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base/random.h"
#include "platform/base/uuid.h"
#include "platform/runtime/child_testing.h"
#include "quarn-core/compute_pool.h"
#include "quarn-io/io_pool.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/vector_search.h"
#include "quarn/index/create.h"
#include "quarn/index/index_testing.h"
#include "quarn/index/vector/build.h"
#include "quarn/index/vector/open.h"

namespace quarn {
namespace {

using quarn_index::HnswBuildParams;
using quarn_index::PQBuildParams;
using quarn_index::SQBuildParams;
using quarn_linalg::DistanceType;

constexpr int32_t kDim = 16;
constexpr std::string_view kCaseVariable = "QUARN_IVF_SEARCH_CASE";

IvfBuildParams ivf_stage(uint64_t partitions) {
  IvfBuildParams p;
  p.num_partitions = partitions;
  p.max_iters = 5;
  return p;
}

PQBuildParams pq_stage() {
  PQBuildParams p;
  p.num_sub_vectors = 4;
  p.num_bits = 8;
  p.max_iters = 5;
  p.kmeans_redos = 1;
  p.sample_rate = 256;
  return p;
}

HnswBuildParams hnsw_stage() {
  HnswBuildParams p;
  p.m = 8;
  p.ef_construction = 40;
  return p;
}

struct Kind {
  std::string name;
  std::vector<BuildStage> stages;
  IndexFormatVersion version;
};

std::vector<Kind> kinds(uint64_t partitions) {
  return {
      {"IVF_FLAT", {ivf_stage(partitions)}, IndexFormatVersion::V3},
      {"IVF_PQ", {ivf_stage(partitions), pq_stage()}, IndexFormatVersion::V3},
      {"IVF_HNSW_SQ",
       {ivf_stage(partitions), hnsw_stage(), SQBuildParams{}},
       IndexFormatVersion::V3},
      {"legacy IVF_PQ", {ivf_stage(partitions), pq_stage()}, IndexFormatVersion::Legacy},
  };
}

// A table of `rows` random vectors in column "vec", of floats or doubles.
class SearchTable : public testing::IndexTable {
 public:
  void TestBody() override {}
  using IndexTable::SetUp;
  using IndexTable::TearDown;

  DatasetPtr make(std::size_t rows, bool doubles) {
    base::Random random(17);
    std::vector<double> values(rows * kDim);
    for (double& v : values) v = random.next_double() * 2 - 1;
    columnar::ArrayRef flat;
    if (doubles) {
      flat = columnar::Float64Array::from(std::vector<double>(values));
    } else {
      flat = columnar::Float32Array::from(std::vector<float>(values.begin(), values.end()));
    }
    auto list = *columnar::FixedSizeListArray::make(flat, kDim);
    auto schema = columnar::Schema::make({columnar::Field::make("vec", list->type())});
    values_ = std::move(values);
    doubles_ = doubles;
    return write(schema, {*columnar::RecordBatch::make(schema, {list}, int64_t(rows))});
  }
  std::string uri() const { return dir_.string(); }

  quarn_index::Query query(std::size_t row, uint64_t nprobes) const {
    quarn_index::Query query;
    const auto first = values_.begin() + std::ptrdiff_t(row * kDim);
    if (doubles_) {
      query.key = columnar::Float64Array::from(std::vector<double>(first, first + kDim));
    } else {
      query.key = columnar::Float32Array::from(std::vector<float>(first, first + kDim));
    }
    query.k = 10;
    query.nprobes = nprobes;
    query.ef = 40;
    return query;
  }

 private:
  std::vector<double> values_;
  bool doubles_ = false;
};

// "" when the search ran and its nearest row was found, else what went wrong.
std::string check_search(const quarn_index::VectorIndexOps& index, const SearchTable& table,
                         std::size_t row, uint64_t nprobes) {
  auto found = index.search(table.query(row, nprobes), nullptr);
  if (!found) return found.error().to_string();
  auto ids =
      std::dynamic_pointer_cast<const columnar::UInt64Array>((*found)->column_by_name("_rowid"));
  if (!ids || ids->length() == 0) return "no rows found";
  return "";
}

// Eight threads search each kind's index, opened afresh in each round, so that every round
// loads every partition again while the other threads load theirs.
std::string cold_concurrent_searches() {
  constexpr std::size_t kRows = 3000;
  constexpr uint64_t kPartitions = 16;
  constexpr int kRounds = 6;
  constexpr std::size_t kThreads = 8;
  SearchTable table;
  table.SetUp();
  DatasetPtr dataset = table.make(kRows, /*doubles=*/false);
  std::string outcome;
  for (const Kind& kind : kinds(kPartitions)) {
    const std::string uuid = base::Uuid::new_v4().to_string();
    auto built = build_vector_index(dataset, "vec", "idx", uuid,
                                    VectorIndexParams(kind.stages, DistanceType::L2, kind.version));
    if (!built) return kind.name + " build: " + built.error().to_string();
    for (int round = 0; round < kRounds && outcome.empty(); ++round) {
      auto fresh = DatasetBuilder::from_uri(table.uri()).load();
      if (!fresh) return fresh.error().to_string();
      auto index = open_vector_index(*fresh, "vec", uuid);
      if (!index) return kind.name + " open: " + index.error().to_string();
      std::vector<std::string> errors(kThreads);
      std::vector<std::thread> threads;
      for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (std::size_t q = 0; q < 2 && errors[t].empty(); ++q) {
            errors[t] = check_search(**index, table, (t * 373 + q * 101) % kRows, kPartitions);
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      for (const std::string& error : errors) {
        if (!error.empty() && outcome.empty()) outcome = kind.name + " search: " + error;
      }
    }
  }
  table.TearDown();
  return outcome.empty() ? "ok" : outcome;
}

// Each kind that takes Float64 vectors built over them and searched before the next is
// built (the flat and graph kinds refuse doubles).
std::string float64_kinds_in_turn() {
  constexpr std::size_t kRows = 1000;
  SearchTable table;
  table.SetUp();
  DatasetPtr dataset = table.make(kRows, /*doubles=*/true);
  std::string outcome;
  for (const Kind& kind : kinds(4)) {
    if (kind.name.find("PQ") == std::string::npos) continue;
    const std::string uuid = base::Uuid::new_v4().to_string();
    auto built = build_vector_index(dataset, "vec", "idx", uuid,
                                    VectorIndexParams(kind.stages, DistanceType::L2, kind.version));
    if (!built) {
      outcome += kind.name + " build: " + built.error().to_string() + "; ";
      continue;
    }
    auto index = open_vector_index(*dataset, "vec", uuid);
    if (!index) {
      outcome += kind.name + " open: " + index.error().to_string() + "; ";
      continue;
    }
    for (std::size_t row : {3u, 500u, 999u}) {
      std::string error = check_search(**index, table, row, 4);
      if (!error.empty()) {
        outcome += kind.name + " search: " + error + "; ";
        break;
      }
    }
  }
  table.TearDown();
  return outcome.empty() ? "ok" : outcome;
}

// The child's side: runs the case its environment names and prints the outcome.
TEST(IvfSearchEnds, Child) {
  const char* name = std::getenv(std::string(kCaseVariable).c_str());
  if (!name) GTEST_SKIP() << "run by the other IvfSearchEnds tests in a child process";
  const std::string which = name;
  std::string outcome = "no case " + which;
  if (which == "cold") outcome = cold_concurrent_searches();
  if (which == "float64") outcome = float64_kinds_in_turn();
  std::printf("\nRESULT %s\n", outcome.c_str());
  std::fflush(stdout);
}

// Runs the case in a child process of this executable, with several compute threads
// whatever the machine (the searches must meet on the pool); "hung" past `limit`.
std::string run_child(const std::string& name, std::chrono::seconds limit) {
  return runtime::testing::run_child_case("IvfSearchEnds.Child", kCaseVariable, name, limit,
                                          {"QUARN_CPU_THREADS=4"});
}

using Rows = std::vector<std::pair<float, uint64_t>>;

// The (`_distance`, `_rowid`) pairs of a search's batch, in order.
Rows rows_of(const columnar::RecordBatch& batch) {
  auto distances = columnar::downcast<columnar::Float32Array>(batch.column_by_name("_distance"));
  auto ids = columnar::downcast<columnar::UInt64Array>(batch.column_by_name("_rowid"));
  Rows out;
  for (int64_t i = 0; i < batch.num_rows(); ++i)
    out.emplace_back(distances->value(i), ids->value(i));
  return out;
}

// A partition's residual is the key less its centroid, element by element, the same bits as
// through the centroid's own array: single precision read in place (here from centroids that
// are a slice of their lists), double precision through the engine's arithmetic. A partition
// without a centroid is refused.
TEST(IvfSearch, PartitionResidualsAreTheKeyLessTheirCentroid) {
  const std::vector<float> items = {9, 9, 9, 0.1f, -2, 3e-3f, 7, 1e30f, -0.0f, 5, 2.5f, -1};
  auto lists = columnar::FixedSizeListArray::make(columnar::Float32Array::from(items), 3).value();
  quarn_index::IvfModel model;
  model.centroids = columnar::downcast<columnar::FixedSizeListArray>(lists->slice(1, 3));
  const std::vector<float> values = {1, -0.0f, 4};
  const columnar::ArrayRef key = columnar::Float32Array::from(values);
  for (std::size_t p = 0; p < 3; ++p) {
    const auto got = ivf_partition_residual(key, model, p).value();
    const auto want = ivf_residual(key, *quarn_index::ivf_model_centroid(model, p)).value();
    const auto* a = columnar::as<columnar::Float32Array>(*got);
    const auto* b = columnar::as<columnar::Float32Array>(*want);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(std::bit_cast<uint32_t>(a->values()[i]), std::bit_cast<uint32_t>(b->values()[i]));
      EXPECT_EQ(std::bit_cast<uint32_t>(a->values()[i]),
                std::bit_cast<uint32_t>(values[i] - items[(p + 1) * 3 + i]));
    }
  }
  quarn_index::IvfModel wide;
  wide.centroids = columnar::FixedSizeListArray::make(
                       columnar::Float64Array::from(std::vector<double>{1, 2, 3.5}), 3)
                       .value();
  const columnar::ArrayRef double_key = columnar::Float64Array::from(std::vector<double>{4, 4, 4});
  const auto residual = ivf_partition_residual(double_key, wide, 0).value();
  EXPECT_EQ(columnar::as<columnar::Float64Array>(*residual)->values()[2], 0.5);
  const auto missing = ivf_partition_residual(key, model, 3);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), quarn_core::QuarnErrorKind::Index);
  EXPECT_EQ(missing.error().text(), "partition centroid 3 does not exist");
}

// The rows and distances of a whole-index search: those of its partition searches, merged
// nearest first. The same for a caller on an application thread (which takes its share of
// the partitions), on a thread of the I/O pool (which leaves them all to the compute pool)
// and inside a compute-pool task.
TEST(IvfSearch, EveryCallerGetsTheMergedPartitionSearches) {
  constexpr std::size_t kRows = 1200;
  constexpr uint64_t kPartitions = 8;
  SearchTable table;
  table.SetUp();
  DatasetPtr dataset = table.make(kRows, /*doubles=*/false);
  for (const Kind& kind : kinds(kPartitions)) {
    SCOPED_TRACE(kind.name);
    const std::string uuid = base::Uuid::new_v4().to_string();
    ASSERT_TRUE(build_vector_index(dataset, "vec", "idx", uuid,
                                   VectorIndexParams(kind.stages, DistanceType::L2, kind.version))
                    .has_value());
    auto index = open_vector_index(*dataset, "vec", uuid);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    // With a refine factor each partition gives more rows, and a share's later partitions
    // leave out more of those its earlier ones already beat (k × refine stays within the
    // graph's ef of 40).
    for (const auto& [row, refine] :
         {std::pair<std::size_t, uint32_t>{5, 0}, {400, 0}, {1111, 0}, {5, 4}, {1111, 3}}) {
      SCOPED_TRACE(::testing::Message() << "row " << row << ", refine " << refine);
      quarn_index::Query query = table.query(row, 5);
      if (refine != 0) query.refine_factor = refine;
      auto partitions = (*index)->find_partitions(query);
      ASSERT_TRUE(partitions.has_value());
      Rows expected;
      for (uint32_t partition : (*partitions)->values()) {
        auto part = (*index)->search_in_partition(partition, query, nullptr);
        ASSERT_TRUE(part.has_value()) << part.error().to_string();
        for (const auto& found : rows_of(**part)) expected.push_back(found);
      }
      std::stable_sort(expected.begin(), expected.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      expected.resize(std::min<std::size_t>(expected.size(), query.k * std::max(refine, 1u)));
      ASSERT_FALSE(expected.empty());

      const auto search = [&] { return (*index)->search(query, nullptr); };
      auto here = search();
      ASSERT_TRUE(here.has_value()) << here.error().to_string();
      EXPECT_EQ(rows_of(**here), expected);
      auto on_io = quarn_io::io_pool().spawn_blocking(search).get();
      ASSERT_TRUE(on_io.has_value()) << on_io.error().to_string();
      ASSERT_TRUE(on_io->has_value()) << on_io->error().to_string();
      EXPECT_EQ(rows_of(***on_io), expected);
      auto on_compute = quarn_core::spawn_compute_task(search).get();
      ASSERT_TRUE(on_compute.has_value()) << on_compute.error().to_string();
      EXPECT_EQ(rows_of(**on_compute), expected);
    }
  }
  table.TearDown();
}

// The scanner's road through the partition and sub-index nodes, whose sort keeps the
// k × refine nearest of the partition batches, finds the very rows and distances of the
// bare whole-index search, also where k × refine is large enough for later partitions to
// leave rows out (150 rows a partition). Run with several compute threads as well, where
// the searches run at once and share what they found.
TEST(IvfSearch, TheScannersRoadFindsWhatTheBareSearchFinds) {
  constexpr std::size_t kRows = 1200;
  SearchTable table;
  table.SetUp();
  DatasetPtr dataset = table.make(kRows, /*doubles=*/false);
  const std::string column = "vec";
  for (const Kind& kind : kinds(8)) {
    SCOPED_TRACE(kind.name);
    Dataset indexed = *dataset;
    ASSERT_TRUE(create_index(indexed, std::span(&column, 1), quarn_index::EngineIndexType::Vector,
                             std::string("idx"),
                             VectorIndexParams(kind.stages, DistanceType::L2, kind.version), true)
                    .has_value());
    const auto table_now = std::make_shared<const Dataset>(std::move(indexed));
    auto list = load_indices(*table_now);
    ASSERT_TRUE(list.has_value() && (*list)->size() == 1u);
    auto index =
        open_vector_index(*table_now, column, base::Uuid((*list)->front().uuid).to_string());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    for (const auto& [row, k, nprobes] :
         {std::tuple<std::size_t, uint64_t, uint64_t>{5, 10, 3}, {400, 40, 5}, {1111, 120, 8}}) {
      SCOPED_TRACE(::testing::Message() << "row " << row << ", k " << k);
      quarn_index::Query query = table.query(row, nprobes);
      query.k = k;
      query.ef = std::max<uint64_t>(k, 40);
      auto bare = (*index)->search(query, nullptr);
      ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
      auto scanner = new_dataset_scanner(table_now);
      ASSERT_TRUE(scanner.has_value());
      ASSERT_TRUE(project_by_column_names(*scanner, {}).has_value());
      scanner->set_with_row_id();
      ASSERT_TRUE(scanner_nearest(*scanner, column, query.key, k).has_value());
      scanner->nearest->nprobes = nprobes;
      scanner->nearest->ef = query.ef;
      auto road = scanner_collect_batch(*scanner);
      ASSERT_TRUE(road.has_value()) << road.error().to_string();
      EXPECT_EQ(rows_of(**road), rows_of(**bare));
    }
  }
  table.TearDown();
}

TEST(IvfSearchEnds, ConcurrentColdSearchesOfEveryKind) {
  EXPECT_EQ(run_child("cold", std::chrono::seconds(60)), "ok");
}

TEST(IvfSearchEnds, EachKindBuiltAndSearchedInTurnOverDoubles) {
  EXPECT_EQ(run_child("float64", std::chrono::seconds(60)), "ok");
}

}  // namespace
}  // namespace quarn
