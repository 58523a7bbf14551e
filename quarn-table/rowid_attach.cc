/*
 * Adds row ids and row addresses to batches read from one fragment and applies the fragment's
 * deletions. The stream function gives each task its starting position among the selected rows,
 * then defers the read and the work on its batch to a pending batch. That work turns the position
 * into physical offsets through the read's selection; ids, addresses and deletion checks all go by
 * these offsets. Columns are appended before deleted rows are filtered or nulled, so that the new
 * columns go through the same step as the data.
 */
#include "quarn-table/rowid_attach.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "platform/columnar/compute/selection.h"
#include "quarn-arrow/record_batch.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-core/mask.h"
#include "quarn-table/rowids_edit.h"

namespace quarn_table {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::ReadBatchParams;

namespace {

// `offset` is the first physical offset found to have no id. Both ways of fetching ids report
// through here, so they fail with the same kind of error.
QuarnError sequence_too_short(uint32_t fragment_id, const RowIdSequence& sequence,
                              uint64_t offset) {
  return QuarnError::internal(
      fmt::format("the row-id sequence of fragment {} holds {} ids, but row offset {} was read",
                  fragment_id, row_id_sequence_len(sequence), offset));
}

// The ids at the physical `offsets` (any order, repeats allowed). The offsets are visited
// in ascending order, so each touched segment is walked once from its front.
Result<std::vector<uint64_t>> row_ids_at_offsets(const RowIdSequence& sequence,
                                                 std::span<const uint32_t> offsets,
                                                 uint32_t fragment_id) {
  // `order` lists the indices of `offsets` by ascending offset, while results go back to the
  // caller's places. Offsets {7, 0, 7, 16, 4} give the order {1, 4, 0, 2, 3}.
  const size_t n = offsets.size();
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Offsets that already ascend keep the identity order and skip the sort.
  if (!std::is_sorted(offsets.begin(), offsets.end())) {
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return offsets[a] < offsets[b]; });
  }
  std::vector<uint64_t> ids(n);
  size_t k = 0;
  uint64_t segment_start = 0;
  for (const U64Segment& segment : sequence.segments) {
    // Must come before `order[k]` is read below: once every offset is answered, or when there are
    // none, that index would be past the end.
    if (k == n) break;
    const uint64_t segment_end = segment_start + row_id_segment_len(segment);
    // A segment that holds no wanted offset is passed over by its length alone, without an
    // iterator.
    if (offsets[order[k]] < segment_end) {
      RowIdSegmentIter it(segment);
      uint64_t position = 0;  // the position that `it.next()` yields
      uint64_t last_id = 0;
      for (; k < n && offsets[order[k]] < segment_end; ++k) {
        const uint64_t wanted = offsets[order[k]] - segment_start;
        // Offsets ascend, so `wanted` is below `position` just when it repeats the previous
        // offset. The iterator cannot step back, hence the saved `last_id`.
        if (wanted >= position) {
          // After position 0 was read, `position` is 1; for `wanted` 4 this skips 3 ids and
          // `next()` yields the one at 4.
          it.skip(wanted - position);
          std::optional<uint64_t> id = it.next();
          if (!id)
            return std::unexpected(sequence_too_short(fragment_id, sequence, offsets[order[k]]));
          last_id = *id;
          position = wanted + 1;
        }
        ids[order[k]] = last_id;  // a repeated offset takes the id just read
      }
    }
    segment_start = segment_end;
  }
  // Offsets still open here lie past the last segment.
  if (k < n) return std::unexpected(sequence_too_short(fragment_id, sequence, offsets[order[k]]));
  return ids;
}

