/*
 * Exercises compaction on small tables at three levels: `rewrite_task` alone, `commit_compaction`
 * on results made by hand, and `compact_files` as a whole. The fixture writes one fragment per
 * insert and numbers the rows through column "a", so a row's old address, and its new one after
 * deletions, can be worked out by arithmetic. Some tests write index records straight into a
 * manifest to reach states that the normal commit would not leave behind. Tasks on address-mode
 * tables reserve fragment ids in versions of their own, so several tests compare fragments and
 * transactions and not just version numbers.
 */
#include "quarn/dataset/optimize/commit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "quarn/dataset/delete.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/write/index_params.h"
#include "quarn/dataset/write/write_testing.h"
#include "quarn/index/create.h"
#include "quarn/commit.h"
#include "quarn/manifest_builder.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_index::EngineIndexType;
using quarn_table::Fragment;
using testing::ab_schema;
using testing::expect_error_text;
using testing::rows_of;

// The fragment fills the upper 32 bits and the offset the lower, so the offset must stay below
// 2^32. For example, `address(2, 139)` is 2 * 4294967296 + 139 = 8589934731.
constexpr uint64_t address(uint64_t fragment, uint64_t offset) { return fragment << 32 | offset; }

class CompactTest : public testing::WriteTableFixture {
 protected:
  // A table of one fragment per entry of `rows`; "a" numbers the rows 0, 1, … over all
  // fragments, "b" is ten times "a".
  Dataset table_of(std::vector<uint32_t> rows, bool stable = false) {
    // The value of "a" at which the next fragment starts: for {100, 50} the second fragment holds
    // 100 to 149.
    uint32_t first = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      WriteSettings s;
      s.session = session_;
      // The first insert creates the table and the others add to it, so `rows` needs at least one
      // entry.
      s.mode = i == 0 ? TableWriteMode::Create : TableWriteMode::Append;
      s.move_stable_row_ids = stable;
      InsertBuilder builder{uri_, &s};
      auto made = insert_builder_execute(builder, ab_schema(), rows_of(ab_schema(), rows[i], first));
      EXPECT_TRUE(made.has_value()) << made.error();
      first += rows[i];
    }
    return open();
  }

  // "a" of every row, with the row ids when asked, optionally filtered.
  std::vector<int32_t> values(const Dataset& dataset, std::optional<std::string> filter = {},
                              std::vector<uint64_t>* row_ids = nullptr) {
    auto scanner = new_dataset_scanner(std::make_shared<const Dataset>(dataset));
    EXPECT_TRUE(scanner.has_value());
    if (filter) scanner->filter = ScanFilter::text(*filter);
    if (row_ids) scanner->set_with_row_id();
    auto batch = scanner_collect_batch(*scanner);
    EXPECT_TRUE(batch.has_value()) << batch.error();
    if (!batch) return {};
    if (row_ids) {
      // A null row id becomes the largest value and is not dropped, so it shows up as a mismatch
      // and the positions still line up with the values. The ids are appended; the caller's vector
      // is not cleared.
      for (auto id : testing::u64_column(**batch, "_rowid")) row_ids->push_back(id.value_or(~0ull));
    }
    return testing::int_column(**batch, "a");
  }

  // Moves `dataset` to the version after the delete. The failing ASSERT returns from this helper
  // only, so the calling test would go on.
  void delete_where(Dataset& dataset, std::string_view predicate) {
    auto deleted = delete_rows_by_predicate(dataset, predicate);
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
  }

  // Moves `dataset` to the version holding the index and returns its record, which is the last in
  // the list because it is the newest.
  IndexMetadata btree_on_a(Dataset& dataset) {
    const std::string column = "a";
    auto made = create_index(dataset, std::span(&column, 1), EngineIndexType::BTree, std::nullopt,
                             ScalarIndexParams(), false);
    EXPECT_TRUE(made.has_value()) << made.error();
    return (**load_indices(dataset)).back();
  }

  // The next version: the same fragments with `records` as its index list, written as it
  // stands (the commit would refuse or repair such records; a table written by another
  // build may hold them).
  void set_index_records(Dataset& dataset, IndexList records) {
    // The manifest is copied so that the fragments stay as they are; only the version number and
    // the index list are new.
    quarn_table::Manifest next = *dataset.manifest;
    next.version = dataset.version() + 1;
    ASSERT_TRUE(write_manifest_file(*dataset.object_store, *dataset.commit_handler, dataset.base,
                                    next, &records, ManifestWriteConfig{},
                                    dataset.manifest_naming_scheme));
    // Reopening goes through the normal way of finding the latest version. The check after it
    // makes sure that the hand-written manifest is the one found.
    dataset = open();
    ASSERT_EQ(dataset.version(), next.version);
  }

  // The transaction that made the dataset's version.
  static Result<Transaction> last_transaction(const Dataset& dataset) {
    return read_transaction_file(*dataset.object_store, dataset.base,
                                 dataset.manifest->transaction_file.value_or(""));
  }

  std::vector<uint64_t> fragment_ids(const Dataset& dataset) {
    std::vector<uint64_t> ids;
    for (const Fragment& f : *dataset.manifest->fragments) ids.push_back(f.id);
    return ids;
  }

  // Mirrors a delete of `a % every = 0`: `range_without(200, 10)` drops 0, 10, …, 190 and leaves
  // 180 values.
  static std::vector<int32_t> range_without(int32_t n, int32_t every) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < n; ++i) {
      if (i % every != 0) out.push_back(i);
    }
    return out;
  }
};

