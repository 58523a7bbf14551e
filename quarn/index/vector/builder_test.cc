/*
 * Exercises the IVF builder stage by stage, then end to end on small tables. The fixture writes a
 * table and makes a builder without IVF parameters, so tests that go past the first stage hand in
 * a model, and mostly a quantizer, themselves; a stage whose result is already set is skipped,
 * which lets a test isolate the one it is about. Fakes stand in for the shuffle reader and the
 * transform to expose read order and concurrency. Part files are read back from the builder's
 * temporary folder, so the builder must outlive those reads. Expected partitions follow from the
 * synthetic rows: even rows lie near the first centroid, odd rows near the second.
 */
#include "quarn/index/vector/builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/base/log.h"
#include "quarn-arrow/record_batch.h"
#include "quarn-core/compute_pool.h"
#include "quarn-core/read_batch_params.h"
#include "quarn-file/v2/reader.h"
#include "quarn-index/vector/pq/product_quantizer.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/scheduler.h"
#include "quarn-io/storage_options.h"
#include "quarn/dataset/delete.h"
#include "quarn/index/index_testing.h"
#include "quarn/index/vector/ivf/v2_testing.h"

namespace quarn {
namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;

constexpr int32_t kDim = 4;
// Names the existing index in the tests that write index files for a table and open them again;
// both calls must use the same value.
constexpr std::string_view kUuid = "0e2c4d6f-1a3b-4c5d-8e9f-a0b1c2d3e4f5";

// Values are laid out vector after vector, so with the default dimension 12 floats make 3 vectors.
// The result is dereferenced unchecked, so the count must be a multiple of `dim`.
std::shared_ptr<const columnar::FixedSizeListArray> floats(std::vector<float> values,
                                                           int32_t dim = kDim) {
  return *columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::move(values)), dim);
}

// A batch of `vector` then `_rowid`.
RecordBatchRef vector_rows(std::vector<float> values, std::vector<uint64_t> ids) {
  // The batch length comes from the vectors, so `ids` must hold one id per vector: 8 floats go
  // with 2 ids. The column order is the one the shuffle and the partition build expect.
  auto vectors = floats(std::move(values));
  auto schema =
      columnar::Schema::make({columnar::Field::make("vector", vectors->type(), true),
                              columnar::Field::make("_rowid", columnar::DataType::uint64(), true)});
  return *columnar::RecordBatch::make(
      schema, {vectors, columnar::UInt64Array::from(std::move(ids))}, vectors->length());
}

std::vector<uint64_t> row_ids_of(const columnar::RecordBatch& batch) {
  auto ids = columnar::downcast<columnar::UInt64Array>(batch.column_by_name("_rowid"));
  return {ids->values().begin(), ids->values().end()};
}

// Partition sizes and batches as given; records the partitions it was asked to read.
class FakeShuffleReader final : public quarn_index::ShuffleReader {
 public:
  FakeShuffleReader(std::vector<std::size_t> sizes, std::map<std::size_t, RecordBatchRef> rows)
      : sizes_(std::move(sizes)), rows_(std::move(rows)) {}
  // The partition is recorded before the lookup, so even a read that finds nothing shows up in
  // `reads()`. A partition absent from `rows_` yields no stream whatever `sizes_` says about it;
  // that mismatch is how a test provokes the "is empty" error.
  Result<std::optional<BatchStream>> read_partition(std::size_t p) const override {
    {
      std::lock_guard lock(mu_);
      reads_.push_back(p);
    }
    auto found = rows_.find(p);
    if (found == rows_.end()) return std::optional<BatchStream>();
    return std::optional<BatchStream>(BatchStream::from_values({found->second}));
  }
  // Sizes are independent of the batches in `rows_`, and `at` throws for a partition beyond the
  // list, so a test must give one size per partition it builds.
  Result<std::size_t> partition_size(std::size_t p) const override { return sizes_.at(p); }
  std::vector<std::size_t> reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::vector<std::size_t> sizes_;
  std::map<std::size_t, RecordBatchRef> rows_;
  // Mutable with the lock because `read_partition` is const and partition tasks may call it from
  // several threads at once.
  mutable std::mutex mu_;
  mutable std::vector<std::size_t> reads_;
};

// Every batch of one part file, and the file's schema metadata.
struct PartFile {
  std::vector<RecordBatchRef> batches;
  columnar::SchemaRef schema;
};

