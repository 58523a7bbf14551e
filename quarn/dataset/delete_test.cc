/*
 * Runs deletes end to end on small tables and checks what they leave behind: the new version's
 * manifest, the transaction recorded for it and the files under `_deletions`. A test writes its
 * fragments, commits them through the fixture as version 1 and then deletes by predicate, so the
 * first successful delete gives version 2. The predicates rely on the fixture's data: in each
 * fragment column a equals the row's offset, and b = 50 picks offset 5. Two tests also work on
 * deletion vectors directly, without a predicate.
 */
#include "quarn/dataset/delete.h"

#include <gtest/gtest.h>

#include <numeric>

#include "quarn-table/deletion.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/dataset/scan.h"
#include "quarn/transaction.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_table::DeletionFileType;
using quarn_table::Fragment;

class DeleteTest : public ::testing::Test {
 protected:
  // Writes one data file holding a single batch of `rows` rows and describes it with no deletion
  // file. The fragment belongs to no table until it is passed to `committed`.
  Fragment fragment(uint64_t id, uint32_t rows) {
    const uint32_t batches[] = {rows};
    return Fragment{id, {fixture_.write_file(false, {0, 1}, batches)}, {}, {}, rows};
  }

  // Counts what lies in storage, including files that the current manifest no longer names, so it
  // shows whether a delete wrote anything. Listing errors are not counted.
  size_t deletion_files() {
    auto listing = fixture_.store()->inner->list(fixture_.base().child("_deletions"));
    size_t n = 0;
    while (auto item = listing->next()) n += item->has_value() ? 1 : 0;
    return n;
  }

  // Reads back the operation stored for the dataset's version. That version must name a
  // transaction file, and `std::get` throws if the operation is not a `Delete`.
  Delete committed_delete(const Dataset& dataset) {
    auto transaction = read_transaction_file(*dataset.object_store, dataset.base,
                                             *dataset.manifest->transaction_file);
    EXPECT_TRUE(transaction.has_value()) << transaction.error();
    return std::get<Delete>(transaction->operation);
  }

  // GoogleTest makes a new test object for each test, so versions and file counts start afresh.
  testing::FragmentFixture fixture_;
};

