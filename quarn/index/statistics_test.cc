/*
 * Checks index statistics, removal by name and the migration of outdated metadata on small tables
 * written to disk. Where a test needs a table as an older writer would have left it, the fixture
 * writes a manifest directly and so bypasses the commit and its repairs. The migration setting is
 * fixed for a process at its first use, so the tests that depend on it skip themselves unless the
 * process was started with the setting they need. Those tests compare the caller's handle with the
 * latest version on disk to see whether a migration was committed.
 */
#include "quarn/index/statistics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "quarn/commit.h"
#include "quarn/dataset/delete.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/write/merge_insert_exec.h"
#include "quarn/dataset/write/update.h"
#include "quarn/index/create.h"
#include "quarn/index/index_testing.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_index::EngineIndexType;

// Feeds one batch to a merge insert. The schema is fixed to the image schema, so the batch must
// have been made with it.
class RowsReader final : public quarn_sql::SyncBatchReader {
 public:
  explicit RowsReader(columnar::RecordBatchRef batch) : batch_(std::move(batch)) {}
  columnar::SchemaRef schema() const override { return testing::image_schema(); }
  // The first call hands over the batch and leaves null behind; the null of the next call marks
  // the end of the input.
  Result<columnar::RecordBatchRef> next() override { return std::exchange(batch_, nullptr); }

 private:
  columnar::RecordBatchRef batch_;
};

class IndexStatisticsTest : public testing::IndexTable {
 protected:
  // Moves `dataset` to the version with the added rows. An ASSERT that fails in here leaves only
  // this helper, and the calling test goes on.
  void append(Dataset& dataset, uint32_t first, uint32_t n) {
    WriteSettings settings;
    settings.mode = TableWriteMode::Append;
    // The builder is given a pointer to `settings`, which therefore has to outlive the execution
    // below.
    InsertBuilder builder{std::make_shared<const Dataset>(dataset), &settings};
    auto written = insert_builder_execute(
        builder, *quarn_core::schema_from_arrow(*testing::image_schema()),
        {testing::image_schema(),
         quarn_sql::BatchStream::from_values({testing::image_rows(first, n)})});
    ASSERT_TRUE(written.has_value()) << written.error();
    dataset = *written;
  }
  void create_id_idx(Dataset& dataset) {
    std::vector<std::string> columns{"id"};
    // No name is passed, so the index gets the default one, `id_idx`, which the tests then ask
    // for.
    auto created = create_index(dataset, columns, EngineIndexType::BTree, std::nullopt,
                                ScalarIndexParams(), false);
    ASSERT_TRUE(created.has_value()) << created.error();
  }
  // Unwraps the result and then the pointer, and returns a copy of the list, so a test can edit it
  // without touching the loaded one.
  IndexList indices(const Dataset& dataset) { return **load_indices(dataset); }
  // The next version with `list` as its index section, written as it stands (no commit
  // repairs): how an older writer could have left a table.
  void write_index_section(Dataset& dataset, IndexList list, bool drop_row_counts = false) {
    quarn_table::Manifest next = *dataset.manifest;
    if (drop_row_counts) {
      // The manifest copy still shares its fragment list with the old manifest, so the list is
      // copied before the counts are cleared and then put in its place.
      auto fragments = *next.fragments;
      for (quarn_table::Fragment& fragment : fragments) fragment.physical_rows.reset();
      next.fragments = std::make_shared<const std::vector<quarn_table::Fragment>>(fragments);
    }
    next.version += 1;
    // No transaction produced this version; keeping the field would tie it to the transaction of
    // the version before.
    next.transaction_file.reset();
    auto path =
        write_manifest_file(*dataset.object_store, *dataset.commit_handler, dataset.base, next,
                            &list, ManifestWriteConfig{}, dataset.manifest_naming_scheme);
    ASSERT_TRUE(path.has_value());
    // The handle moves only after the file is written, and the manifest and its location change
    // together so that they describe the same version.
    dataset.manifest = std::make_shared<const quarn_table::Manifest>(next);
    dataset.manifest_file = *path;
  }
  // The table with `id_idx` listed twice, both records covering fragment 0.
  Dataset overlapping() {
    Dataset dataset(*write(testing::image_schema(), {testing::image_rows(0, 10)}));
    create_id_idx(dataset);
    IndexList list = indices(dataset);
    // The copy keeps the uuid, so both records stand for the same index files and claim the same
    // fragment.
    list.push_back(list[0]);
    write_index_section(dataset, list);
    return dataset;
  }
  // The table with `id_idx`, whose fragments no longer record their row counts.
  Dataset without_row_counts() {
    Dataset dataset(*write(testing::image_schema(), {testing::image_rows(0, 10)}));
    create_id_idx(dataset);
    // The index records go in unchanged; only the fragments lose their row counts.
    write_index_section(dataset, indices(dataset), /*drop_row_counts=*/true);
    return dataset;
  }
  // The table with `id_idx`, whose record holds no fragment bitmap.
  Dataset without_bitmap() {
    Dataset dataset(*write(testing::image_schema(), {testing::image_rows(0, 10)}));
    create_id_idx(dataset);
    IndexList list = indices(dataset);
    list[0].fragment_bitmap.reset();
    write_index_section(dataset, list);
    return dataset;
  }
  uint64_t latest_version() {
    // Loads the table afresh from its folder, so it also sees versions committed through another
    // handle, such as the copy that a migration works on.
    auto latest = DatasetBuilder::from_uri(dir_.string()).load();
    EXPECT_TRUE(latest.has_value());
    return latest->version();
  }
};