// Opens the file through a scheduler on the local store, as part files are written there, and
// drains the whole range. The schema is taken from the stream rather than from a batch, so its
// metadata can be checked even if no batch comes out.
PartFile read_part(const objstore::Path& path) {
  auto store = quarn_io::local_store();
  auto budget = *quarn_io::default_io_buffer_size(store->io_parallelism);
  auto scheduler = *quarn_io::ScanScheduler::create(store, budget);
  auto file = *scheduler->open_file(path, 0);
  auto reader = *quarn_file::v2::open_file_reader(std::move(file), std::nullopt, nullptr, {}, {});
  auto read = *reader->read_stream(quarn_core::ReadBatchParams::range_full(), 4096, 4, "");
  PartFile part;
  part.schema = read.schema;
  while (auto item = read.stream.next()) part.batches.push_back(**item);
  return part;
}

// Vectors i of `rows`: partition i % 2's centre (10 or -10 on axis 0) plus small offsets.
std::vector<float> clustered(uint32_t rows) {
  std::vector<float> values;
  for (uint32_t i = 0; i < rows; ++i) {
    // Row 3, for example, becomes (-9.7, 0, 0.15, 1.3). The axis 0 offset is at most 0.6, so the
    // sign of that axis decides the partition, while axis 2 grows with i and keeps the rows
    // distinct.
    const float centre = i % 2 == 0 ? 10.0f : -10.0f;
    values.insert(values.end(), {centre + 0.1f * float(i % 7), 0.2f * float(i % 3),
                                 0.05f * float(i), 1.0f + 0.1f * float(i % 5)});
  }
  return values;
}

// The order matters: the centroid at 10 is partition 0 and the one at -10 is partition 1, so a row
// of `clustered` belongs to partition i % 2. Tests that check ids by parity depend on this.
std::shared_ptr<const columnar::FixedSizeListArray> two_centroids() {
  return floats({10, 0, 0, 1, -10, 0, 0, 1});
}

class IvfBuilderTest : public testing::IndexTable {
 protected:
  // Column `id` repeats the row's position. The tests use that same number as row id, so the
  // predicate "id = 2" deletes the row they know as row 2.
  DatasetPtr table(const std::vector<float>& values, bool nullable = true) {
    auto list = floats(values);
    std::vector<int32_t> ids(static_cast<std::size_t>(list->length()));
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = int32_t(i);
    auto schema =
        columnar::Schema::make({columnar::Field::make("vector", list->type(), nullable),
                                columnar::Field::make("id", columnar::DataType::int32())});
    return write(schema,
                 {*columnar::RecordBatch::make(
                     schema, {list, columnar::Int32Array::from(std::move(ids))}, list->length())});
  }
  // No IVF parameters are passed, so stage 1 cannot train and a test must set a model to get past
  // it. The same holds for the quantizer when `params` is left out.
  IvfIndexBuilder builder(IvfPair pair, DatasetPtr dataset, DistanceType distance,
                          std::optional<QuantizerBuildParams> params = std::nullopt) {
    SubIndexBuildParams sub = std::monostate{};
    // HNSW parameters are filled in only for pairs with that sub-index, because `ivf_builder_new`
    // refuses parameters of another kind. The values are small to keep the graph build short.
    if (has_hnsw_sub_index(pair)) {
      quarn_index::HnswBuildParams hnsw;
      hnsw.max_level = 3;
      hnsw.m = 8;
      hnsw.ef_construction = 40;
      sub = hnsw;
    }
    auto shuffler = quarn_index::FileShuffler::create(std::nullopt, 2);
    auto made =
        ivf_builder_new(pair, std::move(dataset), "vector", quarn_io::Path::from("t/_indices/x"),
                        distance, ShufflerRef(std::move(*shuffler)), std::nullopt, params, sub);
    EXPECT_TRUE(made.has_value()) << made.error();
    return std::move(*made);
  }
  static quarn_index::IvfModel model() {
    quarn_index::IvfModel ivf;
    ivf.centroids = two_centroids();
    return ivf;
  }
};

// ---- transform_tasks ----

// Tags each batch's first row id into a shared log; batch i waits `delays[i]` first.
class RecordingTransform final : public quarn_index::VectorTransformer {
 public:
  explicit RecordingTransform(std::vector<int> delays) : delays_(std::move(delays)) {}
  std::string debug() const override { return "RecordingTransform"; }
  // The first row id of the batch doubles as the index into `delays_`, so ids must be below its
  // size. Id 99 is the signal to fail. The finish log and the running count are updated before
  // that check, so a failing batch is counted like the others.
  Result<RecordBatchRef> transform(const RecordBatchRef& batch) const override {
    const int now = ++running_;
    int seen = max_running_.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends as
    // soon as another thread has stored a value at least as large: with now = 3 and a stored 4,
    // nothing is written.
    while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
    }
    const uint64_t id = row_ids_of(*batch).front();
    std::this_thread::sleep_for(std::chrono::milliseconds(delays_.at(id)));
    {
      std::lock_guard lock(mu_);
      finished_.push_back(id);
    }
    --running_;
    if (id == 99) return std::unexpected(quarn_core::QuarnError::index("transform failed"));
    return batch;
  }
  int max_running() const { return max_running_; }
  std::vector<uint64_t> finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::vector<int> delays_;
  mutable std::atomic<int> running_{0};
  mutable std::atomic<int> max_running_{0};
  mutable std::mutex mu_;
  mutable std::vector<uint64_t> finished_;
};

