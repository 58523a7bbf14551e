#pragma once

// Running a merge insert: the joined stream (merge_insert_join.h) through the batch merger
// (merge_insert_merger.h), the rows it yields written as new fragments, the replaced and
// deleted target rows marked in new deletion files, and one `Update` transaction that
// names both. `merge_insert_join` commits nothing; `execute_merge_insert` also commits.
//
// A source with the table's full schema is written whole: every updated row becomes a new
// row in a new fragment and its old version is deleted. A source with only some of the
// table's columns updates matched rows in place: each touched fragment gets one new data
// file of the source's columns for all its physical rows, its older files give those
// columns up (their field ids become -2), and inserted rows become new fragments holding
// only the source's columns. Such a source cannot delete target rows (`NotSupported`), and
// tables with columns of the blob storage class are refused (`NotSupported`), both before
// anything is written.
//
// In tables with stable row ids the join yields stable ids; they are translated into row
// addresses through the version's row-id index before any deletion file is written.
//
// A failure at any point leaves the table as it was: data and deletion files already
// written stay, named by no manifest, until cleanup. Runs on the calling thread; the
// deletion files of several fragments are written concurrently on the storage pool, and
// while the new data file is finished once the merger has seen every row.

#include <cstdint>
#include <memory>
#include <vector>

#include "quarn-core/mask.h"
#include "quarn-sql/exec.h"
#include "quarn-table/manifest.h"
#include "quarn/dataset.h"
#include "quarn/dataset/write/merge_insert.h"
#include "quarn/transaction.h"

namespace quarn {

struct MergeInsertResult {
  // Read version: the job's snapshot's.
  Transaction transaction;
  MergeCounts::Values counts;
};

// The uncommitted merge. Errors of the join, of the merger (a target row matched by two
// source rows is `InvalidInput`), of the writes and of the deletions are returned.
Result<MergeInsertResult> merge_insert_join(const MergeInsertJob& job,
                                            quarn_sql::SqlSchemaStream source);

// The same merge over a joined stream the caller built in the layout of
// merge_insert_join.h, `source_schema` being the schema of the source it joined.
Result<MergeInsertResult> merge_insert_joined(const MergeInsertJob& job,
                                              const columnar::SchemaRef& source_schema,
                                              quarn_sql::SqlSchemaStream joined);

struct RowDeletions {
  std::vector<quarn_table::Fragment> updated_fragments;  // in the order they completed
  std::vector<uint64_t> removed_fragment_ids;            // every row now deleted
};

// Adds `addresses` to the deletions of the snapshot's fragments: one new deletion file per
// fragment with addresses, at most the store's I/O thread count at once. A fragment whose
// every row is then deleted is removed instead. An address in a fragment the snapshot does
// not have is `Internal`; the first failure is returned.
Result<RowDeletions> apply_row_deletions(const Dataset& dataset,
                                         const quarn_core::RowIdTreeMap& addresses);

struct AddressUpdates {
  std::vector<quarn_table::Fragment> updated_fragments;  // in the order their tasks finished
  std::vector<quarn_table::Fragment> new_fragments;
};

// The partial path: the merger's rows (the source's columns, then `_rowaddr`, null for rows
// to insert) sorted by `_rowaddr` (nulls first) under a memory pool of `options`' size that
// may spill, and cut into groups of one fragment each, the rows to insert first. Each group
// runs as one task on the storage pool (`rewrite_fragment_rows` or `write_unmatched_rows`,
// merge_insert_rewrite.h), at most the store's I/O thread count at once, while a "MergeInsert"
// reservation in the pool holds the memory of the running groups' batches; a group the pool
// refuses waits for a running task, and runs unreserved when none runs. Afterwards the
// rewritten field ids are replaced by -2 in every older data file of each updated fragment.
// A group of a fragment the snapshot lacks is `Internal` "Got non-existent fragment id from
// merge result: <id>"; the first task error is returned, a task that ended abnormally as `IO`.
// An error of `merged` itself is returned as it was raised.
Result<AddressUpdates> update_fragments_by_address(
    const DatasetPtr& dataset, columnar::SchemaRef schema, quarn_sql::BatchStream merged,
    const quarn_sql::ExecutionOptions& options = {std::nullopt, /*use_spilling=*/true});

// In every fragment with two or more data files, the field ids of its last file become -2
// in each earlier file, so those columns are read from the last one only.
void retire_rewritten_field_ids(std::vector<quarn_table::Fragment>& fragments);

// The row ids of `dataset` as row addresses: unchanged without stable row ids, else through
// the version's row-id index (an id the index lacks is `Internal`).
Result<quarn_core::RowIdTreeMap> row_ids_to_addresses(const Dataset& dataset,
                                                      const quarn_core::RowIdTreeMap& row_ids);

struct MergeInsertOutcome {
  Dataset dataset;  // at the committed version
  MergeCounts::Values counts;
};

// The merge-insert request run on `snapshot` and committed with 20 attempts, the commit
// loop reconciling concurrent writers. When a writer committed after `snapshot` added rows
// while this merge inserted some, those rows may hold our new keys: the commit is refused
// and the merge runs again, on the latest version and over the same source rows (kept in
// memory as they are read), up to 10 runs in all. Job, merge and commit errors are returned
// unchanged; the table is then as it was.
Result<MergeInsertOutcome> execute_merge_insert(DatasetPtr snapshot,
                                                const MergeInsertRequest& request,
                                                std::unique_ptr<quarn_sql::SyncBatchReader> data);

}  // namespace quarn