TEST_F(IndexStatisticsTest, RowsAppendedAfterTheBuildCountAsUnindexed) {
  // 150 and 150 rows form two fragments before the build, and 50 more form a third after it: 300
  // rows in 2 fragments are indexed, 50 rows in 1 fragment are not.
  Dataset dataset(*write(testing::image_schema(), {testing::image_rows(0, 150)}));
  append(dataset, 150, 150);
  create_id_idx(dataset);
  append(dataset, 300, 50);
  auto text = index_statistics(dataset, "id_idx");
  ASSERT_TRUE(text.has_value()) << text.error();
  // The start and end of the raw text are compared because parsing would hide the member order and
  // the spacing.
  EXPECT_TRUE(text->starts_with(R"({"index_type":"BTree","indices":[{)")) << *text;
  EXPECT_TRUE(text->ends_with(R"("num_unindexed_rows":50})")) << *text;
  EXPECT_EQ(text->find(' '), std::string::npos);  // compact
  nlohmann::json stats = nlohmann::json::parse(*text);
  EXPECT_EQ(stats["name"], "id_idx");
  EXPECT_EQ(stats["num_indices"], 1);
  EXPECT_EQ(stats["num_indexed_fragments"], 2);
  EXPECT_EQ(stats["num_indexed_rows"], 300);
  EXPECT_EQ(stats["num_indexed_rows_per_delta"], nlohmann::json::array({300}));
  EXPECT_EQ(stats["num_unindexed_fragments"], 1);
  ASSERT_EQ(stats["indices"].size(), 1u);
  // `num_pages` comes from the index's own statistics, which shows that the index was opened and
  // not just its record read.
  EXPECT_TRUE(stats["indices"][0].contains("num_pages"));
}