TEST(TransformTasksTest, KeepsInputOrderAndBoundsTasksInFlight) {
  // Later batches finish first under a limit of 4; a limit of 1 runs one at a time.
  struct Case {
    std::size_t limit;
    int expected_max;
  };
  for (const Case& c : {Case{1, 1}, Case{4, 4}}) {
    // The delays fall with the id, so under a limit of 4 batch 3 can finish first and output in
    // completion order would show up as a wrong sequence.
    auto recording = std::make_shared<RecordingTransform>(std::vector<int>{80, 60, 40, 20});
    auto transformer = std::make_shared<quarn_index::IvfTransformer>();
    transformer->transforms.push_back(recording);
    std::vector<RecordBatchRef> input;
    for (uint64_t i = 0; i < 4; ++i) input.push_back(vector_rows({1, 2, 3, 4}, {i}));
    auto out = transform_tasks(BatchStream::from_values(input), transformer, c.limit);
    std::vector<uint64_t> order;
    while (auto item = out.next()) {
      ASSERT_TRUE(item->has_value()) << item->error();
      order.push_back(row_ids_of(***item).front());
    }
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2, 3})) << c.limit;
    // An upper bound rather than equality, because how many tasks really overlap depends on the
    // pool's threads and on scheduling.
    EXPECT_LE(recording->max_running(), c.expected_max);
    // With a single task in flight even the completion order must match the input. With 4 it
    // depends on timing, so it is not checked.
    if (c.limit == 1) {
      EXPECT_EQ(recording->finished(), (std::vector<uint64_t>{0, 1, 2, 3}));
    }
  }
}

TEST(TransformTasksTest, ErrorsComeOutAtTheirPositionAndTheStreamGoesOn) {
  // A hundred zero delays make id 99, the failing one, a valid index.
  auto recording = std::make_shared<RecordingTransform>(std::vector<int>(100, 0));
  auto transformer = std::make_shared<quarn_index::IvfTransformer>();
  transformer->transforms.push_back(recording);
  std::vector<std::expected<RecordBatchRef, quarn_core::QuarnError>> input;
  input.push_back(vector_rows({1, 2, 3, 4}, {0}));
  // This item is already an error when it enters, so its own message must come out second, without
  // passing through the transform.
  input.push_back(std::unexpected(quarn_core::QuarnError::io(
      quarn_core::make_boxed_error(quarn_core::MessageError("read failed")))));
  input.push_back(vector_rows({1, 2, 3, 4}, {99}));
  input.push_back(vector_rows({1, 2, 3, 4}, {2}));
  auto out = transform_tasks(BatchStream::from_items(std::move(input)), transformer, 3);
  std::vector<std::string> seen;
  while (auto item = out.next()) {
    seen.push_back(item->has_value() ? std::to_string(row_ids_of(***item).front())
                                     : item->error().to_string());
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "0");
  EXPECT_NE(seen[1].find("read failed"), std::string::npos) << seen[1];
  EXPECT_NE(seen[2].find("transform failed"), std::string::npos) << seen[2];
  // The batch after both errors still arrives, so an error takes one position and does not end the
  // stream. The loop that collects the results relies on this to reach 4 entries.
  EXPECT_EQ(seen[3], "2");
}

// ---- stages and their checks ----

