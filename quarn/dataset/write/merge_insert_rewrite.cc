/*
 * Stores the outcome of a merge insert: new values for rows of existing fragments, and new
 * fragments for source rows without a target. `rewrite_fragment_rows` handles the batches of one
 * fragment and either writes them directly as a file, when they replace every row in order, or
 * merges them with the stored values. That merge is a single forward pass driven by
 * `FragmentRowAddressIter`, so a group's `_rowaddr` values must ascend in the order the fragment
 * is read. `write_unmatched_rows` handles the inserts. Both add their fragments to a
 * `SharedFragments` list under its lock, and do so only after writing has succeeded.
 */
#include "quarn/dataset/write/merge_insert_rewrite.h"

#include <fmt/format.h>

#include <span>
#include <string>
#include <utility>

#include "quarn-arrow/record_batch.h"
#include "quarn-core/datatypes/compare.h"
#include "quarn-encoding/version.h"
#include "quarn-sql/chunker.h"
#include "quarn-table/data_file_writer.h"
#include "quarn/dataset/updater.h"
#include "quarn/dataset/write/write.h"

namespace quarn {

namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::Schema;
using quarn_encoding::QuarnFileVersion;
using quarn_table::Fragment;

// The default argument is evaluated at the call, so the converted error carries the caller's
// location and not this helper's.
template <class T>
Result<T> from_arrow(columnar::Result<T> result,
                     quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  if (!result)
    return std::unexpected(quarn_core::arrow_error_to_quarn_error(result.error(), where));
  return std::move(*result);
}

// Keeps the number and order of the batches, empty ones included. `update_some_rows` depends on
// it, because the slots given out by `FragmentRowAddressIter` count the original batches.
Result<std::vector<RecordBatchRef>> without_row_addresses(
    const std::vector<RecordBatchRef>& batches) {
  std::vector<RecordBatchRef> values;
  values.reserve(batches.size());
  for (const RecordBatchRef& batch : batches) {
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef value, from_arrow(quarn_arrow::batch_drop_column(
                                                     *batch, quarn_core::kRowAddrColumn)));
    values.push_back(std::move(value));
  }
  return values;
}

// True when the group's rows are offsets 0, 1, … of the fragment, in that order: with as
// many rows as the fragment has physical rows, every row is then replaced.
Result<bool> covers_offsets_from_zero(const std::vector<RecordBatchRef>& batches,
                                      uint64_t fragment_id) {
  QUARN_ASSIGN_OR_RETURN(FragmentRowAddressIter rows, FragmentRowAddressIter::make(batches));
  for (uint64_t offset = 0; rows.peek(); ++offset, rows.advance()) {
    // An address holds the fragment id in its upper 32 bits and the row offset in the lower 32:
    // offset 2 of fragment 3 is 12884901890. Comparing with a running offset turns down gaps,
    // repeats, a wrong order and rows of another fragment. An empty group passes, so the caller
    // must compare row counts as well.
    if (rows.peek()->address != ((fragment_id << 32) | offset)) return false;
  }
  return true;
}

// Returns the length found for batch 0, which `write_whole_fragment` then uses for all its chunks.
// A length of zero is refused like a missing one, as no chunk could be cut to it.
Result<uint32_t> legacy_batch_size(const DatasetFragment& fragment) {
  QUARN_ASSIGN_OR_RETURN(FragmentReader reader,
                         fragment.open(fragment.dataset->manifest->schema, FragmentReadConfig{}));
  std::optional<uint32_t> size = batch_length_from_offsets(reader, 0);
  if (!size || *size == 0) {
    // The new file must repeat the stored batches of the fragment's legacy files; a
    // fragment without them cannot be given a legacy file that lines up.
    return std::unexpected(QuarnError::not_supported(quarn_core::make_boxed_error(
        quarn_core::MessageError(fmt::format("Fragment {} of a table of legacy data files has "
                                             "no legacy data file to line a new file up with",
                                             fragment.id())))));
  }
  return *size;
}

