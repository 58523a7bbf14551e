#pragma once

// A small real table for the planner and take tests, in a temporary folder: columns
// a (int32, null at every row whose index is 3 mod 7), b (utf8 "b<i>") and s (struct of
// x = 10 i, int32, and y = "y<i>"), written one fragment per append through the insert
// path. Reads can be slowed per file through `DelayStore`.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/uuid.h"
#include "platform/objstore/store_testing.h"
#include "quarn/builder.h"
#include "quarn/dataset/write/insert.h"

namespace quarn::testing {

// Delays every read of an object whose path contains `slow` (while set) and records the
// paths of finished reads in order.
class DelayStore final : public objstore::testing::WrappingStore {
 public:
  explicit DelayStore(objstore::ObjectStorePtr inner) : WrappingStore(std::move(inner)) {}

  objstore::Result<void> before(objstore::testing::Operation) override { return {}; }
  objstore::Result<objstore::Bytes> get_range(const objstore::Path& location,
                                              objstore::Range range) override {
    pause(location);
    auto result = WrappingStore::get_range(location, range);
    finished(location);
    return result;
  }
  objstore::Result<std::vector<objstore::Bytes>> get_ranges(
      const objstore::Path& location, std::span<const objstore::Range> ranges) override {
    pause(location);
    auto result = WrappingStore::get_ranges(location, ranges);
    finished(location);
    return result;
  }

  objstore::Result<objstore::GetResult> get_opts(const objstore::Path& location,
                                                 const objstore::GetOptions& options) override {
    pause(location);
    auto result = WrappingStore::get_opts(location, options);
    finished(location);
    return result;
  }

  void slow_down(std::string part) {
    std::lock_guard lock(mu_);
    slow_ = std::move(part);
    done_.clear();
  }
  std::vector<std::string> done() const {
    std::lock_guard lock(mu_);
    return done_;
  }

 protected:
  std::string name() const override { return "DelayStore"; }

 private:
  void pause(const objstore::Path& location) {
    std::string slow;
    {
      std::lock_guard lock(mu_);
      slow = slow_;
    }
    if (!slow.empty() && location.as_str().find(slow) != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  void finished(const objstore::Path& location) {
    std::lock_guard lock(mu_);
    done_.push_back(location.as_str());
  }

  mutable std::mutex mu_;
  std::string slow_;
  std::vector<std::string> done_;
};

class ScanTable : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("quarn-scan-" + base::Uuid::new_v4().to_string());
    std::filesystem::create_directories(dir_);
    uri_ = dir_.string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static columnar::SchemaRef arrow_schema() {
    using columnar::DataType;
    using columnar::Field;
    return columnar::Schema::make(
        {Field::make("a", DataType::int32()), Field::make("b", DataType::utf8()),
         Field::make("s", DataType::struct_({Field::make("x", DataType::int32()),
                                             Field::make("y", DataType::utf8())}))});
  }
  static quarn_core::Schema table_schema() {
    quarn_core::Schema schema = *quarn_core::schema_from_arrow(*arrow_schema());
    quarn_core::schema_assign_field_ids(schema);
    return schema;
  }
  static bool a_is_null(uint32_t i) { return i % 7 == 3; }

  // Rows [first, first + n).
  static columnar::RecordBatchRef rows(uint32_t first, uint32_t n) {
    std::vector<std::optional<int32_t>> a;
    std::vector<std::string> b, y;
    std::vector<int32_t> x;
    for (uint32_t i = first; i < first + n; ++i) {
      a.push_back(a_is_null(i) ? std::nullopt : std::optional(int32_t(i)));
      b.push_back("b" + std::to_string(i));
      x.push_back(int32_t(10 * i));
      y.push_back("y" + std::to_string(i));
    }
    std::vector<std::string_view> bv(b.begin(), b.end()), yv(y.begin(), y.end());
    const columnar::SchemaRef schema = arrow_schema();
    auto s = *columnar::StructArray::make(
        schema->field(2)->type().fields(),
        {columnar::Int32Array::from(std::move(x)), columnar::StringArray::from(yv)});
    return *columnar::RecordBatch::make(
        schema,
        {columnar::Int32Array::from(std::span<const std::optional<int32_t>>(a)),
         columnar::StringArray::from(bv), s},
        n);
  }

  // One fragment per entry; rows are numbered across fragments.
  DatasetPtr table(const std::vector<uint32_t>& fragment_rows, bool legacy = false) {
    return table_of_version(fragment_rows, legacy ? std::optional(quarn_encoding::QuarnFileVersion(
                                                        quarn_encoding::QuarnFileVersion::Legacy))
                                                  : std::nullopt);
  }
  // The same in files of `version` (absent: the default).
  DatasetPtr table_of_version(const std::vector<uint32_t>& fragment_rows,
                              std::optional<quarn_encoding::QuarnFileVersion> version) {
    uint32_t first = 0;
    for (size_t k = 0; k < fragment_rows.size(); ++k) {
      WriteSettings settings;
      settings.mode = k == 0 ? TableWriteMode::Create : TableWriteMode::Append;
      settings.file_version = version;
      InsertBuilder builder{uri_, &settings};
      auto written = insert_builder_execute(
          builder, table_schema(),
          {arrow_schema(), quarn_sql::BatchStream::from_values({rows(first, fragment_rows[k])})});
      EXPECT_TRUE(written.has_value()) << written.error();
      first += fragment_rows[k];
    }
    return open();
  }

  // The table at its newest version; reads go through `delay_` when asked.
  DatasetPtr open(bool delayed = false) {
    DatasetBuilder builder = DatasetBuilder::from_uri(uri_);
    if (delayed) {
      quarn_io::ObjectStoreParams params;
      params.store_wrapper = [this](std::shared_ptr<objstore::ObjectStore> inner) {
        delay_ = std::make_shared<DelayStore>(std::move(inner));
        return std::shared_ptr<objstore::ObjectStore>(delay_);
      };
      builder.with_store_params(std::move(params));
    }
    auto opened = builder.load();
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (delayed) {
      // Local files are read around the store; under another scheme every read goes
      // through it.
      auto store = std::make_shared<quarn_io::ObjectStore>(*opened->object_store);
      store->scheme = "memory";
      opened->object_store = std::move(store);
    }
    return std::make_shared<const Dataset>(std::move(*opened));
  }

  std::filesystem::path dir_;
  std::string uri_;
  std::shared_ptr<DelayStore> delay_;
};

}  // namespace quarn::testing