// `positions` index the manifest's fragment list and are not fragment ids; the two agree only
// while the ids run from 0 without gaps. The fragments of a task share one snapshot of the
// dataset.
CompactionTask task_of(const Dataset& dataset, std::vector<size_t> positions) {
  auto shared = std::make_shared<const Dataset>(dataset);
  CompactionTask task;
  for (size_t p : positions) task.fragments.push_back({(*dataset.manifest->fragments)[p], shared});
  return task;
}

TEST_F(CompactTest, DeletedRowsLeaveAndEveryOldAddressIsMapped) {
  Dataset dataset = table_of({100, 100, 100});
  delete_where(dataset, "a % 10 = 0");
  // The task is run without a plan or a commit, so what it returns can be looked at before
  // anything reaches the table.
  auto result = rewrite_task(dataset, task_of(dataset, {0, 1, 2}), CompactionSettings{});
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->new_fragments.size(), 1u);
  EXPECT_EQ(result->new_fragments[0].physical_rows, 270u);
  EXPECT_EQ(result->new_fragments[0].id, 3u);  // reserved after 0, 1, 2
  // Three fragments become one. The 6 fits a data file and a deletion file for each old fragment;
  // without deletions, as in the stable test below, files and fragments are equal in number.
  EXPECT_EQ(result->metrics, (CompactionMetrics{3, 1, 6, 1}));
  EXPECT_EQ(result->read_version, dataset.version());
  const RowAddressMap& map = result->row_address_map;
  // The deleted rows are in the map too: 270 entries lead to a new address and 30 to nullopt, so a
  // remapper can tell a removed row from one that was not touched.
  EXPECT_EQ(map.size(), 300u);
  // Each old fragment keeps 90 rows, one after the other.
  EXPECT_EQ(map.at(address(0, 0)), std::nullopt);
  EXPECT_EQ(map.at(address(0, 1)), address(3, 0));
  // Row 1 of fragment 1 is its first kept row and follows the 90 rows of fragment 0.
  EXPECT_EQ(map.at(address(1, 1)), address(3, 90));
  EXPECT_EQ(map.at(address(2, 99)), address(3, 269));
  // Nothing is visible before the commit.
  EXPECT_EQ(values(open()).size(), 270u);
  EXPECT_EQ(fragment_ids(open()), (std::vector<uint64_t>{0, 1, 2}));
}