// Every row replaced: the new values are the file, in the group's (ascending offset) order.
Result<Fragment> write_whole_fragment(const DatasetFragment& fragment, const Schema& write_schema,
                                      const std::vector<RecordBatchRef>& batches) {
  const Dataset& dataset = *fragment.dataset;
  QUARN_ASSIGN_OR_RETURN(QuarnFileVersion version,
                         QuarnFileVersion::parse(dataset.manifest->data_storage_format.version));
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<quarn_table::DataFileWriter> writer,
                         quarn_table::open_data_file_writer(*dataset.object_store, write_schema,
                                                            dataset.base, version));
  // The write schema was projected from the value columns alone, so the addresses have to go
  // before anything is written.
  QUARN_ASSIGN_OR_RETURN(std::vector<RecordBatchRef> values, without_row_addresses(batches));
  if (version.resolve() == QuarnFileVersion::Legacy) {
    QUARN_ASSIGN_OR_RETURN(uint32_t rows, legacy_batch_size(fragment));
    quarn_sql::BatchListStream chunks =
        quarn_sql::chunk_stream(quarn_sql::BatchStream::from_values(std::move(values)), rows);
    // Each chunk goes out in a write call of its own, which keeps the chunk borders visible to the
    // writer. An error in the stream returns before `finish`, so no fragment record is made.
    while (auto chunk = chunks.next()) {
      if (!chunk->has_value()) return std::unexpected(std::move(*chunk).error());
      QUARN_TRY(writer->write(**chunk));
    }
  } else {
    QUARN_TRY(writer->write(values));
  }
  QUARN_ASSIGN_OR_RETURN(auto finished, writer->finish());
  // Works on a copy of the metadata: the fragment keeps its id and earlier files, and the new file
  // is added after them.
  Fragment record = fragment.metadata;
  record.files.push_back(std::move(finished.second));
  return record;
}

// Some rows replaced: the fragment is read in the rewritten columns with `_rowaddr`, and each
// batch takes the group's value wherever the group holds its address.
Result<Fragment> update_some_rows(const DatasetFragment& fragment, Schema write_schema,
                                  const std::vector<RecordBatchRef>& batches) {
  // The names come from the group's own schema, `_rowaddr` included, so the updater reads the
  // addresses that the merge below compares.
  std::vector<std::string> read_columns;
  for (const columnar::FieldRef& field : batches.front()->schema()->fields()) {
    read_columns.push_back(field->name());
  }
  QUARN_ASSIGN_OR_RETURN(FragmentUpdater updater,
                         open_fragment_updater(fragment, std::move(read_columns),
                                               UpdaterSchemas{std::move(write_schema),
                                                              fragment.dataset->manifest->schema},
                                               std::nullopt));
  // Slot 0 holds the old values of the batch being merged; slots 1… the group's batches.
  std::vector<RecordBatchRef> slots{batches.front()};
  QUARN_ASSIGN_OR_RETURN(std::vector<RecordBatchRef> values, without_row_addresses(batches));
  // Batch i of the group lands in slot i + 1, the number that `FragmentRowAddressIter` puts in its
  // items. Slot 1 exists because `rewrite_fragment_rows` refuses a group without batches.
  slots.insert(slots.end(), values.begin(), values.end());
  const columnar::SchemaRef value_schema = slots[1]->schema();

  // Built from `batches` and not from `values`, which no longer have the address column.
  QUARN_ASSIGN_OR_RETURN(FragmentRowAddressIter group, FragmentRowAddressIter::make(batches));
  std::vector<std::pair<size_t, size_t>> index;
  while (true) {
    QUARN_ASSIGN_OR_RETURN(std::optional<RecordBatchRef> old, fragment_updater_next(updater));
    if (!old) break;
    // Brings the old rows to the columns and column order of the group's values, since rows from
    // all slots are mixed into one batch. This also replaces the group batch that held slot 0
    // until now.
    QUARN_ASSIGN_OR_RETURN(slots[0],
                           from_arrow(quarn_arrow::batch_project_by_schema(**old, *value_schema)));
    auto addresses = std::dynamic_pointer_cast<const columnar::UInt64Array>(
        (*old)->column_by_name(quarn_core::kRowAddrColumn));
    if (!addresses) {
      return std::unexpected(
          QuarnError::internal("The fragment updater read no UInt64 _rowaddr column"));
    }
    index.clear();
    index.reserve(size_t((*old)->num_rows()));
    // Both sides move forward only. With stored offsets 0 to 3 and one group batch holding offsets
    // 1 and 3, the index becomes (0,0), (1,0), (0,2), (1,1). A group address that is out of order,
    // repeated or not among the rows read is never passed, so it stays at the front of the group,
    // blocks the ones after it and is reported after the loop.
    for (int64_t i = 0; i < addresses->length(); ++i) {
      const auto& next = group.peek();
      if (next && next->address == addresses->value(i)) {
        // The slot and row are copied before `advance` moves the iterator to its next item.
        index.emplace_back(next->slot, next->row);
        group.advance();
      } else {
        index.emplace_back(0, size_t(i));
      }
    }
    // The index has one entry per old row, so the merged batch keeps the length and row order of
    // the batch it replaces.
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef merged,
                           from_arrow(quarn_arrow::interleave_batches(slots, index)));
    QUARN_TRY(fragment_updater_apply(updater, std::move(merged)));
  }
  if (const auto& left = group.peek()) {
    // A source row matched a row the fragment's live rows do not hold: writing on would
    // drop its new values without a word.
    return std::unexpected(QuarnError::internal(
        fmt::format("Merge insert found no live row at address {} in fragment {}", left->address,
                    fragment.id())));
  }
  return fragment_updater_finish(updater);
}

}  // namespace