TEST_F(IndexStatisticsTest, AMissingNameIsNotFoundForBothRequests) {
  Dataset dataset(*write(testing::image_schema(), {testing::image_rows(0, 5)}));
  create_id_idx(dataset);
  auto stats = index_statistics(dataset, "embedding_idx");
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().kind(), QuarnErrorKind::IndexNotFound);
  EXPECT_EQ(stats.error().text(), "name=embedding_idx");
  auto removed = remove_named_index(dataset, "embedding_idx");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind(), QuarnErrorKind::IndexNotFound);
  EXPECT_EQ(removed.error().text(), "name=embedding_idx");

  // A first record naming no field cannot tell its column.
  IndexList list = indices(dataset);
  // The name is still found here, so the error kind has to be Index and not IndexNotFound.
  list[0].fields.clear();
  write_index_section(dataset, list);
  auto fieldless = index_statistics(dataset, "id_idx");
  ASSERT_FALSE(fieldless.has_value());
  EXPECT_EQ(fieldless.error().kind(), QuarnErrorKind::Index);
}

TEST_F(IndexStatisticsTest, DroppingANameRemovesTheBaseAndItsDeltasInOneVersion) {
  Dataset dataset(*write(testing::image_schema(), {testing::image_rows(0, 5)}));
  create_id_idx(dataset);
  IndexList list = indices(dataset);
  // The copies get new uuids but no files of their own, which makes them separate records under
  // the same name.
  for (int delta = 0; delta < 2; ++delta) {
    IndexMetadata copy = list[0];
    copy.uuid = base::Uuid::new_v4().bytes();
    list.push_back(copy);
  }
  IndexMetadata other = list[0];
  other.uuid = base::Uuid::new_v4().bytes();
  other.name = "other";
  list.push_back(other);
  write_index_section(dataset, list);
  // Read after the section is written, so the difference checked below is the removal's alone.
  const uint64_t version = dataset.version();

  ASSERT_TRUE(remove_named_index(dataset, "id_idx").has_value());
  EXPECT_EQ(dataset.version(), version + 1);
  IndexList left = indices(dataset);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "other");
  // These are the two B-tree files of the one index that was really built.
  EXPECT_EQ(index_files().size(), 2u);  // the files stay
}

// What the image table sees: `id_idx` made on the empty table, then three upserts.
TEST_F(IndexStatisticsTest, AnIndexOfTheEmptyTableLeavesUpsertedRowsUnindexed) {
  Dataset dataset(*write(testing::image_schema(), {}));
  create_id_idx(dataset);
  // The rounds write rows {0, 1}, {1, 2} and {2, 3}: six rows sent, of which rows 1 and 2 come
  // twice and update, leaving four.
  for (uint32_t round = 0; round < 3; ++round) {
    MergeInsertRequest upsert = new_merge_insert_builder(nullptr, "id");
    upsert.update_matched = true;
    upsert.insert_unmatched = true;
    auto merged = execute_merge_insert(std::make_shared<const Dataset>(dataset), upsert,
                                       std::make_unique<RowsReader>(testing::image_rows(round, 2)));
    ASSERT_TRUE(merged.has_value()) << merged.error();
    dataset = merged->dataset;
  }
  auto text = index_statistics(dataset, "id_idx");
  ASSERT_TRUE(text.has_value()) << text.error();
  nlohmann::json stats = nlohmann::json::parse(*text);
  // All the fragments were written after the build, so the index covers none of them.
  EXPECT_EQ(stats["num_indexed_rows"], 0);
  EXPECT_EQ(stats["num_indexed_fragments"], 0);
  EXPECT_EQ(stats["num_unindexed_rows"], 4);  // rows 0 to 3, the overlaps updated
  // Compared with the manifest and not with a fixed number, since how many fragments remain
  // depends on how the upserts rewrite them.
  EXPECT_EQ(stats["num_unindexed_fragments"], dataset.manifest->fragments->size());
  auto vector = index_statistics(dataset, "embedding_idx");
  ASSERT_FALSE(vector.has_value());
  EXPECT_EQ(vector.error().kind(), QuarnErrorKind::IndexNotFound);
}

