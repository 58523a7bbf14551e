/*
 * Builds small fragments, schemas, index records and transactions in memory, and gives tests a
 * table in a temporary folder to commit them to. The fixture's `create()` turns fragments and the
 * two-column schema into a version 1 manifest, `open()` loads a dataset from the same folder, and
 * `commit()` runs a transaction against that dataset. `create()` has to come before `open()`,
 * since `SetUp` leaves the folder empty. `RacingHandler` wraps another commit handler, so a test
 * can put it in `handler_` and let a second commit land in the middle of its own.
 */
#pragma once

// Small records and tables for the tests of transactions and commits.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/uuid.h"
#include "quarn-core/roaring_bitmap.h"
#include "quarn/builder.h"
#include "quarn/commit.h"
#include "quarn/manifest_builder.h"
#include "quarn/transaction.h"

namespace quarn::testing {

// The default field ids match `two_column_schema()`. No data file is written: `fragment(3)` merely
// names "f3.quarn" and claims 10 rows.
inline Fragment fragment(uint64_t id, uint64_t rows = 10, std::vector<int32_t> fields = {0, 1}) {
  Fragment f;
  f.id = id;
  f.files.push_back(DataFile{"f" + std::to_string(id) + ".quarn", std::move(fields), {0, 1}, 2, 0});
  f.physical_rows = rows;
  return f;
}

inline std::vector<Fragment> fragments(std::initializer_list<uint64_t> ids) {
  std::vector<Fragment> out;
  for (uint64_t id : ids) out.push_back(fragment(id));
  return out;
}

// "a" (int32, id 0) and "b" (utf8, id 1).
inline quarn_core::Schema two_column_schema() {
  auto arrow = columnar::Schema::make({columnar::Field::make("a", columnar::DataType::int32()),
                                       columnar::Field::make("b", columnar::DataType::utf8())});
  quarn_core::Schema schema = *quarn_core::schema_from_arrow(*arrow);
  // Without assigned ids the columns would not line up with the field ids 0 and 1 that
  // `fragment()` lists.
  quarn_core::schema_assign_field_ids(schema);
  return schema;
}

// Fills the whole id with `n`, so equal numbers give equal ids. Indices that must differ need
// different numbers.
inline IndexId index_id(uint8_t n) {
  IndexId id{};
  id.fill(n);
  return id;
}

// `covered` as nullopt leaves the bitmap unset, while an empty vector stores the bitmap of no
// fragments; the two are different states.
inline IndexMetadata index_on(std::string name, std::vector<int32_t> fields,
                              std::optional<std::vector<uint32_t>> covered, uint8_t id = 1) {
  IndexMetadata index;
  index.uuid = index_id(id);
  index.name = std::move(name);
  index.fields = std::move(fields);
  index.dataset_version = 1;
  if (covered)
    index.fragment_bitmap = serialize_fragment_bitmap(quarn_core::Bitmap32::of(*covered));
  index.index_details = IndexMetadata::Details{"/quarn.table.BTreeIndexDetails", ""};
  return index;
}

// The index must carry a bitmap that parses; one made by `index_on` with nullopt has none.
inline std::vector<uint32_t> bitmap_ids(const IndexMetadata& index) {
  return parse_fragment_bitmap(*index.fragment_bitmap)->to_vector();
}

// The default read version is the one `create()` writes.
inline Transaction txn(Operation op, uint64_t read_version = 1) {
  return new_transaction(read_version, std::move(op));
}

inline std::vector<uint64_t> ids_of(const std::vector<Fragment>& fragments) {
  std::vector<uint64_t> out;
  for (const Fragment& f : fragments) out.push_back(f.id);
  return out;
}

// Lands another writer's transaction (`race`, run once) just before the first manifest write
// it is asked for, so that this write loses the race for its version.
class RacingHandler final : public quarn_table::CommitHandler {
 public:
  RacingHandler(quarn_table::CommitHandlerPtr inner, std::function<void()> race)
      : inner_(std::move(inner)), race_(std::move(race)) {}
  std::string name() const override { return "RacingHandler"; }
  // `race` is moved out under the lock but run after it is released, because it may commit through
  // this same handler and `mu_` is not recursive. The exchange leaves `race_` empty, so a nested
  // or later call goes straight to `inner_`. A nested commit counts too: the outer call makes
  // `calls` 1, the nested one 2.
  quarn_table::CommitResult<quarn_io::Path> commit(
      quarn_table::Manifest& manifest, const IndexList* indices, const quarn_io::Path& base,
      const quarn_io::ObjectStore& store, const quarn_table::ManifestWriter& writer,
      quarn_table::ManifestNamingScheme scheme) override {
    std::function<void()> race;
    {
      std::lock_guard lock(mu_);
      ++calls;
      race = std::exchange(race_, nullptr);
    }
    if (race) race();
    return inner_->commit(manifest, indices, base, store, writer, scheme);
  }
  // Written under `mu_` but read directly, so read it when no commit is running.
  int calls = 0;

