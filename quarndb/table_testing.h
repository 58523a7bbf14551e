#pragma once

// Small real tables for the database layer's tests: columns `path` (text, not null) and
// `value` (int32) in a temporary folder, opened through a store wrapper of the test's
// choice so that a test can count or fail the calls a table makes.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/uuid.h"
#include "platform/objstore/store_testing.h"
#include "platform/query/exec_test_util.h"
#include "quarn/builder.h"
#include "quarn/dataset/write/insert.h"
#include "quarndb/table.h"

namespace quarndb::testing {

// The regular files under `dir`, at any depth: a change that refuses writes none.
inline size_t count_files(const std::filesystem::path& dir) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    n += entry.is_regular_file();
  }
  return n;
}

inline columnar::SchemaRef path_value_schema() {
  return columnar::Schema::make({columnar::Field::make("path", columnar::DataType::utf8(), false),
                                 columnar::Field::make("value", columnar::DataType::int32())});
}

inline columnar::RecordBatchRef path_rows(std::vector<std::optional<std::string_view>> paths,
                                          std::vector<std::optional<int32_t>> values) {
  auto batch = columnar::RecordBatch::make(
      path_value_schema(), {query::testing::str(paths), query::testing::i32(values)});
  EXPECT_TRUE(batch.has_value());
  return *batch;
}

class BatchesReader final : public quarn_sql::SyncBatchReader {
 public:
  explicit BatchesReader(std::vector<columnar::RecordBatchRef> batches,
                         columnar::SchemaRef schema = path_value_schema())
      : batches_(std::move(batches)), schema_(std::move(schema)) {}
  columnar::SchemaRef schema() const override { return schema_; }
  quarn_core::Result<columnar::RecordBatchRef> next() override {
    ++*reads;
    if (next_ == batches_.size()) return columnar::RecordBatchRef();
    return batches_[next_++];
  }
  // Shared, so that it can be read after the stream has let the reader go.
  std::shared_ptr<int> reads = std::make_shared<int>(0);

 private:
  std::vector<columnar::RecordBatchRef> batches_;
  columnar::SchemaRef schema_;
  size_t next_ = 0;
};

inline std::unique_ptr<quarn_sql::SyncBatchReader> reader_of(
    std::vector<columnar::RecordBatchRef> batches) {
  return std::make_unique<BatchesReader>(std::move(batches));
}

// Passes every call on; `hook` (when set) runs before each one.
class HookedStore final : public objstore::testing::WrappingStore {
 public:
  explicit HookedStore(objstore::ObjectStorePtr inner) : WrappingStore(std::move(inner)) {}
  objstore::Result<void> before(objstore::testing::Operation op) override {
    if (hook) hook(op);
    return {};
  }
  std::function<void(objstore::testing::Operation)> hook;

 protected:
  std::string name() const override { return "HookedStore"; }
};

class TableFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quarndb-table-" + base::Uuid::new_v4().to_string());
    std::filesystem::create_directories(dir_);
    // Through the object store for every call (a "file" table reads and lists its folder
    // directly), so that a store wrapper sees what the table asks.
    uri_ = "file-object-store://" + dir_.string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Creates the table with paths a, b, c (values 1, 2, 3).
  void create_abc() {
    quarn::WriteSettings settings;
    settings.mode = quarn::TableWriteMode::Create;
    commit(path_rows({"a", "b", "c"}, {1, 2, 3}), settings);
  }
  // Appends through a second handle of its own, as another process would.
  void append_elsewhere(columnar::RecordBatchRef batch) {
    quarn::WriteSettings settings;
    settings.mode = quarn::TableWriteMode::Append;
    commit(std::move(batch), settings);
  }

  // Opens the newest version with every store call passing through `wrapper` (when given).
  quarn::Dataset open(std::shared_ptr<objstore::testing::WrappingStore> wrapper = nullptr) {
    auto builder = quarn::DatasetBuilder::from_uri(uri_);
    if (wrapper) {
      quarn_io::ObjectStoreParams params;
      params.store_wrapper = [wrapper](std::shared_ptr<objstore::ObjectStore>) {
        return std::shared_ptr<objstore::ObjectStore>(wrapper);
      };
      builder.with_store_params(std::move(params));
    }
    auto dataset = builder.load();
    EXPECT_TRUE(dataset.has_value()) << dataset.error();
    return std::move(*dataset);
  }
  // A plain store of the folder, for a wrapper to wrap.
  objstore::ObjectStorePtr plain_store() {
    auto resolved = quarn_io::resolve_local_path(dir_.string(), "file-object-store");
    EXPECT_TRUE(resolved.has_value());
    return resolved->store->inner;
  }

  std::shared_ptr<NativeTable> table(
      std::optional<Duration> interval = std::nullopt,
      runtime::Clock& clock = runtime::system_clock(),
      std::shared_ptr<objstore::testing::WrappingStore> wrapper = nullptr) {
    return NativeTable::from_dataset("t", uri_, open(std::move(wrapper)), interval, clock);
  }

  uint64_t count(const BaseTableOps& t, std::optional<std::string> filter = std::nullopt) {
    std::optional<CountRowsFilter> f;
    if (filter) f = CountRowsFilter::sql(*filter);
    auto rows = t.table_count_rows(std::move(f));
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or(0);
  }

  std::filesystem::path dir_;
  std::string uri_;

  // Writes `batch` to the table folder with `settings` (its mode among them).
  void commit(columnar::RecordBatchRef batch, const quarn::WriteSettings& settings) {
    quarn::InsertBuilder builder{uri_, &settings};
    const quarn_core::Schema schema = *quarn_core::schema_from_arrow(*batch->schema());
    auto written = quarn::insert_builder_execute(
        builder, schema,
        quarn::WriteStream{batch->schema(), quarn_sql::BatchStream::from_values({batch})});
    ASSERT_TRUE(written.has_value()) << written.error();
  }
};

}  // namespace quarndb::testing
