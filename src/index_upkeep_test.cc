#include "src/index_upkeep.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/base/log.h"
#include "quarn-sql/exec.h"
#include "quarndb/index.h"
#include "quarndb/query_builder.h"
#include "src/home_testing.h"
#include "src/index_images.h"
#include "src/path_utils.h"

namespace zelvo_client {
namespace {

class BatchReader final : public quarn_sql::SyncBatchReader {
 public:
  explicit BatchReader(columnar::RecordBatchRef batch) : batch_(std::move(batch)) {}
  columnar::SchemaRef schema() const override { return IMG_IDX_SCHEMA; }
  quarn_core::Result<columnar::RecordBatchRef> next() override {
    return std::exchange(batch_, nullptr);
  }

 private:
  columnar::RecordBatchRef batch_;
};

class IndexUpkeepTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    auto opened = open_db();
    ASSERT_TRUE(opened) << app_error_display(opened.error());
    db_ = std::make_shared<ImageDb>(std::move(*opened));
  }

  // Appends `count` rows with random vectors, every tenth without one, straight to the
  // table, so that no upkeep runs beside the test's own.
  void add_rows(size_t count) {
    std::mt19937 random(static_cast<uint32_t>(rows_ + 1));
    std::normal_distribution<float> normal;
    std::vector<ImgIdxRow> rows;
    for (size_t i = 0; i < count; ++i, ++rows_) {
      ImgIdxRow row;
      row.id = new_hex_id();
      row.path = "/pics/" + std::to_string(rows_) + ".png";
      row.name = std::to_string(rows_) + ".png";
      row.root = "/pics";
      row.sign = "s";
      row.thumbnail = "/t/" + row.id + ".png";
      if (rows_ % 10 != 0) {
        row.embedding.emplace(kEmbeddingDimension);
        for (float& v : *row.embedding) v = normal(random);
        row.idxed = true;
      }
      rows.push_back(std::move(row));
    }
    auto batch = img_idx_batch(rows);
    ASSERT_TRUE(batch) << app_error_display(batch.error());
    quarndb::AddDataRequest request;
    request.data = std::make_unique<BatchReader>(*batch);
    request.embedding_registry = db_->embedding_registry;
    auto added = db_->table->table_add(std::move(request));
    ASSERT_TRUE(added) << added.error();
  }

  std::optional<quarndb::IndexStatistics> vector_index() const {
    auto stats = db_->table->table_index_stats(kVectorIndexName);
    EXPECT_TRUE(stats) << stats.error();
    return stats ? *stats : std::nullopt;
  }

  // The table's fragments and their physical rows.
  std::vector<uint64_t> fragment_rows() const {
    const std::any held = db_->table->as_any();
    const auto* native = std::any_cast<const quarndb::NativeTable*>(&held);
    EXPECT_TRUE(native != nullptr && *native != nullptr);
    if (native == nullptr || *native == nullptr) return {};
    auto guard = (*native)->dataset().get();
    EXPECT_TRUE(guard) << guard.error();
    std::vector<uint64_t> rows;
    for (const auto& f : *guard->dataset()->manifest->fragments) {
      rows.push_back(f.physical_rows.value_or(0));
    }
    return rows;
  }

  std::shared_ptr<ImageDb> db_;
  size_t rows_ = 0;
};

TEST_F(IndexUpkeepTest, NothingBelow256Rows) {
  add_rows(255);
  const uint64_t version = db_->table->table_version().value();
  base::LogCapture logs;
  check_or_build_idx(db_);
  EXPECT_FALSE(vector_index());
  EXPECT_EQ(db_->table->table_version().value(), version);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(IndexUpkeepTest, BuildsAt256AndNeverAgain) {
  add_rows(200);
  add_rows(56);
  base::LogCapture logs;
  check_or_build_idx(db_);
  auto built = vector_index();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->index_type, quarndb::IndexType::IvfPq);
  EXPECT_EQ(built->distance_type, quarndb::DistanceType::L2);
  EXPECT_EQ(built->num_indexed_rows + built->num_unindexed_rows, 256u);
  for (const auto& record : logs.records()) EXPECT_NE(record.level, base::LogLevel::Error);

  add_rows(44);
  const uint64_t version = db_->table->table_version().value();
  check_or_build_idx(db_);
  EXPECT_EQ(db_->table->table_version().value(), version);  // neither rebuilt nor replaced
  auto after = vector_index();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->num_indexed_rows, built->num_indexed_rows);
  EXPECT_EQ(after->num_indexed_rows + after->num_unindexed_rows, 300u);
}