TEST_F(CompactTest, TheTargetCutsTheWrittenFiles) {
  Dataset dataset = table_of({500, 500, 500, 500, 500});
  CompactionSettings settings;
  // 2500 rows cut at 1000 make two full files and a rest of 500. The cuts ignore the old borders:
  // the third old fragment starts the second new file.
  settings.target_fragment_rows = 1000;
  auto result = rewrite_task(dataset, task_of(dataset, {0, 1, 2, 3, 4}), settings);
  ASSERT_TRUE(result.has_value()) << result.error();
  std::vector<uint64_t> rows;
  for (const Fragment& f : result->new_fragments) rows.push_back(f.physical_rows.value_or(0));
  EXPECT_EQ(rows, (std::vector<uint64_t>{1000, 1000, 500}));
  EXPECT_EQ(result->new_fragments[0].id, 5u);
  EXPECT_EQ(result->new_fragments[2].id, 7u);
}

TEST_F(CompactTest, TasksRunningAtOnceGetDisjointIds) {
  Dataset dataset = table_of({50, 50, 50, 50});
  Result<RewriteResult> first, second;
  // Both threads read the same dataset version and each reserves an id for itself, so the two
  // reservations compete. Which of them gets 4 and which 5 is left open, hence the comparison as a
  // set.
  std::thread a([&] { first = rewrite_task(dataset, task_of(dataset, {0, 1}), {}); });
  std::thread b([&] { second = rewrite_task(dataset, task_of(dataset, {2, 3}), {}); });
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_EQ(first->new_fragments.size(), 1u);
  ASSERT_EQ(second->new_fragments.size(), 1u);
  const std::set<uint64_t> ids{first->new_fragments[0].id, second->new_fragments[0].id};
  EXPECT_EQ(ids, (std::set<uint64_t>{4, 5}));

  // And the whole compaction with both tasks at once.
  CompactionSettings settings;
  // Pairs of 50-row fragments reach the target, which makes two tasks.
  settings.target_fragment_rows = 100;
  settings.task_concurrency = 2;
  auto metrics = compact_files(dataset, settings);
  ASSERT_TRUE(metrics.has_value()) << metrics.error();
  EXPECT_EQ(metrics->fragments_removed, 4u);
  EXPECT_EQ(metrics->fragments_added, 2u);
  const std::vector<uint64_t> after = fragment_ids(dataset);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after[0], after[1]);
  // Ids 4 and 5 were used up by the two tasks above, whose results were never committed. A
  // reserved id is not given out again, so the new ones start at 6.
  EXPECT_GE(std::min(after[0], after[1]), 6u);
  std::vector<int32_t> all(200);
  for (int32_t i = 0; i < 200; ++i) all[size_t(i)] = i;
  // Fragments are kept in id order, and ids go to tasks as they finish: the rows are all
  // there, in task order within each new fragment.
  std::vector<int32_t> found = values(dataset);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, all);
}

TEST_F(CompactTest, AnEmptyPlanCommitsNothing) {
  Dataset dataset = table_of({100});
  const uint64_t version = dataset.version();
  CompactionSettings settings;
  // The one fragment has exactly the target size and no deletions, so there is nothing for a plan
  // to do.
  settings.target_fragment_rows = 100;
  auto metrics = compact_files(dataset, settings);
  ASSERT_TRUE(metrics.has_value()) << metrics.error();
  EXPECT_EQ(*metrics, CompactionMetrics{});
  EXPECT_EQ(dataset.version(), version);
  // Opening the table again shows that no version was written, which the unchanged `dataset`
  // object alone would not prove.
  EXPECT_EQ(open().version(), version);
}