// The ids of the rows of `selection`: a slice of the sequence for a range, a lookup per
// offset otherwise.
Result<std::vector<uint64_t>> row_ids_of(const RowIdSequence& sequence,
                                         const ReadBatchParams& selection,
                                         std::span<const uint32_t> offsets, uint32_t fragment_id) {
  if (selection.kind() != ReadBatchParams::Kind::Range &&
      selection.kind() != ReadBatchParams::Kind::RangeTo) {
    return row_ids_at_offsets(sequence, offsets, fragment_id);
  }
  const uint64_t start = selection.kind() == ReadBatchParams::Kind::Range ? selection.start() : 0;
  // The slice may come back shorter than asked. With 3 ids and 4 rows from offset 0, the first
  // offset without an id is 0 + 3 = 3.
  std::vector<uint64_t> ids = row_id_sequence_slice(sequence, start, offsets.size());
  if (ids.size() < offsets.size()) {
    return std::unexpected(sequence_too_short(fragment_id, sequence, start + ids.size()));
  }
  return ids;
}

Result<RecordBatchRef> arrow_result(columnar::Result<RecordBatchRef> result) {
  if (!result) return std::unexpected(quarn_core::arrow_error_to_quarn_error(result.error()));
  return std::move(*result);
}

// Deleted rows keep their data and lose their `_rowid` and `_rowaddr`.
Result<RecordBatchRef> null_deleted_row_ids(const RecordBatchRef& batch,
                                            std::span<const bool> keep) {
  // A set bit means valid, so kept rows stay valid. Intersecting with the column's own nulls keeps
  // a value null that was null before.
  const columnar::Bitmap valid = columnar::Bitmap::from_bools(keep);
  std::vector<columnar::ArrayRef> columns = batch->columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& name = batch->schema()->field(int(i))->name();
    // Columns are picked by name, so one that the input batch already carried under either name is
    // nulled too.
    if (name != quarn_core::kRowIdColumn && name != quarn_core::kRowAddrColumn) continue;
    auto replaced =
        columnar::with_nulls(columns[i], columnar::Bitmap::intersect(columns[i]->nulls(), valid));
    if (!replaced) return std::unexpected(quarn_core::arrow_error_to_quarn_error(replaced.error()));
    columns[i] = std::move(*replaced);
  }
  return arrow_result(
      columnar::RecordBatch::make(batch->schema(), std::move(columns), batch->num_rows()));
}

Result<RecordBatchRef> remove_deleted_rows(const RecordBatchRef& batch,
                                           std::span<const bool> keep) {
  auto mask = columnar::BooleanArray::from(keep);
  return arrow_result(columnar::compute::filter_record_batch(*batch, *mask));
}

}  // namespace

const columnar::FieldRef& row_id_field() {
  // The field is allocated once and not deleted, so references to it stay valid even while other
  // statics are destroyed at exit.
  static const columnar::FieldRef& field = *new columnar::FieldRef(columnar::Field::make(
      std::string(quarn_core::kRowIdColumn), columnar::DataType::uint64(), /*nullable=*/true));
  return field;
}

const columnar::FieldRef& row_addr_field() {
  static const columnar::FieldRef& field = *new columnar::FieldRef(columnar::Field::make(
      std::string(quarn_core::kRowAddrColumn), columnar::DataType::uint64(), /*nullable=*/true));
  return field;
}