 private:
  std::mutex mu_;
  quarn_table::CommitHandlerPtr inner_;
  std::function<void()> race_;
};

// A table in a folder of its own: created at version 1 by an Overwrite, opened through the
// builder, committed to through the commit loop.
class TableFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part of the name keeps tests that run at the same time out of each other's
    // folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("quarn-commit-" + base::Uuid::new_v4().to_string());
    std::filesystem::create_directories(dir_);
    uri_ = dir_.string();
    auto resolved = quarn_io::resolve_local_file_uri(uri_);
    ASSERT_TRUE(resolved.has_value());
    store_ = resolved->store;
    base_ = resolved->path;
    handler_ = quarn_table::rename_commit_handler();
  }
  // Also runs when `SetUp` failed; a folder that does not exist is no error for `remove_all`.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Version 1 of the table at `base` (the fixture's table by default).
  void create(std::vector<Fragment> initial = {},
              std::optional<uint64_t> blob_version = std::nullopt,
              std::optional<quarn_io::Path> at = std::nullopt, ManifestWriteConfig config = {}) {
    quarn_io::Path base = at.value_or(base_);
    // Read version 0 stands for "no table yet", matching the null previous manifest passed below.
    Transaction t = new_transaction(0, Overwrite{std::move(initial), two_column_schema(), {}});
    // The transaction file comes first because the manifest is built with its name.
    auto file = write_transaction_file(*store_, base, t);
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    auto built = build_manifest_from_transaction(nullptr, {}, t, *file, config, blob_version);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    auto written = write_manifest_file(*store_, *handler_, base, built->first, nullptr, config,
                                       quarn_table::ManifestNamingScheme::V2);
    ASSERT_TRUE(written.has_value());
  }

  Dataset open() {
    auto opened = DatasetBuilder::from_uri(uri_).with_session(session_).load();
    // An ASSERT needs a function returning void, so this check is an EXPECT.
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    return *opened;
  }

  // `on` may be older than the newest version, which is how a test makes the loop meet commits it
  // has not seen. `handler_` is read at each call; `create()` uses it too, so swap in a
  // `RacingHandler` after creating the table.
  Result<CommittedManifest> commit(const Dataset& on, const Transaction& t,
                                   CommitConfig config = {}, ManifestWriteConfig write = {}) {
    return commit_transaction(on, *store_, handler_, t, write, config,
                              quarn_table::ManifestNamingScheme::V2);
  }

  // Counts direct entries, files and folders alike, without descending; a missing folder counts as
  // 0.
  size_t count_objects(std::string_view folder) {
    std::filesystem::path p = dir_ / folder;
    if (!std::filesystem::exists(p)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(p), {}));
  }

  std::filesystem::path dir_;
  std::string uri_;
  quarn_io::ObjectStorePtr store_;
  quarn_io::Path base_;
  quarn_table::CommitHandlerPtr handler_;
  // Shared by every `open()` of one test; each test gets a new fixture object and so a new
  // session.
  SessionPtr session_ = new_session();
};

}  // namespace quarn::testing