TEST_F(CompactTest, ABTreeFindsTheRowsAtTheirNewAddresses) {
  Dataset dataset = table_of({100, 100});
  const IndexMetadata before = btree_on_a(dataset);
  // The index was built before the delete and still holds the addresses of the deleted rows, which
  // the remapping has to drop.
  delete_where(dataset, "a % 10 = 0");
  auto metrics = compact_files(dataset, CompactionSettings{});
  ASSERT_TRUE(metrics.has_value()) << metrics.error();
  EXPECT_EQ(*metrics, (CompactionMetrics{2, 1, 4, 1}));

  auto list = load_indices(dataset);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ((*list)->size(), 1u);
  const IndexMetadata& after = (**list)[0];
  EXPECT_NE(after.uuid, before.uuid);
  EXPECT_EQ(after.name, before.name);
  // The bitmap must name the new fragment alone. If 0 and 1 stayed in it, the index would claim
  // fragments that no longer exist.
  EXPECT_EQ(parse_fragment_bitmap(*after.fragment_bitmap)->to_vector(),
            std::vector<uint32_t>{2});
  // The transaction names the rewritten index.
  auto transaction = last_transaction(dataset);
  ASSERT_TRUE(transaction.has_value()) << transaction.error();
  // `std::get` throws if the version was made by another operation, which fails the test.
  const auto& rewrite = std::get<Rewrite>(transaction->operation);
  ASSERT_EQ(rewrite.rewritten_indices.size(), 1u);
  EXPECT_EQ(rewrite.rewritten_indices[0].old_id, before.uuid);
  EXPECT_EQ(rewrite.rewritten_indices[0].new_id, after.uuid);

  // 155 keeps 155 - 16 earlier rows before it: 0, 10, …, 150 are gone.
  std::vector<uint64_t> ids;
  EXPECT_EQ(values(dataset, "a = 155", &ids), std::vector<int32_t>{155});
  EXPECT_EQ(ids, std::vector<uint64_t>{address(2, 139)});
  // 150 was deleted, so the remapped index must give no row for it, not the row that moved into
  // its place.
  EXPECT_EQ(values(dataset, "a = 150"), std::vector<int32_t>{});
  EXPECT_EQ(values(dataset, "a >= 195"), (std::vector<int32_t>{195, 196, 197, 198, 199}));
  EXPECT_EQ(values(dataset), range_without(200, 10));
}

TEST_F(CompactTest, AnIndexOfUntouchedFragmentsKeepsItsUuid) {
  Dataset dataset = table_of({1000});
  const IndexMetadata index = btree_on_a(dataset);
  WriteSettings s;
  s.mode = TableWriteMode::Append;
  // Both appends come after the index was built, so its bitmap covers only the first fragment.
  // That fragment already has the target size, and only the two small ones are merged.
  for (uint32_t first : {1000u, 1100u}) {
    InsertBuilder builder{std::make_shared<const Dataset>(dataset), &s};
    auto appended = insert_builder_execute(builder, ab_schema(), rows_of(ab_schema(), 100, first));
    ASSERT_TRUE(appended.has_value()) << appended.error();
    dataset = *appended;
  }
  CompactionSettings settings;
  settings.target_fragment_rows = 1000;
  auto metrics = compact_files(dataset, settings);
  ASSERT_TRUE(metrics.has_value()) << metrics.error();
  EXPECT_EQ(metrics->fragments_removed, 2u);
  auto list = load_indices(dataset);
  ASSERT_EQ((*list)->size(), 1u);
  // The same uuid means that the index files were left in place and not rebuilt.
  EXPECT_EQ((**list)[0].uuid, index.uuid);
  auto transaction = last_transaction(dataset);
  ASSERT_TRUE(transaction.has_value()) << transaction.error();
  EXPECT_TRUE(std::get<Rewrite>(transaction->operation).rewritten_indices.empty());
  EXPECT_EQ(values(dataset, "a = 5"), std::vector<int32_t>{5});
  // Row 1150 lies in a fragment that the index does not cover; the filter has to find it all the
  // same.
  EXPECT_EQ(values(dataset, "a = 1150"), std::vector<int32_t>{1150});
}

TEST_F(CompactTest, ATableWithoutIndicesRewritesNoIndex) {
  Dataset dataset = table_of({10, 10});
  auto metrics = compact_files(dataset, CompactionSettings{});
  ASSERT_TRUE(metrics.has_value()) << metrics.error();
  auto transaction = last_transaction(dataset);
  ASSERT_TRUE(transaction.has_value()) << transaction.error();
  const auto& rewrite = std::get<Rewrite>(transaction->operation);
  EXPECT_TRUE(rewrite.rewritten_indices.empty());
  ASSERT_EQ(rewrite.groups.size(), 1u);
  EXPECT_EQ(rewrite.groups[0].old_fragments.size(), 2u);
  // The two fragments 0 and 1 are replaced by one under the next free id.
  EXPECT_EQ(fragment_ids(dataset), std::vector<uint64_t>{2});
}