TEST(AutoMigrationSetting, YesWordsInAnyCaseTurnItOn) {
  EXPECT_TRUE(auto_migration_from(std::nullopt));
  for (std::string_view on : {"1", "true", "TRUE", "On", "yes", "Y"})
    EXPECT_TRUE(auto_migration_from(on)) << on;
  // "yess" shows that the whole word must match and " true" that spaces are not trimmed.
  for (std::string_view off : {"FALSE", "0", "", "no", "yess", " true"})
    EXPECT_FALSE(auto_migration_from(off)) << off;
}

// Tables as older writers leave them: every write path commits, and the commit opens the
// index to recompute what it covers instead of refusing the write.
TEST_F(IndexStatisticsTest, EveryWritePathAcceptsAnIndexWhoseBitmapMustBeRecomputed) {
  struct Case {
    const char* name;
    // The dataset is passed by value, so the handle in the loop stays at the version before the
    // write.
    std::function<Result<Dataset>(Dataset)> write;
  };
  const std::vector<Case> cases = {
      {"append",
       [&](Dataset dataset) -> Result<Dataset> {
         // `append` is a fixture method, so this lambda needs the capture. If the append fails,
         // the dataset comes back at its old version and the version check in the loop fails as
         // well.
         append(dataset, 10, 5);
         return dataset;
       }},
      {"delete",
       [](Dataset dataset) -> Result<Dataset> {
         // On a column without an index: a scan does not use an index that lacks its bitmap.
         QUARN_TRY(delete_rows_by_predicate(dataset, "large = '" + testing::image_id(3) + "'"));
         return dataset;
       }},
      {"update",
       [](Dataset dataset) -> Result<Dataset> {
         UpdateBuilder builder(std::make_shared<const Dataset>(dataset));
         // Like the delete above, the filter and the change use `large`, which has no index, so
         // the write itself does not need `id_idx`.
         QUARN_TRY(builder.update_where("large = '" + testing::image_id(4) + "'"));
         QUARN_TRY(builder.set("large", "'changed'"));
         QUARN_ASSIGN_OR_RETURN(UpdateJob job, std::move(builder).build());
         QUARN_ASSIGN_OR_RETURN(UpdateResult done, std::move(job).execute());
         return std::move(done.new_dataset);
       }},
      {"merge insert",
       [](Dataset dataset) -> Result<Dataset> {
         MergeInsertRequest upsert = new_merge_insert_builder(nullptr, "id");
         upsert.update_matched = true;
         upsert.insert_unmatched = true;
         QUARN_ASSIGN_OR_RETURN(
             MergeInsertOutcome merged,
             execute_merge_insert(std::make_shared<const Dataset>(dataset), upsert,
                                  std::make_unique<RowsReader>(testing::image_rows(8, 4))));
         return std::move(merged.dataset);
       }},
  };
  for (const Case& c : cases) {
    for (bool overlap : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, overlap ? "overlapping deltas" : "no bitmap"));
      // The merge insert's join looks rows up through the key's index, and an index without
      // any bitmap is refused there, before the commit ("Please upgrade quarn to 0.8+").
      if (std::string_view(c.name) == "merge insert" && !overlap) continue;
      // Gives each combination a fresh table by running the fixture's own hooks by hand;
      // GoogleTest still calls TearDown once more after the last one.
      TearDown();
      SetUp();
      Dataset dataset = overlap ? overlapping() : without_bitmap();
      const uint64_t version = dataset.version();
      auto written = c.write(dataset);
      ASSERT_TRUE(written.has_value()) << written.error();
      // The returned handle and the table on disk must agree on a single new version, so the
      // repair is part of the write's commit and not a commit of its own.
      EXPECT_EQ(written->version(), version + 1);
      EXPECT_EQ(latest_version(), version + 1);
      for (const IndexMetadata& index : indices(*written)) {
        // Holds for all records, so in the overlapping case both of them still cover fragment 0
        // afterwards: the write succeeds, but the overlap remains.
        ASSERT_TRUE(index.fragment_bitmap.has_value());
        EXPECT_TRUE(parse_fragment_bitmap(*index.fragment_bitmap)->contains(0));
      }
    }
  }
}

