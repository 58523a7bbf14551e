#pragma once

// `FragmentUpdater`: rewrites some columns of one existing fragment into one new data file,
// leaving its other data files as they are. The caller reads the fragment batch by batch
// (only the columns it names, optionally with `_rowid` / `_rowaddr`), hands back a batch of
// new values for exactly those rows, and at the end receives the fragment's record with the
// new file appended to its `files`. Nothing is committed.
//
// The reader leaves deleted rows out; the new file must still hold one row per physical row
// so that its offsets line up with the older files and the deletion file. The
// `DeletionRestorer` puts a blank row (a copy of the batch's first row, never read, since
// the row is deleted) wherever a deleted offset falls, with one take per column. A deleted
// offset just past a batch's last row joins that batch, unless the batch of a legacy-layout
// file is already full: legacy files of one fragment must keep the same stored batches.
//
// Calling order: `open_fragment_updater`, then `fragment_updater_next` and one
// `fragment_updater_apply` per batch it hands out until it hands out none, then
// `fragment_updater_finish` once. After any error the updater is not used again; a partly
// written file is referenced by nothing.
//
// Thread-compatible: an updater belongs to one task at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-core/deletion.h"
#include "quarn-table/data_file_writer.h"
#include "quarn-table/manifest.h"
#include "quarn/dataset/fragment.h"
#include "quarn/dataset/fragment_reader.h"

namespace quarn {

// Puts the deleted rows of a fragment back into the batches that its reader yields, in
// ascending offset order.
class DeletionRestorer {
 public:
  // `deleted_offsets` ascending; `legacy_batch_size` the rows of a stored batch of the
  // fragment's legacy-layout files, none for current-layout files.
  DeletionRestorer(quarn_core::BoxedU32Iterator deleted_offsets,
                   std::optional<uint32_t> legacy_batch_size);

  // The batch with blank rows at the deleted offsets of its range, starting at
  // `current_row()`, which then moves past it. A batch with no deleted offset in its range
  // is returned as itself. Blanks for a batch of no rows are `NotSupported` "Missing too
  // many rows in merge, run compaction to materialize deletions first"; a restored legacy
  // batch of another length than the stored batches while deletions remain is `Internal`
  // "Fragment Updater: batch size mismatch: <rows> != <legacy batch size>".
  Result<columnar::RecordBatchRef> restore(const columnar::RecordBatchRef& batch);

  // True once every deleted offset has been placed.
  bool exhausted() const { return deleted_offsets_ == nullptr; }
  uint32_t current_row() const { return current_row_; }
  // A deleted offset taken from the iterator but not yet placed.
  std::optional<uint32_t> pending_deleted() const { return pending_deleted_; }
  std::optional<uint32_t> legacy_batch_size() const { return legacy_batch_size_; }

 private:
  // The blank positions of a batch of `rows` rows, relative to its first restored row.
  std::vector<uint32_t> take_blank_positions(uint32_t rows);

  std::optional<uint32_t> legacy_batch_size_;
  std::optional<uint32_t> pending_deleted_;
  quarn_core::BoxedU32Iterator deleted_offsets_;  // null once exhausted
  uint32_t current_row_ = 0;
};

// (write schema, final schema): the fields the new file holds, and the table's schema after
// the update.
using UpdaterSchemas = std::pair<quarn_core::Schema, quarn_core::Schema>;

class FragmentUpdater {
 public:
  FragmentUpdater(FragmentUpdater&&) noexcept = default;
  FragmentUpdater& operator=(FragmentUpdater&&) noexcept = default;

  const DeletionRestorer& restorer() const { return restorer_; }
  // The fragment's record; `fragment_updater_finish` appends the new file to a copy.
  const quarn_table::Fragment& fragment() const { return fragment_.metadata; }
  // Set by the first `fragment_updater_apply` when no schema pair was given.
  const std::optional<quarn_core::Schema>& final_schema() const { return final_schema_; }
  const std::optional<quarn_core::Schema>& write_schema() const { return write_schema_; }

 private:
  FragmentUpdater(DatasetFragment fragment, TaskStreamPtr reader, DeletionRestorer restorer,
                  std::optional<UpdaterSchemas> schemas);