TEST_F(CompactTest, ARecordWithoutABitmapIsAlwaysRemapped) {
  Dataset dataset = table_of({20, 20});
  IndexMetadata index = btree_on_a(dataset);
  RowAddressMap map;
  // A made-up move of the first 20 rows: even offsets are deleted and odd ones go to fragment 7 at
  // half the offset, so 1 goes to 0, 3 to 1 and 19 to 9. The table itself has no fragment 7; the
  // remapper is given the map directly.
  for (uint64_t i = 0; i < 20; ++i)
    map[address(0, i)] = i % 2 ? std::optional(address(7, i / 2)) : std::nullopt;
  // The index covers fragments 0 and 1, so 5 is outside its bitmap.
  const std::vector<uint64_t> elsewhere{5};

  // Its bitmap holds none of the affected fragments: left out.
  auto none = TableIndexRemapper(std::make_shared<const Dataset>(dataset))
                  .remap_indices(map, elsewhere);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());

  IndexMetadata unbounded = index;
  // Everything else in the record stays the same, so a different outcome below can only come from
  // the missing bitmap.
  unbounded.fragment_bitmap.reset();
  set_index_records(dataset, {unbounded});
  // Makes sure that the missing bitmap survived being written and read; with a bitmap filled in on
  // the way, the next call would test nothing new.
  ASSERT_FALSE((**load_indices(dataset))[0].fragment_bitmap.has_value());
  // Without a bitmap the record may cover any fragment.
  auto pairs = TableIndexRemapper(std::make_shared<const Dataset>(dataset))
                   .remap_indices(map, elsewhere);
  ASSERT_TRUE(pairs.has_value()) << pairs.error();
  ASSERT_EQ(pairs->size(), 1u);
  EXPECT_EQ((*pairs)[0].first, index.uuid);
  // The rebuilt index is written under a new uuid, with its folder on disk already although
  // nothing has been committed.
  EXPECT_NE((*pairs)[0].second, index.uuid);
  EXPECT_TRUE(
      std::filesystem::exists(dir_ / "_indices" / base::Uuid((*pairs)[0].second).to_string()));
}

TEST_F(CompactTest, StableGroupsReserveTheirIdsInOneGo) {
  Dataset dataset = table_of({100, 100, 100, 100, 100}, /*stable=*/true);
  std::vector<uint64_t> ids_before;
  values(dataset, std::nullopt, &ids_before);
  const uint64_t version = dataset.version();
  CompactionSettings settings;
  settings.target_fragment_rows = 100;
  // The target of 100 gives one new fragment for each 100 rows, so these tasks return two and
  // three fragments.
  auto two = rewrite_task(dataset, task_of(dataset, {0, 1}), settings);
  auto three = rewrite_task(dataset, task_of(dataset, {2, 3, 4}), settings);
  ASSERT_TRUE(two.has_value()) << two.error();
  ASSERT_TRUE(three.has_value()) << three.error();
  ASSERT_EQ(two->new_fragments.size(), 2u);
  ASSERT_EQ(three->new_fragments.size(), 3u);
  // Stable row ids do not depend on where a row is stored, so there is no address to map.
  EXPECT_TRUE(two->row_address_map.empty());
  EXPECT_EQ(open().version(), version);  // stable tasks reserve nothing themselves

  std::vector<RewriteResult> results;
  results.push_back(std::move(*two));
  results.push_back(std::move(*three));
  // The null remapper is enough here, because the stable path does not use one.
  auto metrics = commit_compaction(dataset, std::move(results), nullptr, settings);
  ASSERT_TRUE(metrics.has_value()) << metrics.error();
  EXPECT_EQ(*metrics, (CompactionMetrics{5, 5, 5, 5}));
  EXPECT_EQ(dataset.version(), version + 2);  // one reservation, then the rewrite
  // The ids follow 0 to 4 without a gap and are dealt out in the order of the results: 5 and 6 to
  // the first task, 7 to 9 to the second.
  EXPECT_EQ(fragment_ids(dataset), (std::vector<uint64_t>{5, 6, 7, 8, 9}));
  std::vector<uint64_t> ids_after;
  EXPECT_EQ(values(dataset, std::nullopt, &ids_after).size(), 500u);
  EXPECT_EQ(ids_after, ids_before);  // stable ids survive
}