TEST_F(IvfBuilderTest, EachStageRefusesAMissingField) {
  // A null dataset and no model: stage 1 runs first, so its message is the one that must surface.
  auto made = builder(IvfPair::FlatFlat, nullptr, DistanceType::L2);
  auto ran = ivf_builder_build(made);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_NE(ran.error().to_string().find("dataset not set before loading or building IVF"),
            std::string::npos);
  // A model and a quantizer given: the shuffle is the first stage to run.
  ivf_builder_set_ivf(made, model());
  ivf_builder_set_quantizer(made, quarn_index::FlatQuantizer{kDim});
  ran = ivf_builder_build(made);
  ASSERT_FALSE(ran.has_value());
  EXPECT_NE(ran.error().to_string().find("dataset not set before shuffling"), std::string::npos)
      << ran.error();

  auto fresh = builder(IvfPair::FlatFlat, table(clustered(4)), DistanceType::L2);
  // With a table and a reader in place, the model and then the quantizer are what is missing, so
  // the two messages below also pin the order of the checks.
  fresh.shuffle_reader = empty_shuffle_reader(2);
  ran = ivf_builder_build_partitions(fresh);
  ASSERT_FALSE(ran.has_value());
  EXPECT_NE(ran.error().to_string().find("IVF not set before building partitions"),
            std::string::npos);
  ivf_builder_set_ivf(fresh, model());
  ran = ivf_builder_build_partitions(fresh);
  ASSERT_FALSE(ran.has_value());
  EXPECT_NE(ran.error().to_string().find("quantizer not set before building partition"),
            std::string::npos);
  // The model is set by now but the quantizer is not. The stream has no batches, yet the call must
  // fail, because the field checks come before the stream is looked at.
  ran = ivf_builder_shuffle_data(fresh, BatchStream::from_values({}));
  ASSERT_FALSE(ran.has_value());
  EXPECT_NE(ran.error().to_string().find("quantizer not set before shuffle data"),
            std::string::npos);
}

TEST_F(IvfBuilderTest, ShuffleWithoutStreamOrRowsGivesAReaderOfNoRows) {
  auto made = builder(IvfPair::FlatFlat, table(clustered(4)), DistanceType::L2);
  ASSERT_TRUE(ivf_builder_shuffle_data(made, std::nullopt).has_value());
  // Without a model the number of partitions is unknown, so the call succeeds and leaves the
  // reader unset.
  EXPECT_EQ(made.shuffle_reader, nullptr);
  ivf_builder_set_ivf(made, model());
  ivf_builder_set_quantizer(made, quarn_index::FlatQuantizer{kDim});
  base::LogCapture capture(base::LevelFilter::Info);
  ASSERT_TRUE(ivf_builder_shuffle_data(made, BatchStream::from_values({})).has_value());
  EXPECT_TRUE(capture.contains("no data to shuffle"));
  // The reader of no rows takes its partition count from the model's two centroids, so both
  // partitions can be asked for and report 0.
  for (std::size_t p = 0; p < 2; ++p) EXPECT_EQ(*made.shuffle_reader->partition_size(p), 0u);
}

// The cosine sample is normalised and its residuals taken (here: all zero); dot keeps the
// vectors as they are.
TEST_F(IvfBuilderTest, ProductQuantizerTrainsOnNormalisedResidualsForCosineOnly) {
  std::vector<float> values;
  // Vectors (1,0,0,0) to (64,0,0,0) differ only in length. Normalised, each becomes (1,0,0,0),
  // which is exactly the first centroid used below, so every cosine residual is zero.
  for (int i = 1; i <= 64; ++i) values.insert(values.end(), {float(i), 0, 0, 0});
  auto dataset = table(values);
  quarn_index::PQBuildParams params;
  params.num_sub_vectors = 2;
  params.num_bits = 4;
  params.max_iters = 5;
  params.kmeans_redos = 1;
  // With 4 bits the sample is 2^4 × 4 = 64 vectors, exactly the table's row count and the number
  // expected in the log.
  params.sample_rate = 4;
  for (DistanceType distance : {DistanceType::Cosine, DistanceType::Dot}) {
    auto made = builder(IvfPair::FlatPq, dataset, distance, QuantizerBuildParams(params));
    quarn_index::IvfModel ivf;
    ivf.centroids = floats({1, 0, 0, 0, -1, 0, 0, 0});
    ivf_builder_set_ivf(made, ivf);
    base::LogCapture capture(base::LevelFilter::Info);
    auto trained = ivf_builder_train_quantizer(made);
    ASSERT_TRUE(trained.has_value()) << trained.error();
    EXPECT_TRUE(capture.contains("loading training data for quantizer. sample size: 64"));
    const auto& pq = std::get<quarn_index::ProductQuantizer>(*trained);
    // Checked for both metrics: the trained quantizer carries L2 whether the builder was made for
    // cosine or dot.
    EXPECT_EQ(pq.distance_type, DistanceType::L2);
    float largest = 0;
    for (float v : quarn_index::vector_values<float>(*pq.codebook))
      largest = std::max(largest, std::abs(v));
    // Zero residuals leave every codebook entry near 0. For dot the raw lengths up to 64 reach
    // training, so some entry must be well above 10. Skipping normalisation for cosine, or taking
    // residuals for dot, would move these numbers.
    if (distance == DistanceType::Cosine) {
      EXPECT_LT(largest, 1e-5f);
    } else {
      EXPECT_GT(largest, 10.0f);
    }
  }
  // Residuals with a model that has no centroids cannot be taken.
  auto made = builder(IvfPair::FlatPq, dataset, DistanceType::L2, QuantizerBuildParams(params));
  // L2 with a product quantizer takes residuals too, and an empty model has no centroid to
  // subtract.
  ivf_builder_set_ivf(made, quarn_index::IvfModel{});
  auto trained = ivf_builder_train_quantizer(made);
  ASSERT_FALSE(trained.has_value());
  EXPECT_EQ(trained.error().kind(), QuarnErrorKind::Internal);
}