void SharedFragments::append(std::vector<Fragment> more) {
  std::lock_guard lock(mu);
  for (Fragment& fragment : more) fragments.push_back(std::move(fragment));
}

// Leaves an empty list behind, so fragments are handed out once and a second call returns only
// what was appended in between.
std::vector<Fragment> SharedFragments::take() {
  std::lock_guard lock(mu);
  return std::exchange(fragments, {});
}

// Checks every address column up front, so that walking the rows later cannot fail. The iterator
// shares ownership of the columns and stays valid after the batches are gone.
Result<FragmentRowAddressIter> FragmentRowAddressIter::make(
    const std::vector<RecordBatchRef>& batches) {
  FragmentRowAddressIter iter;
  for (const RecordBatchRef& batch : batches) {
    auto column = std::dynamic_pointer_cast<const columnar::UInt64Array>(
        batch->column_by_name(quarn_core::kRowAddrColumn));
    if (!column || column->null_count() > 0) {
      return std::unexpected(QuarnError::internal(
          "A merge insert group of a fragment needs a UInt64 _rowaddr column without nulls"));
    }
    iter.addresses_.push_back(std::move(column));
  }
  iter.row_ = 0;
  iter.batch_ = 0;
  // Position on the first row, past empty batches.
  while (iter.batch_ < iter.addresses_.size() && iter.addresses_[iter.batch_]->length() == 0) {
    ++iter.batch_;
  }
  if (iter.batch_ < iter.addresses_.size()) {
    // Slots start at 1 because `update_some_rows` keeps slot 0 for the old values. Empty batches
    // still use up a number: if the first batch has no rows, the first item is in slot 2.
    iter.next_ = Item{iter.addresses_[iter.batch_]->value(0), iter.batch_ + 1, 0};
  }
  return iter;
}

void FragmentRowAddressIter::advance() {
  if (!next_) return;
  ++row_;
  // A loop is needed because several empty batches may follow each other. For batches of 2, 0 and
  // 1 rows the items are (slot 1, row 0), (1, 1) and (3, 0), and then `next_` is cleared, after
  // which further calls do nothing.
  while (batch_ < addresses_.size() && int64_t(row_) >= addresses_[batch_]->length()) {
    ++batch_;
    row_ = 0;
  }
  if (batch_ == addresses_.size()) {
    next_.reset();
    return;
  }
  next_ = Item{addresses_[batch_]->value(int64_t(row_)), batch_ + 1, row_};
}