// Own process: QUARN_AUTO_MIGRATION=FALSE.
TEST_F(IndexStatisticsTest, OverlapWithMigrationOff) {
  const char* setting = std::getenv("QUARN_AUTO_MIGRATION");
  // The check is for the exact text "FALSE", so a run with another spelling skips this test even
  // if that spelling also turns migration off.
  if (!setting || std::string_view(setting) != "FALSE") GTEST_SKIP() << "own process";
  Dataset dataset = overlapping();
  const uint64_t version = latest_version();
  auto stats = index_statistics(dataset, "id_idx");
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().kind(), QuarnErrorKind::Internal);
  EXPECT_EQ(stats.error().text(),
            "Overlap in indexed fragments. Please upgrade to quarn >= 0.23.0 and trigger a single "
            "write to fix this");
  // The error must come back without an empty delete having been committed.
  EXPECT_EQ(latest_version(), version);
}

// Own process: QUARN_AUTO_MIGRATION=FALSE.
TEST_F(IndexStatisticsTest, MissingRowCountsWithMigrationOff) {
  const char* setting = std::getenv("QUARN_AUTO_MIGRATION");
  if (!setting || std::string_view(setting) != "FALSE") GTEST_SKIP() << "own process";
  // The temporary dataset lives until the end of this statement, and the result owns its text, so
  // nothing points into the table afterwards.
  auto uncounted = index_statistics(without_row_counts(), "id_idx");
  ASSERT_FALSE(uncounted.has_value());
  EXPECT_EQ(uncounted.error().kind(), QuarnErrorKind::Internal);
  EXPECT_EQ(uncounted.error().text(),
            "Fragment should have row counts, please upgrade quarn and trigger a single write to "
            "fix this");
}

// Own process, with QUARN_AUTO_MIGRATION removed. The commit's repair cannot separate two
// records of one index, so the recomputation meets the overlap again and returns it,
// after exactly one migrating version.
TEST_F(IndexStatisticsTest, OverlapWithMigrationUnset) {
  // Skips on any value at all, even one that turns migration on, because the case tested is the
  // default with no setting.
  if (std::getenv("QUARN_AUTO_MIGRATION")) GTEST_SKIP() << "own process";
  Dataset dataset = overlapping();
  const uint64_t version = latest_version();
  auto stats = index_statistics(dataset, "id_idx");
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().kind(), QuarnErrorKind::Internal);
  EXPECT_NE(stats.error().text().find("Overlap in indexed fragments"), std::string::npos);
  // One version more proves that migration ran once; a recomputation that migrated again on the
  // same overlap would have added further versions.
  EXPECT_EQ(latest_version(), version + 1);
  EXPECT_EQ(dataset.version(), version);  // the caller's handle stays
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Own process, with QUARN_AUTO_MIGRATION removed: the empty delete records the row counts
// again, and the statistics come from that version.
TEST_F(IndexStatisticsTest, MissingRowCountsWithMigrationUnset) {
  // Run with migration off, the same table would give the row count error instead of statistics.
  if (std::getenv("QUARN_AUTO_MIGRATION")) GTEST_SKIP() << "own process";
  Dataset dataset = without_row_counts();
  const uint64_t version = latest_version();
  auto text = index_statistics(dataset, "id_idx");
  ASSERT_TRUE(text.has_value()) << text.error();
  nlohmann::json stats = nlohmann::json::parse(*text);
  // The row count exists again only in the migrated version, so a count of 10 shows that the
  // figures were taken there and not from the caller's handle.
  EXPECT_EQ(stats["num_indexed_rows"], 10);
  EXPECT_EQ(stats["num_unindexed_rows"], 0);
  // The successful path also costs exactly one version, the empty delete.
  EXPECT_EQ(latest_version(), version + 1);
}

}  // namespace
}  // namespace quarn