TEST_F(CompactTest, AnIndexOverTwoFieldsStopsTheCompaction) {
  Dataset dataset = table_of({10, 10});
  IndexMetadata wide;
  wide.uuid = base::Uuid::new_v4().bytes();
  wide.fields = {0, 1};
  wide.name = "ab_idx";
  wide.dataset_version = dataset.version();
  // Covering both fragments makes the index one that the compaction affects. With other fragments
  // it could be passed over before its fields were looked at.
  quarn_core::Bitmap32 both;
  both.add(0);
  both.add(1);
  wide.fragment_bitmap = serialize_fragment_bitmap(both);
  set_index_records(dataset, {wide});
  const uint64_t version = dataset.version();
  auto refused = compact_files(dataset, CompactionSettings{});
  ASSERT_FALSE(refused.has_value());
  expect_error_text(refused.error(), QuarnErrorKind::Index,
                    "Remapping indices with multiple fields is not supported");
  EXPECT_EQ(dataset.version(), version);
  // The tasks ran before the remapping failed and may have reserved ids in new versions, so the
  // table on disk is compared by its fragments and not by its version.
  EXPECT_EQ(fragment_ids(open()), (std::vector<uint64_t>{0, 1}));
}

TEST_F(CompactTest, RecordsThatCannotBeRemappedAreIndexErrors) {
  Dataset dataset = table_of({10, 10});
  const IndexId unknown = base::Uuid::new_v4().bytes();
  IndexMetadata no_field;
  no_field.uuid = base::Uuid::new_v4().bytes();
  no_field.name = "none_idx";
  IndexMetadata foreign = no_field;
  // The copy needs a uuid of its own, or the lookup by uuid could not tell the two records apart.
  foreign.uuid = base::Uuid::new_v4().bytes();
  foreign.name = "foreign_idx";
  foreign.fields = {99};
  set_index_records(dataset, {no_field, foreign});
  struct Case {
    IndexId uuid;
    std::string text;
  } cases[] = {
      {unknown, "Index with id " + base::Uuid(unknown).to_string() + " does not exist"},
      {no_field.uuid, "Index " + base::Uuid(no_field.uuid).to_string() + " has no field"},
      {foreign.uuid, "refers to field id 99 which is not in the dataset schema"},
  };
  for (const Case& c : cases) {
    // An empty address map is enough, because each of these errors is found in the record before
    // any row is remapped.
    auto remapped = remap_one_index(dataset, c.uuid, {});
    ASSERT_FALSE(remapped.has_value()) << c.text;
    expect_error_text(remapped.error(), QuarnErrorKind::Index, c.text);
  }
  // No index was ever built here, so an index folder could only have been left behind by a failed
  // remapping.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "_indices"));
}

TEST_F(CompactTest, ABlobTableIsRefusedBeforeAnyWrite) {
  quarn_core::Schema schema = ab_schema();
  // Only the storage class of "b" is changed; its type and values stay as in the other tests.
  schema.fields[1].storage_class = quarn_core::StorageClass::Blob;
  for (int i = 0; i < 2; ++i) {
    WriteSettings s;
    s.mode = i == 0 ? TableWriteMode::Create : TableWriteMode::Append;
    s.move_stable_row_ids = true;
    ASSERT_TRUE(insert(s, 5, schema).has_value());
  }
  Dataset dataset = open();
  dataset.object_store = store_;  // every write counted
  const uint64_t version = dataset.version();
  // Set back just before the call, so that the writes which built the table are not counted.
  recording_->writes = 0;
  auto refused = compact_files(dataset, CompactionSettings{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::NotSupported) << refused.error();
  EXPECT_EQ(recording_->writes.load(), 0u);
  EXPECT_EQ(open().version(), version);
  // The task alone refuses as well.
  auto task = rewrite_task(dataset, task_of(dataset, {0, 1}), {});
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error().kind(), QuarnErrorKind::NotSupported);
  EXPECT_EQ(recording_->writes.load(), 0u);
}

