#pragma once

// `FragmentReader`: one opened fragment: the readers of its data files side by side (and,
// last, at most one reader of the fields no data file stores), its deletion vector and,
// in tables with stable row ids, its row-id sequence. Reads hand out streams of read tasks
// whose batches hold the projected columns (in the projection's order, whatever order the
// data files store them in), then `_rowid` and `_rowaddr` as enabled; deleted
// rows are removed, or kept with null `_rowid` and `_rowaddr` with `make_deletions_null`.
//
// Every read is checked against the physical row count (deleted rows counted) before any
// task exists. A read that asks only for `_rowid` / `_rowaddr` touches no data file.
//
// The flags are set right after opening; reads do not change the reader. Tasks hold their
// own shared references, so a stream may outlive the reader. Thread-compatible for setup,
// then any number of reads may run at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-core/deletion.h"
#include "quarn-table/rowids.h"
#include "quarn/dataset/file_readers.h"

namespace quarn {

using DeletionVectorPtr = std::shared_ptr<const quarn_core::DeletionVector>;
using RowIdSequencePtr = std::shared_ptr<const quarn_table::RowIdSequence>;

class FragmentReader {
 public:
  // With a legacy first reader every reader must be legacy ("Cannot mix legacy and
  // non-legacy readers") with as many stored batches ("Cannot create FragmentReader from
  // data files with different number of batches"), both `IO`.
  static Result<FragmentReader> try_new(uint64_t fragment_id, DeletionVectorPtr deletion_vec,
                                        RowIdSequencePtr row_id_sequence,
                                        std::vector<FileReaderPtr> readers,
                                        columnar::SchemaRef output_schema, uint64_t num_rows,
                                        uint64_t num_physical_rows);

  // Append `_rowid` / `_rowaddr` to the output; `Schema` "Table already has a column named
  // _rowid" when the output has one (the reader is then unchanged).
  Result<void> with_row_id();
  Result<void> with_row_address();
  void set_make_deletions_null(bool value) { make_deletions_null_ = value; }
  // A reader of the same fragment with the same settings, whose file readers are clones
  // sharing this one's opened files; its flags may then be changed on their own.
  FragmentReader clone() const;

  // Offsets [start, end). With `range_counts_live_rows` the range counts rows that are not
  // deleted and is moved onto the physical offsets that hold them. Outside the fragment:
  // `InvalidInput` "Invalid read params Range(3..7) for fragment with 5 addressable rows".
  Result<TaskStreamPtr> read_range(uint32_t start, uint32_t end, uint32_t batch_size,
                                   bool range_counts_live_rows) const;
  Result<TaskStreamPtr> read_all(uint32_t batch_size) const;
  // Physical offsets; legacy files return their rows in ascending offset order.
  Result<TaskStreamPtr> take(std::span<const uint32_t> indices, uint32_t batch_size) const;

  // The tasks run with at most `compute_thread_count` in flight, in order; the first error
  // ends the read.
  Result<columnar::RecordBatchRef> read_range_as_batch(uint32_t start, uint32_t end) const;
  // A run of two or more consecutive offsets is read as a range.
  Result<columnar::RecordBatchRef> take_as_batch(std::span<const uint32_t> indices) const;

  // The part of stored batch `batch_id` that reader `reader` supplies of `projection`;
  // none when it supplies none of its fields. The reader must be legacy.
  Result<std::optional<columnar::RecordBatchRef>> read_reader_legacy_batch(
      size_t reader, int32_t batch_id, const quarn_core::ReadBatchParams& params,
      const quarn_core::Schema& projection) const;

  const std::vector<FileReaderPtr>& readers() const { return readers_; }
  const columnar::SchemaRef& output_schema() const { return output_schema_; }
  const DeletionVectorPtr& deletion_vec() const { return deletion_vec_; }
  const RowIdSequencePtr& row_id_sequence() const { return row_id_sequence_; }
  uint64_t fragment_id() const { return fragment_id_; }
  uint64_t num_rows() const { return num_rows_; }
  uint64_t num_physical_rows() const { return num_physical_rows_; }
  bool has_row_id() const { return with_row_id_; }
  bool has_row_address() const { return with_row_address_; }
  bool make_deletions_null() const { return make_deletions_null_; }

 private:
  FragmentReader() = default;
  Result<TaskStreamPtr> read_impl(quarn_core::ReadBatchParams params, uint32_t batch_size) const;
  // The one file reader with fields to read when it is of the current layout or of nulls.
  const FragmentFileReader* single_reader() const;
  // Whether `projection`'s top-level fields are the output's data columns, in order.
  bool in_output_order(const quarn_core::Schema& projection, int flags) const;
  Result<void> append_output_field(const columnar::FieldRef& field);

  std::vector<FileReaderPtr> readers_;
  columnar::SchemaRef output_schema_;
  DeletionVectorPtr deletion_vec_;
  RowIdSequencePtr row_id_sequence_;
  uint64_t fragment_id_ = 0;
  uint64_t num_rows_ = 0;
  uint64_t num_physical_rows_ = 0;
  bool with_row_id_ = false;
  bool with_row_address_ = false;
  bool make_deletions_null_ = false;
};

// The row count of stored batch `batch` when the reader's files have the legacy layout;
// none for current-layout files, for a reader of row columns alone and past the last batch.
std::optional<uint32_t> batch_length_from_offsets(const FragmentReader& reader, int32_t batch);

// Awaits the stream's tasks with at most `in_flight` (at least 1) taken ahead, in order,
// and concatenates their batches under `schema`. The first error ends the collection.
Result<columnar::RecordBatchRef> collect_tasks(ReadTaskStream& stream, size_t in_flight,
                                               const columnar::SchemaRef& schema);

}  // namespace quarn