TEST_F(IvfBuilderTest, FlatQuantizerSamplesNothingAndScalarBoundsSpanTheSample) {
  // Two rows, (-2, 0, 1, 3) and (5, 4, 0.5, -1). The scalar quantizer has one range for all
  // dimensions together, so its bounds are -2 from the first row and 5 from the second.
  auto dataset = table({-2, 0, 1, 3, 5, 4, 0.5f, -1});
  auto flat = builder(IvfPair::FlatFlat, dataset, DistanceType::L2, QuantizerBuildParams());
  base::LogCapture capture(base::LevelFilter::Info);
  auto trained = ivf_builder_train_quantizer(flat);
  ASSERT_TRUE(trained.has_value()) << trained.error();
  EXPECT_TRUE(capture.contains("loading training data for quantizer. sample size: 0"));
  // No vectors are sampled, so the dimension has to come from the column's type.
  EXPECT_EQ(std::get<quarn_index::FlatQuantizer>(*trained).dim, 4u);

  auto sq = builder(IvfPair::HnswSq, dataset, DistanceType::L2,
                    QuantizerBuildParams(quarn_index::SQBuildParams{}));
  trained = ivf_builder_train_quantizer(sq);
  ASSERT_TRUE(trained.has_value()) << trained.error();
  const auto& bounds = std::get<quarn_index::ScalarQuantizer>(*trained).bounds;
  EXPECT_EQ(bounds.start, -2.0);
  EXPECT_EQ(bounds.end, 5.0);
}

// ---- the partition stage ----