// Tasks start as others finish, never more than `task_concurrency` at once; every task
// logs under its own id.
TEST_F(CompactTest, NoMoreTasksRunThanTheConcurrencyAllows) {
  for (uint64_t concurrency : {1u, 2u}) {
    SCOPED_TRACE(concurrency);
    // Gives each round an empty table directory. The calls pair up with the framework's own: it
    // has already run SetUp once and will run TearDown after the last round.
    TearDown();
    SetUp();
    // Eight fragments of ten rows with a target of 20 make four tasks of two fragments each.
    Dataset dataset = table_of({10, 10, 10, 10, 10, 10, 10, 10});
    CompactionSettings settings;
    settings.target_fragment_rows = 20;
    settings.task_concurrency = concurrency;
    // Started after the table is built, so that only the compaction itself is recorded.
    base::LogCapture logs(base::LevelFilter::Info);
    auto metrics = compact_files(dataset, settings);
    ASSERT_TRUE(metrics.has_value()) << metrics.error();
    EXPECT_EQ(metrics->fragments_added, 4u);
    // Replays the log in order: a "Begin" line raises the count, a "completed" line lowers it, and
    // `most` keeps the highest value seen.
    size_t running = 0, most = 0, begun = 0;
    std::set<std::string> tasks;
    for (const base::LogRecord& record : logs.records()) {
      if (record.target != "quarn::dataset::optimize") continue;
      ASSERT_EQ(record.message.rfind("Compaction task ", 0), 0u) << record.message;
      // The prefix "Compaction task " is 16 characters long, and the text form of a uuid that
      // follows it is 36.
      tasks.insert(record.message.substr(16, 36));
      if (record.message.find(": Begin compacting 20 rows across 2 fragments") !=
          std::string::npos) {
        ++begun;
        most = std::max(most, ++running);
      }
      if (record.message.ends_with(": completed")) --running;
    }
    EXPECT_EQ(begun, 4u);
    EXPECT_EQ(tasks.size(), 4u);
    // Only an upper bound: whether two tasks really overlap depends on how the threads are
    // scheduled.
    EXPECT_LE(most, concurrency);
  }
}

// The first failing task ends the compaction; its error is returned and nothing commits.
TEST_F(CompactTest, TheFirstFailingTaskEndsTheCompaction) {
  Dataset dataset = table_of({10, 10, 10, 10, 10, 10});
  const uint64_t version = dataset.version();
  // A data file gone from under the third fragment.
  const Fragment& third = (*dataset.manifest->fragments)[2];
  // The target of 20 pairs the fragments as 0 and 1, 2 and 3, 4 and 5, so the second task meets
  // the missing file while the first may already be running.
  std::filesystem::remove(dir_ / "data" / third.files[0].path);
  CompactionSettings settings;
  settings.target_fragment_rows = 20;
  settings.task_concurrency = 2;
  auto failed = compact_files(dataset, settings);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(dataset.version(), version);
  auto latest = open();
  // The new files of a task that did succeed must not have entered the table.
  EXPECT_EQ(fragment_ids(latest), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  // Only reservations were committed meanwhile.
  for (uint64_t v = version + 1; v <= latest.version(); ++v) {
    auto at = latest.checkout_version(v);
    ASSERT_TRUE(at.has_value());
    auto transaction =
        last_transaction(*at);
    ASSERT_TRUE(transaction.has_value());
    EXPECT_TRUE(std::holds_alternative<ReserveFragments>(transaction->operation));
  }
}

}  // namespace
}  // namespace quarn
