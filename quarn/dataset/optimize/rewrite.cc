/*
 * Rewrites the fragments of one compaction task and works out what became of their row identities.
 * `rewrite_task` completes the fragments' row counts, streams their rows in order into the write
 * path and then takes one of two ways. In address mode the scanned row ids are captured on the way
 * through, fragment ids are reserved by a commit, and both feed the map from old to new addresses.
 * In stable mode no ids are captured, and the stored id sequences are cut to fit the new
 * fragments. The order is fixed: the captured set is complete only after the write, and the map
 * needs final fragment ids.
 */
#include "quarn/dataset/optimize/rewrite.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "quarn-io/encodings/page_util.h"
#include "quarn-io/storage_options.h"
#include "quarn/commit.h"
#include "quarn/dataset/fragment.h"
#include "quarn/dataset/rowid_streams.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/write/compaction_progress.h"
#include "quarn/dataset/write/update.h"
#include "quarn/dataset/write/write.h"
#include "quarn/index/training_source.h"
#include "quarn/transaction.h"

namespace quarn {

namespace {

using quarn_table::Fragment;

uint64_t files_of(std::span<const Fragment> fragments) {
  uint64_t files = 0;
  // Two fragments with 3 and 1 data files, one of them with a deletion file, count as 5.
  for (const Fragment& fragment : fragments)
    files += fragment.files.size() + (fragment.deletion_file ? 1 : 0);
  return files;
}

// Every copy gets its physical row count and, with a deletion file, its deleted rows. A
// manifest without a writer version may carry counts of a writer that got them wrong: then
// both are read from the files; otherwise only missing counts are.
Result<std::vector<Fragment>> refresh_fragment_metadata(const DatasetPtr& dataset,
                                                        std::vector<Fragment> fragments) {
  const bool recompute = !dataset->manifest->writer_version;
  QUARN_ASSIGN_OR_RETURN(size_t parallelism,
                         quarn_io::io_thread_count(dataset->object_store->io_parallelism));
  // The callback shares one read-only vector, so it stays valid however the callback is copied;
  // each call changes only its own copy of a fragment.
  auto shared = std::make_shared<const std::vector<Fragment>>(std::move(fragments));
  auto refresh = [dataset, shared, recompute](size_t i) -> Result<Fragment> {
    Fragment fragment = (*shared)[i];
    if (recompute || !fragment.physical_rows) {
      QUARN_ASSIGN_OR_RETURN(fragment.physical_rows,
                             (DatasetFragment{fragment, dataset}.physical_rows()));
    }
    if (fragment.deletion_file && (recompute || !fragment.deletion_file->num_deleted_rows)) {
      // The count is cleared on a second copy so that `count_deletions` cannot answer with the
      // recorded number, which may be the wrong one being replaced.
      Fragment unrecorded = fragment;
      unrecorded.deletion_file->num_deleted_rows.reset();
      QUARN_ASSIGN_OR_RETURN(uint64_t deleted,
                             (DatasetFragment{unrecorded, dataset}.count_deletions()));
      fragment.deletion_file->num_deleted_rows = deleted;
    }
    return fragment;
  };
  // Results have to stay in task order, because both the address map and the rechunking walk the
  // old fragments in that order.
  return quarn_io::read_in_order<Fragment>(shared->size(), parallelism, refresh);
}

}  // namespace

bool uses_stable_row_ids(const quarn_table::Manifest& manifest) {
  // Either flag is enough to select stable mode.
  return (manifest.writer_feature_flags & quarn_table::kFlagStableRowIds) != 0 ||
         (manifest.reader_feature_flags & quarn_table::kFlagStableRowIds) != 0;
}

Result<void> check_compactable(const Dataset& dataset) {
  for (const quarn_core::Field& field : dataset.manifest->schema.fields) {
    if (field.storage_class != quarn_core::StorageClass::Default) {
      return std::unexpected(quarn_core::QuarnError::not_supported(
          quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
              "Compaction of tables with blob-stored columns is not supported (column {})",
              field.name)))));
    }
  }
  return {};
}

Result<void> reserve_fragment_ids(const Dataset& dataset, std::span<Fragment> fragments) {
  const Transaction transaction = new_transaction(
      dataset.version(), ReserveFragments{static_cast<uint32_t>(fragments.size())});
  Dataset reserved = dataset;
  QUARN_TRY(commit_and_checkout(reserved, transaction, CommitConfig{}.num_retries));
  // Read from the committed manifest, not from `dataset`: other writers may have raised the
  // highest id since the version the task read.
  const uint32_t highest = reserved.manifest->max_fragment_id;
  const uint32_t n = static_cast<uint32_t>(fragments.size());
  // With n = 3 and a highest id of 12 the fragments get 10, 11 and 12. For no fragments the loop
  // does nothing, though the commit has still been made.
  for (uint32_t i = 0; i < n; ++i) fragments[i].id = uint32_t(highest + 1 - n + i);
  return {};
}