Result<size_t> rewrite_fragment_rows(DatasetFragment fragment, std::vector<RecordBatchRef> batches,
                                     SharedFragmentsPtr updated, size_t reserved) {
  if (batches.empty()) {
    return std::unexpected(QuarnError::internal("A merge insert group without batches"));
  }
  const Dataset& dataset = *fragment.dataset;
  // The first batch stands for the whole group: its columns without the address decide which
  // fields are written.
  QUARN_ASSIGN_OR_RETURN(
      RecordBatchRef first_values,
      from_arrow(quarn_arrow::batch_drop_column(*batches.front(), quarn_core::kRowAddrColumn)));
  QUARN_ASSIGN_OR_RETURN(
      Schema write_schema,
      quarn_core::project_schema_by_schema(dataset.manifest->local_schema, *first_values->schema(),
                                           /*ignore_missing=*/false,
                                           /*error_on_type_mismatch=*/false));
  uint64_t rows = 0;
  for (const RecordBatchRef& batch : batches) rows += uint64_t(batch->num_rows());
  // Equal counts mean every row is replaced only when no address repeats and none names a
  // deleted row; the offsets are checked rather than trusted.
  bool whole = fragment.metadata.physical_rows == rows;
  // The addresses are walked only when the counts agree. Addresses with offsets 0, 1, 1 in a
  // fragment of three rows pass the count but fail at offset 2, and the group goes to
  // `update_some_rows`, where the repeated address ends in an error.
  if (whole) {
    QUARN_ASSIGN_OR_RETURN(whole, covers_offsets_from_zero(batches, fragment.id()));
  }
  Fragment record;
  if (whole) {
    QUARN_ASSIGN_OR_RETURN(record, write_whole_fragment(fragment, write_schema, batches));
  } else {
    QUARN_ASSIGN_OR_RETURN(record, update_some_rows(fragment, std::move(write_schema), batches));
  }
  std::vector<Fragment> one;
  one.push_back(std::move(record));
  // Reached only when the new file is complete, so a failed rewrite adds nothing to the shared
  // list. `reserved` is handed back to the caller unchanged.
  updated->append(std::move(one));
  return reserved;
}

Result<size_t> write_unmatched_rows(std::vector<RecordBatchRef> batches, DatasetPtr dataset,
                                    SharedFragmentsPtr inserted, size_t reserved) {
  // With no batch there is no schema to write with, so nothing is written and the list stays as it
  // is.
  if (batches.empty()) return reserved;
  const columnar::SchemaRef& schema = batches.front()->schema();
  // Selecting the columns to keep works with or without `_rowaddr`, which is there only for a
  // partial source. From `value`, `path`, `_rowaddr` the positions are 0 and 1.
  std::vector<int> positions;
  for (int i = 0; i < schema->num_fields(); ++i) {
    if (schema->field(i)->name() != quarn_core::kRowAddrColumn) positions.push_back(i);
  }
  std::vector<RecordBatchRef> projected;
  projected.reserve(batches.size());
  for (const RecordBatchRef& batch : batches) {
    // The positions were found in the first batch, so all batches must have their columns in the
    // same order.
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef values, from_arrow(batch->project(positions)));
    projected.push_back(std::move(values));
  }
  // Taken after the projection, so that the stream's declared schema matches its batches. It must
  // also be read before `projected` is moved into the stream.
  const columnar::SchemaRef insert_schema = projected.front()->schema();
  QUARN_ASSIGN_OR_RETURN(Schema write_schema, quarn_core::project_schema_by_schema(
                                                  dataset->manifest->schema, *insert_schema,
                                                  /*ignore_missing=*/false,
                                                  /*error_on_type_mismatch=*/false));
  QUARN_ASSIGN_OR_RETURN(
      NewFragments written,
      write_new_fragments(
          dataset.get(), dataset->object_store, dataset->base, write_schema,
          WriteStream{insert_schema, quarn_sql::BatchStream::from_values(std::move(projected))},
          write_settings_default()));
  inserted->append(std::move(written.fragments));
  return reserved;
}

}  // namespace quarn