// The application's write pattern: one small fragment per batch. Upkeep gathers them into
// larger fragments and keeps the index covering the rows, without touching full fragments.
TEST_F(IndexUpkeepTest, SmallBatchesAreCompactedAndIndexedAsTheyGather) {
  add_rows(300);
  check_or_build_idx(db_);
  ASSERT_TRUE(vector_index());
  // The indexed fragment counts among the small ones.
  const uint64_t batches = kCompactAtFragments - 1;
  for (uint64_t i = 0; i + 1 < batches; ++i) add_rows(5);
  check_or_build_idx(db_);  // one short of the threshold: nothing changes
  EXPECT_EQ(fragment_rows().size(), kCompactAtFragments - 1);
  add_rows(5);
  check_or_build_idx(db_);
  // The indexed fragment and the unindexed ones are compacted apart.
  EXPECT_EQ(fragment_rows(), (std::vector<uint64_t>{300, 5 * batches}));
  EXPECT_EQ(db_->table->table_count_rows(std::nullopt).value(), 300 + 5 * batches);

  // A full fragment stays as it is; rows past the threshold join the index.
  add_rows(kCompactTargetRows);
  add_rows(kOptimizeAtUnindexedRows);
  check_or_build_idx(db_);
  auto index = vector_index();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->num_unindexed_rows, 0u);
  EXPECT_EQ(index->num_indexed_rows, db_->table->table_count_rows(std::nullopt).value());
  EXPECT_EQ(fragment_rows(), (std::vector<uint64_t>{300, 5 * batches, kCompactTargetRows,
                                                    kOptimizeAtUnindexedRows}));
}

TEST_F(IndexUpkeepTest, AFailedBuildIsOneErrorLine) {
  add_rows(256);
  auto full = db_->table->table_version();
  ASSERT_TRUE(full);
  add_rows(1);
  // A table checked out at an older version refuses every change, the build included.
  ASSERT_TRUE(db_->table->table_checkout(*full));
  base::LogCapture logs;
  check_or_build_idx(db_);
  std::vector<base::LogRecord> errors;
  for (const auto& record : logs.records()) {
    if (record.level == base::LogLevel::Error) errors.push_back(record);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "zelvo_client::image_idx");
  EXPECT_EQ(errors[0].message,
            "check_or_build_idx error: Internal error: Invalid input, table cannot be modified "
            "when a specific version is checked out");
  ASSERT_TRUE(db_->table->table_checkout_latest());
  EXPECT_FALSE(vector_index());
  check_or_build_idx(db_);  // the next batch's run tries again
  EXPECT_TRUE(vector_index());
}

// The manifests in the table's `_versions` folder.
size_t manifest_count(const std::filesystem::path& home) {
  size_t n = 0;
  const auto folder = home / ".zelvo" / "db" / "img_idx.quarn" / "_versions";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    n += entry.path().extension() == ".manifest";
  }
  return n;
}

// Every row of a handle, read to the end of its stream.
Result<uint64_t> rows_read(quarndb::QueryResultStream stream) {
  uint64_t rows = 0;
  while (auto item = stream.next()) {
    if (!*item) return std::unexpected(AppError(std::move(item->error())));
    rows += uint64_t((**item)->num_rows());
  }
  return rows;
}

// Versions that stopped being the newest more than the grace ago go with their files;
// those a reader may still use stay: the one an older handle holds and the one a search
// under way reads, both newer than that.
TEST_F(IndexUpkeepTest, OldVersionsArePrunedAndThoseInUseKept) {
  using namespace std::chrono_literals;
  const UpkeepOptions options{.prune_grace = 1s};
  for (uint64_t i = 0; i < kPruneEveryVersions; ++i) add_rows(5);
  const size_t before = manifest_count(home_);
  std::this_thread::sleep_for(2500ms);
  add_rows(5);  // newest at the edge of the grace: kept
  std::this_thread::sleep_for(2500ms);
  add_rows(5);
  auto older = open_db();
  ASSERT_TRUE(older) << app_error_display(older.error());
  auto reading = quarndb::query_execute(quarndb::new_query_builder(db_->table), {});
  ASSERT_TRUE(reading) << reading.error();
  add_rows(5);

  check_or_build_idx(db_, options);
  EXPECT_GT(before, kPruneEveryVersions);
  EXPECT_LE(manifest_count(home_), 4u);
  const uint64_t all = 5 * (kPruneEveryVersions + 3);
  EXPECT_EQ(db_->table->table_count_rows(std::nullopt).value(), all);
  auto from_older =
      rows_read(quarndb::query_execute(quarndb::new_query_builder(older->table), {}).value());
  ASSERT_TRUE(from_older) << app_error_display(from_older.error());
  EXPECT_EQ(*from_older, all - 5);
  auto from_reading = rows_read(std::move(*reading));
  ASSERT_TRUE(from_reading) << app_error_display(from_reading.error());
  EXPECT_EQ(*from_reading, all - 5);

  // Below the next step of versions nothing is listed or pruned again.
  add_rows(5);
  const size_t after = manifest_count(home_);
  check_or_build_idx(db_, options);
  EXPECT_EQ(manifest_count(home_), after);
}

}  // namespace
}  // namespace zelvo_client
