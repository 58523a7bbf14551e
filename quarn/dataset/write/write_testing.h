/*
 * Gives each test its own folder, session and counting store. `SetUp` resolves the folder to a
 * plain store, then puts a counter in front of the same inner store. Writes made with the options
 * from `settings` pass through that counter, so a test can compare `writes` before and after a
 * step; settings without the wrapper bypass it. `make_table` builds its versions through `insert`
 * and returns a handle from `open`.
 */
#pragma once

// Tables in temporary folders for the tests of the commit builder and of insert: int32
// columns "a" and "b" (ids 0 and 1), written through `insert_builder_execute`, on a store
// that counts the writes.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/uuid.h"
#include "platform/objstore/store_testing.h"
#include "quarn/builder.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/dataset/write/commit.h"
#include "quarn/dataset/write/insert.h"
#include "quarn/transaction_testing.h"

namespace quarn::testing {

// Counts every call that changes the store.
class RecordingStore final : public objstore::testing::WrappingStore {
 public:
  explicit RecordingStore(objstore::ObjectStorePtr inner) : WrappingStore(std::move(inner)) {}

  // Only the kind of operation is looked at, so the count says that a change was asked for, not
  // that it succeeded. Reads fall to the default branch and leave the count alone.
  objstore::Result<void> before(objstore::testing::Operation op) override {
    using objstore::testing::Operation;
    switch (op) {
      case Operation::Put:
      case Operation::PutMultipart:
      case Operation::Copy:
      case Operation::CopyIfNotExists:
      case Operation::Rename:
      case Operation::RenameIfNotExists:
      case Operation::Delete:
      case Operation::DeleteStream:
        writes.fetch_add(1);
        break;
      default:
        break;
    }
    // An empty result is success, so the counter does not turn any call away.
    return {};
  }
  // Atomic, so that calls arriving from several threads are all counted.
  std::atomic<size_t> writes{0};

 protected:
  std::string name() const override { return "RecordingStore"; }
};

// "a" and "b", int32, ids 0 and 1.
inline quarn_core::Schema ab_schema() {
  auto arrow = columnar::Schema::make({columnar::Field::make("a", columnar::DataType::int32()),
                                       columnar::Field::make("b", columnar::DataType::int32())});
  quarn_core::Schema schema = *quarn_core::schema_from_arrow(*arrow);
  quarn_core::schema_assign_field_ids(schema);
  return schema;
}

// One batch of `rows` rows of the columns of `schema`.
inline WriteStream rows_of(const quarn_core::Schema& schema, uint32_t rows, uint32_t first = 0) {
  // The row count and the first row change places here: `rows_of(schema, 5, 10)` calls
  // `rows_batch(schema, 10, 5)`.
  return {quarn_core::schema_to_arrow(schema),
          quarn_sql::BatchStream::from_values({rows_batch(schema, first, rows)})};
}

class WriteTableFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random uuid keeps tests that run at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("quarn-write-" + base::Uuid::new_v4().to_string());
    std::filesystem::create_directories(dir_);
    uri_ = dir_.string();
    auto resolved = quarn_io::resolve_local_file_uri(uri_);
    ASSERT_TRUE(resolved.has_value());
    plain_ = resolved->store;
    base_ = resolved->path;
    // A copy of the store record, because only the copy may get the counting inner store. Changing
    // `plain_` itself would make the accesses through it count too.
    auto recording = std::make_shared<quarn_io::ObjectStore>(*plain_);
    recording_ = std::make_shared<RecordingStore>(plain_->inner);
    recording->inner = recording_;
    store_ = recording;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Store options that route every call of the write through the recording store.
  quarn_io::ObjectStoreParams recorded() {
    quarn_io::ObjectStoreParams params;
    auto recording = recording_;
    // The store handed in is ignored and the fixture's own is returned, so however often a write
    // opens its store, the calls land in one counter. The captured shared pointer keeps that store
    // alive for as long as the options exist.
    params.store_wrapper = [recording](std::shared_ptr<objstore::ObjectStore>) {
      return std::shared_ptr<objstore::ObjectStore>(recording);
    };
    return params;
  }

  WriteSettings settings(TableWriteMode mode) {
    WriteSettings s;
    s.mode = mode;
    s.store_options = recorded();
    s.session = session_;
    return s;
  }

  Result<Dataset> insert(const WriteSettings& s, uint32_t rows = 5,
                         const quarn_core::Schema& schema = ab_schema()) {
    // The builder holds a pointer to `s`, which therefore has to outlive the execute call below.
    InsertBuilder builder{uri_, &s};
    return insert_builder_execute(builder, schema, rows_of(schema, rows));
  }

  // A table of `versions` versions: a create, then appends of 5 rows each.
  Dataset make_table(uint64_t versions, WriteSettings s = {}) {
    // `s` is a copy, so the caller's record keeps its session and mode. `make_table(3)` creates at
    // v = 1 and appends at 2 and 3, which gives 15 rows. At least one version is needed, since
    // `open` expects a table.
    s.session = session_;
    for (uint64_t v = 1; v <= versions; ++v) {
      s.mode = v == 1 ? TableWriteMode::Create : TableWriteMode::Append;
      auto made = insert(s);
      EXPECT_TRUE(made.has_value()) << made.error().to_string();
    }
    return open();
  }

  Dataset open(SessionPtr session = nullptr) {
    auto opened = DatasetBuilder::from_uri(uri_).with_session(session ? session : session_).load();
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    return *opened;
  }

  size_t count_files(std::string_view folder) {
    std::filesystem::path p = dir_ / folder;
    // Iterating a folder that does not exist would throw, so a missing one counts as empty.
    // Entries are counted without descending into subfolders.
    if (!std::filesystem::exists(p)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(p), {}));
  }
  std::vector<std::string> file_names(std::string_view folder) {
    std::vector<std::string> out;
    std::filesystem::path p = dir_ / folder;
    if (!std::filesystem::exists(p)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(p))
      out.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path dir_;
  std::string uri_;
  quarn_io::ObjectStorePtr plain_;
  quarn_io::ObjectStorePtr store_;  // the plain store's objects through `recording_`
  std::shared_ptr<RecordingStore> recording_;
  quarn_io::Path base_;
  // GoogleTest constructs a new fixture object for each test, so no session is carried from one
  // test to the next.
  SessionPtr session_ = new_session();
};

inline void expect_error_text(const quarn_core::QuarnError& error, quarn_core::QuarnErrorKind kind,
                              std::string_view text) {
  EXPECT_EQ(error.kind(), kind) << error.to_string();
  EXPECT_NE(error.to_string().find(text), std::string::npos) << error.to_string();
}

}  // namespace quarn::testing