  friend Result<FragmentUpdater> new_fragment_updater(DatasetFragment, FragmentReader,
                                                      DeletionVectorPtr,
                                                      std::optional<UpdaterSchemas>,
                                                      std::optional<uint32_t>,
                                                      std::optional<uint32_t>);
  friend Result<std::optional<columnar::RecordBatchRef>> fragment_updater_next(FragmentUpdater&);
  friend Result<void> fragment_updater_apply(FragmentUpdater&, columnar::RecordBatchRef);
  friend Result<quarn_table::Fragment> fragment_updater_finish(FragmentUpdater&);

  Result<void> open_writer(const columnar::Schema& batch_schema);

  DatasetFragment fragment_;
  TaskStreamPtr reader_;
  std::optional<columnar::RecordBatchRef> last_input_;
  std::optional<quarn_core::Schema> final_schema_;
  std::optional<quarn_core::Schema> write_schema_;
  DeletionRestorer restorer_;
  std::unique_ptr<quarn_table::DataFileWriter> writer_;
  bool finished_ = false;
};

// The table schema after new columns join it: `manifest`'s schema merged with `columns`
// (`merge_schema_with_arrow`), every field without an id numbered in pre-order from one
// above `manifest_max_field_id` (which counts the ids data files still list for dropped
// columns), parent ids set, then validated. The updater's new file and the schema that adding
// columns commits take their ids from here, so the two always agree.
Result<quarn_core::Schema> schema_with_new_columns(const quarn_table::Manifest& manifest,
                                                   const columnar::Schema& columns);

// The rows per batch of an updater: the legacy batch size when there is one, else
// `requested`, else `QUARN_DEFAULT_BATCH_SIZE` (read at every call; a malformed value is
// `InvalidInput`), else 1,024; at least 1.
Result<uint32_t> updater_batch_size(std::optional<uint32_t> legacy_batch_size,
                                    std::optional<uint32_t> requested);

// Reads `reader` (opened on `fragment`) with the batch size above and restores the deleted
// offsets of `deletion_vector` (null for none). The reader's error is returned unchanged.
// `legacy_batch_size` is the fragment's stored batch length when the reader opens no legacy
// file to tell it; none takes it from the reader.
Result<FragmentUpdater> new_fragment_updater(
    DatasetFragment fragment, FragmentReader reader, DeletionVectorPtr deletion_vector,
    std::optional<UpdaterSchemas> schemas, std::optional<uint32_t> batch_size,
    std::optional<uint32_t> legacy_batch_size = std::nullopt);

// `columns`: the names to read ("_rowaddr" and "_rowid" switch those columns on; other names
// may be dotted paths, and a missing one is the projection's `Schema` error); none reads
// every column. A column of another storage class than the default is `NotSupported`
// "adding columns whose value depends on scanning non-default storage". Reading no column
// and no row id reads `_rowaddr`. A legacy fragment read for no column still yields its
// stored batches (one field of its first file is opened to learn their length), so that the
// new file lines up with the others. The reader and the deletion file are loaded at once; a
// reader error is returned before a deletion-file error.
Result<FragmentUpdater> open_fragment_updater(const DatasetFragment& fragment,
                                              std::optional<std::vector<std::string>> columns,
                                              std::optional<UpdaterSchemas> schemas,
                                              std::optional<uint32_t> batch_size);

// The next batch of the fragment's live rows; none once they are all handed out. A reader
// that ends while deleted offsets remain is `NotSupported` "Missing too many rows in merge,
// run compaction to materialize deletions first".
Result<std::optional<columnar::RecordBatchRef>> fragment_updater_next(FragmentUpdater& updater);

// The new values of the rows `fragment_updater_next` handed out last, restored and written.
// `IO` "Fragment Updater: no input data is available before update" before any batch;
// `IO` "Fragment Updater: new batch has different size with the source batch: <handed out>
// != <given>". The first call opens the new file in the table's storage version; without a
// schema pair it derives both schemas from the batch, new fields getting ids above every id
// the manifest uses.
Result<void> fragment_updater_apply(FragmentUpdater& updater, columnar::RecordBatchRef batch);

// The fragment's record, with the new data file appended when anything was applied.
Result<quarn_table::Fragment> fragment_updater_finish(FragmentUpdater& updater);

}  // namespace quarn