Result<RecordBatchRef> attach_row_ids_to_batch(const RecordBatchRef& batch, uint64_t batch_offset,
                                               uint32_t fragment_id,
                                               const RowIdAttachConfig& config) {
  const quarn_core::DeletionVector* deletions = config.deletion_vector.get();
  // Treating an empty vector like a null one lets the next line return the input batch itself.
  if (deletions && deletions->len() == 0) deletions = nullptr;
  if (!config.with_row_id && !config.with_row_addr && !deletions) return batch;

  // Row ids come from the rows' physical offsets too: a read that does not start at the
  // fragment's first row, or a take, must carry its own rows' ids, not those of the rows
  // at the same stream positions.
  const auto n = uint64_t(batch->num_rows());
  // `batch_offset` counts rows of the selection, not of the fragment: for the range 2 .. 8, offset
  // 4 and 2 rows, the physical offsets are 6 and 7.
  QUARN_ASSIGN_OR_RETURN(ReadBatchParams selection,
                         quarn_core::read_batch_params_slice(config.params, batch_offset, n));
  QUARN_ASSIGN_OR_RETURN(quarn_core::UInt32ArrayRef offset_array,
                         quarn_core::read_batch_params_to_offsets(selection));
  // The plain span taken below cannot express nulls, so a null index has to be refused first.
  if (offset_array->null_count() > 0) {
    return std::unexpected(quarn_core::invalid_input_error("Null value in indices array"));
  }
  std::span<const uint32_t> offsets = offset_array->values();

  std::shared_ptr<const columnar::UInt64Array> addr_column;
  std::shared_ptr<const columnar::UInt64Array> id_column;
  if (config.with_row_id && config.row_id_sequence) {
    QUARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids,
                           row_ids_of(*config.row_id_sequence, selection, offsets, fragment_id));
    id_column = columnar::UInt64Array::from(std::move(ids));
  }
  // Without a row-id sequence the address doubles as the id, so addresses are needed even if
  // `_rowaddr` was not asked for. Both columns then share one array.
  if (config.with_row_addr || (config.with_row_id && !id_column)) {
    std::vector<uint64_t> addresses(offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) {
      addresses[i] = quarn_core::row_address(fragment_id, offsets[i]);
    }
    addr_column = columnar::UInt64Array::from(std::move(addresses));
    if (config.with_row_id && !id_column) id_column = addr_column;
  }

  RecordBatchRef out = batch;
  if (config.with_row_id) {
    QUARN_ASSIGN_OR_RETURN(out, arrow_result(quarn_arrow::batch_with_appended_column(
                                    *out, row_id_field(), id_column)));
  }
  if (config.with_row_addr) {
    QUARN_ASSIGN_OR_RETURN(out, arrow_result(quarn_arrow::batch_with_appended_column(
                                    *out, row_addr_field(), addr_column)));
  }
  if (!deletions) return out;

  // Not a `std::vector<bool>`: that packs its bits and cannot be viewed as a span of `bool`.
  auto keep = std::make_unique<bool[]>(offsets.size());
  size_t kept = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    keep[i] = !deletions->contains(offsets[i]);
    kept += keep[i] ? 1 : 0;
  }
  // None of this batch's rows is deleted, so filtering or nulling would change nothing.
  if (kept == offsets.size()) return out;
  std::span<const bool> mask(keep.get(), offsets.size());
  if (!config.make_deletions_null) return remove_deleted_rows(out, mask);
  // With all rows deleted, the nulling mode also gives a batch of no rows, which still has the
  // appended columns in its schema.
  if (kept == 0) return columnar::RecordBatch::make_empty(out->schema());
  return null_deleted_row_ids(out, mask);
}

runtime::Stream<PendingBatch, QuarnError> attach_row_ids_to_stream(
    std::unique_ptr<ReadTaskStream> input, uint32_t fragment_id,
    std::shared_ptr<const RowIdAttachConfig> config) {
  using Stream = runtime::Stream<PendingBatch, QuarnError>;
  return Stream::from_fn([input = std::move(input), fragment_id, config = std::move(config),
                          rows_before = uint64_t{0}]() mutable -> Stream::Item {
    std::optional<ReadBatchTask> task = input->next();
    if (!task) return std::nullopt;
    const uint64_t batch_offset = rows_before;
    // Advances by the declared row count at pull time, before the read has run. Tasks of 1000 and
    // 500 rows get the offsets 0 and 1000, whichever is awaited first and even if a read fails.
    rows_before += task->num_rows;
    // Each pending batch holds its own share of `config`, so it can outlive the stream that made
    // it.
    return PendingBatch([read = std::move(task->task), fragment_id, config,
                         batch_offset]() mutable -> Result<RecordBatchRef> {
      QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch, read());
      return attach_row_ids_to_batch(batch, batch_offset, fragment_id, *config);
    });
  });
}

}  // namespace quarn_table