TEST_F(DeleteTest, TrueInAnyCaseDropsEveryFragmentWithoutWriting) {
  Dataset dataset = fixture_.committed({fragment(0, 10), fragment(1, 5)});
  ASSERT_TRUE(delete_rows_by_predicate(dataset, " TRUE ").has_value());
  EXPECT_EQ(dataset.version(), 2u);
  EXPECT_TRUE(dataset.manifest->fragments->empty());
  EXPECT_EQ(deletion_files(), 0u);
  Delete op = committed_delete(dataset);
  EXPECT_EQ(op.deleted_fragment_ids, (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(op.updated_fragments.empty());
  // The transaction keeps the caller's text, not the trimmed, lower-case form used to recognise
  // the literal.
  EXPECT_EQ(op.predicate, " TRUE ");
}

// The fragment comes back with equal metadata and is therefore in neither list, yet the version
// still advances.
TEST_F(DeleteTest, FalseCommitsAnEmptyDelete) {
  Dataset dataset = fixture_.committed({fragment(0, 10)});
  ASSERT_TRUE(delete_rows_by_predicate(dataset, "false").has_value());
  EXPECT_EQ(dataset.version(), 2u);
  EXPECT_EQ(dataset.manifest->fragments->size(), 1u);
  Delete op = committed_delete(dataset);
  EXPECT_TRUE(op.deleted_fragment_ids.empty());
  EXPECT_TRUE(op.updated_fragments.empty());
  EXPECT_EQ(deletion_files(), 0u);
}

// Same result as "false", but reached by scanning: a is at most 9 here, so no offset is added, no
// file is written and all 10 + 5 rows remain.
TEST_F(DeleteTest, APredicateMatchingNothingStillCommitsAnEmptyDelete) {
  Dataset dataset = fixture_.committed({fragment(0, 10), fragment(1, 5)});
  ASSERT_TRUE(delete_rows_by_predicate(dataset, "a > 1000").has_value());
  EXPECT_EQ(dataset.version(), 2u);
  EXPECT_EQ(dataset.manifest->fragments->size(), 2u);
  Delete op = committed_delete(dataset);
  EXPECT_TRUE(op.deleted_fragment_ids.empty());
  EXPECT_TRUE(op.updated_fragments.empty());
  EXPECT_EQ(op.predicate, "a > 1000");
  EXPECT_EQ(deletion_files(), 0u);
  EXPECT_EQ(count_rows(dataset).value(), 15u);
}

TEST_F(DeleteTest, ThreeOfTenRowsBecomeAnArrayFile) {
  Dataset dataset = fixture_.committed({fragment(0, 10)});
  ASSERT_TRUE(delete_rows_by_predicate(dataset, "a = 2 OR b = 50 OR a = 7").has_value());
  EXPECT_EQ(dataset.version(), 2u);
  const Fragment& updated = dataset.manifest->fragments->at(0);
  ASSERT_TRUE(updated.deletion_file.has_value());
  EXPECT_EQ(updated.deletion_file->file_type, DeletionFileType::ArrowArray);
  EXPECT_EQ(updated.deletion_file->num_deleted_rows, 3u);
  // The version the delete was based on, not version 2 that it produced.
  EXPECT_EQ(updated.deletion_file->read_version, 1u);
  auto vector = quarn_table::read_deletion_file(dataset.base, updated, *dataset.object_store);
  ASSERT_TRUE(vector.has_value() && vector->has_value());
  EXPECT_EQ((*vector)->sorted_offsets(), (std::vector<uint32_t>{2, 5, 7}));
  Delete op = committed_delete(dataset);
  ASSERT_EQ(op.updated_fragments.size(), 1u);
  EXPECT_EQ(op.updated_fragments[0], updated);
  EXPECT_EQ(count_rows(dataset).value(), 7u);

  // Every row matching drops the fragment; no file is written for it.
  ASSERT_TRUE(delete_rows_by_predicate(dataset, "a >= 0").has_value());
  // The seven live rows join the three deleted before, which covers all ten, so the fragment is
  // dropped instead of getting a second file.
  EXPECT_TRUE(dataset.manifest->fragments->empty());
  // This is the file of the first delete, still in storage although no fragment of the new version
  // names it.
  EXPECT_EQ(deletion_files(), 1u);
}

TEST_F(DeleteTest, RowsDeletedAlreadyChangeNothing) {
  const uint32_t four[] = {1, 2, 3, 4};
  Fragment f = fragment(0, 10);
  f.deletion_file = fixture_.write_deletions(0, four);
  Dataset dataset = fixture_.committed({f});
  // Taken after the fixture has written its own deletion file, so that only files written by the
  // delete would change the count.
  const size_t before = deletion_files();
  ASSERT_TRUE(delete_rows_by_predicate(dataset, "a >= 1 AND a <= 4").has_value());
  EXPECT_EQ(deletion_files(), before);
  // Offsets 1 to 4 are deleted already, so the vector's length stays 4 and the fragment keeps its
  // old deletion file.
  EXPECT_EQ(dataset.manifest->fragments->at(0), f);
  EXPECT_TRUE(committed_delete(dataset).updated_fragments.empty());
}

// The set form holds at most 5,000 offsets; one batch of 5,000 starts as a bitmap.
TEST_F(DeleteTest, GrowthRuleChoosesTheFileKind) {
  // Offsets 0 to 4998 are one short of the limit with room for one more; the two new matches make
  // 4999 + 2 = 5001, which the set form cannot hold.
  std::vector<uint32_t> first(4999);
  std::iota(first.begin(), first.end(), 0u);
  Fragment grown = fragment(0, 6000);
  grown.deletion_file = fixture_.write_deletions(0, first);
  Dataset dataset = fixture_.committed({grown, fragment(1, 6000)});
  ASSERT_TRUE(delete_rows_by_predicate(dataset, "a = 5000 OR a = 5001").has_value());
  EXPECT_EQ(dataset.manifest->fragments->at(0).deletion_file->file_type,
            DeletionFileType::RoaringBitmap);
  EXPECT_EQ(dataset.manifest->fragments->at(0).deletion_file->num_deleted_rows, 5001u);
  // Fragment 1 matched too: rows 5000 and 5001 as a set.
  EXPECT_EQ(dataset.manifest->fragments->at(1).deletion_file->file_type,
            DeletionFileType::ArrowArray);

  // Checks the rule on the vector alone. The size of a single `extend` matters: 4999 offsets at
  // once stay a set, while 5000 at once become a bitmap although a set may hold that many. This is
  // why the scan adds a whole batch in one call.
  quarn_core::DeletionVector in_one;
  in_one.extend(first);
  EXPECT_TRUE(in_one.is_set());
  std::vector<uint32_t> five_thousand(5000);
  std::iota(five_thousand.begin(), five_thousand.end(), 0u);
  quarn_core::DeletionVector at_once;
  at_once.extend(five_thousand);
  EXPECT_TRUE(at_once.is_bitmap());
}

TEST_F(DeleteTest, FailuresCommitNothing) {
  Dataset dataset = fixture_.committed({fragment(0, 10)});
  auto bad = delete_rows_by_predicate(dataset, "(a = 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), QuarnErrorKind::InvalidInput) << bad.error();
  EXPECT_NE(quarn_core::quarn_error_to_string(bad.error()).find("Filter is not valid: "),
            std::string::npos)
      << bad.error();
  // An unknown column is refused as well as the unbalanced parenthesis above; after both, the
  // dataset is still at version 1 and no deletion file exists.
  auto unknown = delete_rows_by_predicate(dataset, "zzz = 1");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(dataset.version(), 1u);
  EXPECT_EQ(deletion_files(), 0u);
}

// Calls `store_deletion_vector` directly with offsets 3 and 12 for a fragment of 10 rows. The
// length in the message counts both offsets, while the examples list just 12, the one out of
// range.
TEST_F(DeleteTest, OffsetsPastTheFragmentAreRefused) {
  DatasetFragment f = fixture_.fragment(fragment(0, 10));
  std::vector<uint32_t> past{3, 12};
  quarn_core::DeletionVector vector;
  vector.extend(past);
  auto stored = store_deletion_vector(f, vector);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind(), QuarnErrorKind::Internal);
  EXPECT_EQ(stored.error().text(),
            "Deletion vector includes rows that aren't in the fragment. Num physical rows 10; "
            "Deletion vector length: 2; Examples: [12]");
}

}  // namespace
}  // namespace quarn