TEST_F(IvfBuilderTest, PartitionsRunLargestFirstAndSizesListByPartitionId) {
  auto dataset = table(clustered(4));
  auto made = builder(IvfPair::FlatFlat, dataset, DistanceType::L2);
  quarn_index::IvfModel ivf;
  // Four centroids give four partitions, matching the four sizes of the fake reader. The rows come
  // from that reader, so they need not lie near these centroids.
  ivf.centroids = floats({10, 0, 0, 1, -10, 0, 0, 1, 0, 10, 0, 1, 0, -10, 0, 1});
  ivf_builder_set_ivf(made, ivf);
  ivf_builder_set_quantizer(made, quarn_index::FlatQuantizer{kDim});
  std::map<std::size_t, RecordBatchRef> rows;
  uint64_t next_id = 0;
  for (auto [p, n] : {std::pair<std::size_t, uint32_t>{0, 5}, {1, 9}, {2, 9}}) {
    // Ids run on across partitions (0 to 4, 5 to 13, 14 to 22), so no row id occurs twice.
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < n; ++i) ids.push_back(next_id++);
    rows[p] = vector_rows(clustered(n), ids);
  }
  auto reader = std::make_shared<FakeShuffleReader>(std::vector<std::size_t>{5, 9, 9, 0}, rows);
  made.shuffle_reader = reader;
  // The pool takes its size when first used: made before the setting narrows the limit.
  ASSERT_TRUE(quarn_core::compute_runtime().has_value());
  const char* saved = std::getenv("QUARN_CPU_THREADS");
  // The value is copied before `setenv`, which may invalidate the pointer `getenv` returned.
  // Afterwards `saved` is only tested for null, to choose between restoring and unsetting the
  // variable.
  const std::string restore = saved ? saved : "";
  // A limit of one partition in progress makes the recorded read order equal to the order in which
  // partitions are started.
  setenv("QUARN_CPU_THREADS", "1", 1);
  auto built = ivf_builder_build_partitions(made);
  if (saved) {
    setenv("QUARN_CPU_THREADS", restore.c_str(), 1);
  } else {
    unsetenv("QUARN_CPU_THREADS");
  }
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto reads = reader->reads();
  ASSERT_EQ(reads.size(), 3u);  // partition 3 (no rows) is never opened
  // Partitions 1 and 2 both have 9 rows, so their relative order is left open; partition 0 with 5
  // rows must come last.
  EXPECT_EQ((std::set<std::size_t>{reads[0], reads[1]}), (std::set<std::size_t>{1, 2}));
  EXPECT_EQ(reads[2], 0u);
  // The sizes are back in partition order although the work ran largest first. The second number
  // is 0 because the flat sub-index writes an empty batch, and partition 3 records (0, 0) without
  // writing a file.
  EXPECT_EQ(made.partition_sizes, (std::vector<PartitionSize>{{5, 0}, {9, 0}, {9, 0}, {0, 0}}));
  const auto dir = made.temp_folder->path();
  EXPECT_TRUE(std::filesystem::exists(dir / "storage_part1"));
  EXPECT_TRUE(std::filesystem::exists(dir / "index_part1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "storage_part3"));
  // The storage part holds `_rowid` then the vectors, not the shuffle's partition ids.
  PartFile part = read_part(made.temp_path().child("storage_part0"));
  ASSERT_EQ(part.schema->num_fields(), 2);
  EXPECT_EQ(part.schema->field(0)->name(), "_rowid");
  EXPECT_EQ(part.schema->field(1)->name(), "flat");
  // The builder's folder goes with it.
  { IvfIndexBuilder dropped = std::move(made); }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(IvfBuilderTest, ShuffledPartitionsHoldTheVectorColumnAndRowIdOnly) {
  // Through the real shuffle: every shuffled batch carries `__ivf_part_id`.
  auto dataset = table(clustered(10));
  auto made = builder(IvfPair::HnswSq, dataset, DistanceType::L2,
                      QuantizerBuildParams(quarn_index::SQBuildParams{}));
  ivf_builder_set_ivf(made, model());
  quarn_index::ScalarQuantizer sq;
  sq.dim = kDim;
  // The bounds cover the data: axis 0 stays within about ±10.6 and the other axes are much
  // smaller.
  sq.bounds = {-12.0, 12.0};
  ivf_builder_set_quantizer(made, sq);
  // Model and quantizer are given, so the build starts at the shuffle of the table and goes on to
  // the partitions.
  auto built = ivf_builder_build(made);
  ASSERT_TRUE(built.has_value()) << built.error();
  // The graph's batch has one row per node and level.
  ASSERT_EQ(made.partition_sizes.size(), 2u);
  for (const auto& [storage, graph] : made.partition_sizes) {
    // Ten rows alternate between the two centres, five to each. The graph may have more rows than
    // that, since a node that reaches higher levels is listed once per level.
    EXPECT_EQ(storage, 5u);
    EXPECT_GE(graph, 5u);
  }
  for (int p = 0; p < 2; ++p) {
    PartFile storage = read_part(made.temp_path().child(storage_part_name(p)));
    ASSERT_EQ(storage.schema->num_fields(), 2);
    EXPECT_EQ(storage.schema->field(1)->name(), "__sq_code");
    ASSERT_NE(quarn_index::metadata_value(storage.schema->metadata(), "storage_metadata"), nullptr);
    PartFile graph = read_part(made.temp_path().child(index_part_name(p)));
    EXPECT_NE(quarn_index::metadata_value(graph.schema->metadata(), "quarn:hnsw"), nullptr);
    for (uint64_t id : row_ids_of(*storage.batches.front())) EXPECT_EQ(id % 2, uint64_t(p));
  }
}

TEST_F(IvfBuilderTest, GatheringFailsForAnEmptyStreamAndAForeignIndex) {
  auto dataset = table(clustered(8));
  // Partition 2 claims 3 rows but has no batch, the contradiction that must be reported as an
  // error rather than give an empty partition.
  auto reader = std::make_shared<FakeShuffleReader>(std::vector<std::size_t>{0, 0, 3},
                                                    std::map<std::size_t, RecordBatchRef>{});
  PartitionBuildContext context;
  context.pair = IvfPair::FlatFlat;
  context.dataset = dataset;
  context.shuffle_reader = reader;
  context.store = dataset->object_store;
  context.column = "vector";
  context.quantizer = quarn_index::FlatQuantizer{kDim};
  auto rows = collect_partition_rows(context, 2);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), QuarnErrorKind::IO);
  EXPECT_NE(rows.error().to_string().find("partition 2 is empty"), std::string::npos);

  // An IVF_FLAT index handed to an IVF_PQ build.
  auto data = testing::partition_vectors(two_centroids(), *floats(clustered(8)),
                                         {0, 1, 0, 1, 0, 1, 0, 1}, {0, 1, 2, 3, 4, 5, 6, 7});
  auto files = testing::layout03_files(IvfPair::FlatFlat, data, DistanceType::L2);
  ASSERT_TRUE(files.has_value()) << files.error();
  ASSERT_TRUE(testing::write_layout03(*dataset, kUuid, *files).has_value());
  auto index = open_current_vector_index(*dataset, "vector", kUuid);
  ASSERT_TRUE(index.has_value()) << index.error();
  context.existing_indices = {*index};
  // The index itself is valid; only the pair differs. The reader claims no rows for partition 0,
  // so the error can only come from the check on the index.
  context.pair = IvfPair::FlatPq;
  rows = collect_partition_rows(context, 0);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_NE(rows.error().to_string().find("existing index is not IVF index"), std::string::npos);

  // The right pair: the index's 4 rows first, then the 3 shuffled ones, two columns.
  context.pair = IvfPair::FlatFlat;
  // Ids 100 to 102 do not exist in the 8-row table. Shuffled rows bring their own vectors, so
  // unlike the rows of the index they need no lookup by id.
  auto shuffled = vector_rows(clustered(3), {100, 101, 102});
  RecordBatchRef with_part = *quarn_arrow::batch_with_appended_column(
      *shuffled, columnar::Field::make("__ivf_part_id", columnar::DataType::uint32(), true),
      columnar::UInt32Array::from(std::vector<uint32_t>{0, 0, 0}));
  context.shuffle_reader = std::make_shared<FakeShuffleReader>(
      std::vector<std::size_t>{3, 0}, std::map<std::size_t, RecordBatchRef>{{0, with_part}});
  rows = collect_partition_rows(context, 0);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // Concatenation uses the first batch's schema, so rows fetched from the table and shuffled rows
  // must agree on their columns. The extra `__ivf_part_id` added above has to be dropped for the
  // count of two to hold.
  auto joined = *columnar::compute::concat_batches(rows->front()->schema(), *rows);
  EXPECT_EQ(joined->num_columns(), 2);
  EXPECT_EQ(row_ids_of(*joined), (std::vector<uint64_t>{0, 2, 4, 6, 100, 101, 102}));
}