Result<RewriteResult> rewrite_task(const Dataset& dataset_in, const CompactionTask& task,
                                   const CompactionSettings& settings) {
  RewriteResult result;
  result.read_version = dataset_in.version();
  // An empty task yields only the read version: no scan, no files and no reservation.
  if (task.fragments.empty()) return result;
  QUARN_TRY(check_compactable(dataset_in));
  auto dataset = std::make_shared<const Dataset>(dataset_in);
  for (const DatasetFragment& fragment : task.fragments)
    result.planned_fragments.push_back(fragment.metadata);

  // The refresh works on a copy, so `planned_fragments` keeps the metadata as planned while the
  // scan and the identity steps use the completed counts.
  QUARN_ASSIGN_OR_RETURN(std::vector<Fragment> refreshed,
                         refresh_fragment_metadata(dataset, result.planned_fragments));
  uint64_t total_rows = 0;
  // Physical rows include deleted ones, so this can exceed what the scan delivers: 100 rows with
  // 10 deleted add 100 here but yield 90.
  for (const Fragment& fragment : refreshed) total_rows += fragment.physical_rows.value_or(0);

  QUARN_ASSIGN_OR_RETURN(Scanner scanner, new_dataset_scanner(dataset));
  if (settings.scan_batch_size) scanner.set_batch_size(*settings.scan_batch_size);
  const std::string task_id = base::Uuid::new_v4().to_string();
  base::log_info(kOptimizeLogTarget, "Compaction task {}: Begin compacting {} rows across {} fragments",
                 task_id, total_rows, refreshed.size());
  scanner.set_fragments(refreshed);
  // Identities are matched to written rows purely by position. If batches arrived out of order,
  // rows would end up with the addresses or stable ids of other rows.
  scanner.set_keep_order(true);

  const bool stable = uses_stable_row_ids(*dataset->manifest);
  // Only address mode needs ids from the scan; stable ids are taken from the old fragments' stored
  // sequences instead.
  if (!stable) scanner.set_with_row_id();
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlSchemaStream scan, scanner_stream(scanner));
  // Progress counts rows alone, so it may sit before the capture of the row ids.
  scan.batches = compaction_read_progress(std::move(scan.batches), task_id, total_rows);
  auto captured = std::make_shared<SharedRowIdSet>();
  WriteStream rows;
  if (stable) {
    rows = WriteStream{scan.schema, engine_errors(std::move(scan.batches))};
  } else {
    QUARN_ASSIGN_OR_RETURN(rows, capture_row_ids_stream(captured, std::move(scan)));
  }

  WriteSettings write = write_settings_default();
  write.rows_per_file_limit = settings.target_fragment_rows;
  write.rows_per_group = settings.rows_per_group;
  // Without a setting, the default byte limit of the write settings stays in force.
  if (settings.max_file_bytes) write.bytes_per_file_limit = *settings.max_file_bytes;
  write.mode = TableWriteMode::Append;
  write.move_stable_row_ids = stable;
  write.session = dataset->session;
  // Consuming `rows` is also what fills `captured`, so the set must not be read before this call
  // returns.
  QUARN_ASSIGN_OR_RETURN(NewFragments written,
                         write_new_fragments(dataset.get(), dataset->object_store, dataset->base,
                                             dataset->manifest->schema, std::move(rows),
                                             std::move(write)));
  // `check_compactable` keeps blob columns out, so the write has no blob half.
  if (written.blobs) {
    return std::unexpected(quarn_core::QuarnError::internal(
        "Compaction wrote blob fragments for a table without blob columns"));
  }
  base::log_info(kOptimizeLogTarget, "Compaction task {}: file written", task_id);
  result.new_fragments = std::move(written.fragments);

  if (!stable) {
    // The write has consumed and dropped the stream: the set has no other owner now.
    if (captured.use_count() != 1) {
      return std::unexpected(quarn_core::QuarnError::internal("Row ids lock still owned"));
    }
    quarn_core::RowIdTreeMap ids = std::move(captured->ids);
    base::log_info(kOptimizeLogTarget,
                   "Compaction task {}: reserving fragment ids and transposing row ids", task_id);
    // Must come before the transposition, since each new address holds its fragment's id in the
    // upper half: offset 5 of fragment 10 becomes 10 · 2^32 + 5 = 42949672965. A map built on
    // earlier ids would point the indices at wrong rows.
    QUARN_TRY(reserve_fragment_ids(*dataset, result.new_fragments));
    result.row_address_map = transpose_row_addresses(ids, refreshed, result.new_fragments);
  } else {
    base::log_info(kOptimizeLogTarget, "Compaction task {}: rechunking stable row ids", task_id);
    // No fragment ids are reserved on this way, as nothing built here contains a row address.
    QUARN_TRY(rechunk_stable_row_ids(*dataset, result.new_fragments, refreshed));
  }

  result.metrics.fragments_removed = result.planned_fragments.size();
  // Counted on the planned fragments; the refresh changes only row counts, so the refreshed ones
  // would give the same number.
  result.metrics.files_removed = files_of(result.planned_fragments);
  result.metrics.fragments_added = result.new_fragments.size();
  result.metrics.files_added = files_of(result.new_fragments);
  base::log_info(kOptimizeLogTarget, "Compaction task {}: completed", task_id);
  return result;
}

}  // namespace quarn