TEST_F(IvfBuilderTest, RowsAreFetchedInTakesOfTheBlockSize) {
  std::vector<float> values(10000 * kDim);
  // Integer division gives row r the vector (r, r, r, r), so one float is enough to tell which row
  // came back.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i / kDim);
  auto dataset = table(values);
  PartitionBuildContext context;
  context.dataset = dataset;
  context.store = dataset->object_store;
  context.column = "vector";
  std::vector<uint64_t> ids;
  // Ids are asked for in descending order, so a take that returned rows in table order would be
  // noticed.
  for (uint64_t i = 0; i < 10000; ++i) ids.push_back(9999 - i);
  auto batches = fetch_vectors_by_row_id(context, ids);
  ASSERT_TRUE(batches.has_value()) << batches.error();
  ASSERT_EQ(batches->size(), 3u);
  EXPECT_EQ((*batches)[0]->num_rows(), 4096);
  EXPECT_EQ((*batches)[1]->num_rows(), 4096);
  // 10000 = 4096 + 4096 + 1808: full takes first, the rest in the last one.
  EXPECT_EQ((*batches)[2]->num_rows(), 1808);
  // Rows keep the order of the ids asked for.
  auto first = columnar::downcast<columnar::FixedSizeListArray>((*batches)[0]->column(0));
  EXPECT_EQ(quarn_index::vector_values<float>(*first)[0], 9999.0f);
  EXPECT_EQ(row_ids_of(*(*batches)[2]).back(), 0u);
  EXPECT_TRUE(fetch_vectors_by_row_id(context, {})->empty());
}

// The code bytes of every row of a PQ storage part, by row id.
std::map<uint64_t, std::vector<uint8_t>> codes_by_row(const PartFile& part) {
  // A row id stored twice would have its codes appended a second time, so its entry would be
  // longer than expected and the comparison of the maps would fail.
  std::map<uint64_t, std::vector<uint8_t>> out;
  for (const auto& batch : part.batches) {
    auto ids = row_ids_of(*batch);
    auto codes = columnar::downcast<columnar::FixedSizeListArray>(batch->column(1));
    auto bytes = quarn_index::vector_values<uint8_t>(*codes);
    const std::size_t n = ids.size();
    const std::size_t width = bytes.size() / n;
    for (std::size_t r = 0; r < n; ++r) {
      // Codes are stored by sub-vector, not by row: byte j of all n rows comes before byte j + 1.
      // With n = 5 and a width of 2, row 1 has its codes at positions 1 and 6.
      for (std::size_t j = 0; j < width; ++j) out[ids[r]].push_back(bytes[j * n + r]);
    }
  }
  return out;
}

// Optimising an IVF_PQ index re-encodes its rows as a fresh build of the same model and
// quantizer encodes them, and drops rows deleted since.
TEST_F(IvfBuilderTest, OptimisedProductCodesOfOldRowsEqualAFreshBuildsAndSkipDeletedRows) {
  const std::vector<float> values = clustered(12);
  auto dataset = table(values);
  std::vector<float> book;
  // A fixed codebook of 256 × 4 = 1024 floats between -0.5 and 0.46 replaces training. The old
  // index and both builders use the same one, so differing codes can only come from how the rows
  // were prepared.
  for (int c = 0; c < 256; ++c) {
    for (int j = 0; j < kDim; ++j) book.push_back(0.01f * float((c * 7 + j * 3) % 97) - 0.5f);
  }
  quarn_index::PQBuildParams params;
  params.num_sub_vectors = 2;
  params.num_bits = 8;
  params.codebook = columnar::ArrayRef(columnar::Float32Array::from(std::vector<float>(book)));
  auto pq = *quarn_index::pq_build(*floats(values), params);

  // The existing index: rows 0 to 7.
  std::vector<float> old_values(values.begin(), values.begin() + 8 * kDim);
  auto data = testing::partition_vectors(two_centroids(), *floats(old_values),
                                         {0, 1, 0, 1, 0, 1, 0, 1}, {0, 1, 2, 3, 4, 5, 6, 7});
  auto files = testing::layout03_files(IvfPair::FlatPq, data, DistanceType::L2, *params.codebook);
  ASSERT_TRUE(files.has_value()) << files.error();
  ASSERT_TRUE(testing::write_layout03(*dataset, kUuid, *files).has_value());
  auto index = open_current_vector_index(*dataset, "vector", kUuid);
  ASSERT_TRUE(index.has_value()) << index.error();

  // Takes the half-open range [first, end) of the table's rows, with positions as row ids: (8, 12)
  // gives rows 8 to 11.
  auto rows_of = [&](uint64_t first, uint64_t end) {
    std::vector<uint64_t> ids;
    for (uint64_t i = first; i < end; ++i) ids.push_back(i);
    return vector_rows(
        std::vector<float>(values.begin() + first * kDim, values.begin() + end * kDim), ids);
  };
  auto fresh = builder(IvfPair::FlatPq, dataset, DistanceType::L2);
  ivf_builder_set_ivf(fresh, model());
  ivf_builder_set_quantizer(fresh, pq);
  // Filling the reader by hand makes the build below skip its own shuffle, so with model and
  // quantizer set only the partition stage runs. The transforms are applied here, which is where
  // these rows become residuals.
  ASSERT_TRUE(
      ivf_builder_shuffle_data(fresh, BatchStream::from_values({rows_of(0, 12)})).has_value());
  ASSERT_TRUE(ivf_builder_build(fresh).has_value());

  // Row 2 is deleted after the index was built.
  Dataset changed = *dataset;
  ASSERT_TRUE(delete_rows_by_predicate(changed, "id = 2").has_value());
  auto after = std::make_shared<const Dataset>(changed);
  auto optimised = builder(IvfPair::FlatPq, after, DistanceType::L2);
  ivf_builder_set_ivf(optimised, model());
  ivf_builder_set_quantizer(optimised, pq);
  ivf_builder_set_existing_indices(optimised, {*index});
  ASSERT_TRUE(
      ivf_builder_shuffle_data(optimised, BatchStream::from_values({rows_of(8, 12)})).has_value());
  // Only rows 8 to 11 were shuffled; rows 0 to 7 must come through the existing index. A shuffle
  // of the whole table here would bring the old rows in twice.
  auto built = ivf_builder_build(optimised);
  ASSERT_TRUE(built.has_value()) << built.error();

  for (int p = 0; p < 2; ++p) {
    auto expected = codes_by_row(read_part(fresh.temp_path().child(storage_part_name(p))));
    auto got = codes_by_row(read_part(optimised.temp_path().child(storage_part_name(p))));
    // Row 2 is even and so belongs to partition 0. The fresh build still encoded it, so it is
    // taken out of the expected codes.
    if (p == 0) expected.erase(2);
    EXPECT_EQ(got, expected) << "partition " << p;
  }
  // Partition 0 keeps rows 0, 4, 6, 8 and 10, partition 1 rows 1, 3, 5, 7, 9 and 11. The counts
  // must reflect the live rows, not the 4 + 2 per partition before the deletion.
  EXPECT_EQ(optimised.partition_sizes, (std::vector<PartitionSize>{{5, 0}, {6, 0}}));
}

}  // namespace
}  // namespace quarn
