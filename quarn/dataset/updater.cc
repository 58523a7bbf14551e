/*
 * Rewrites columns of a fragment as one additional data file: live rows are read in batches, the
 * caller's replacement batches are padded at the deleted offsets, and the result is written.
 * Control alternates between `fragment_updater_next`, which records the batch it hands out, and
 * `fragment_updater_apply`, which checks the answer against that record, runs it through
 * `DeletionRestorer` and opens the writer on first use. The restorer's running row number counts
 * physical rows, so batches must be applied in the order they were handed out.
 * `fragment_updater_finish` closes the writer, if one was opened, and adds its file to the
 * updater's fragment record.
 */
#include "quarn/dataset/updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/columnar/compute/selection.h"
#include "quarn-core/datatypes/compare.h"
#include "quarn-encoding/version.h"
#include "quarn-table/fragment_ops.h"
#include "quarn/dataset/scanner.h"

namespace quarn {

namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::Schema;

constexpr uint32_t kFallbackBatchSize = 1024;
constexpr std::string_view kMissingTooManyRows =
    "Missing too many rows in merge, run compaction to materialize deletions first";

QuarnError not_supported(std::string_view text,
                         quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError(std::string(text))), where);
}

// Input rows with a row 0 inserted at every blank position: the row numbers of the
// restored batch in the input.
std::vector<uint32_t> blank_index(const std::vector<uint32_t>& positions, uint32_t rows) {
  // `positions` count rows of the restored batch, blanks included, and must be strictly ascending
  // because `position - previous` is unsigned. That difference is the number of live rows between
  // two blanks: positions {2, 3} over 3 rows give the index 0, 1, 0, 0, 2.
  std::vector<uint32_t> index;
  index.reserve(rows + positions.size());
  uint32_t input = 0;
  uint32_t previous = 0;
  for (uint32_t position : positions) {
    for (uint32_t i = 0; i < position - previous; ++i) index.push_back(input++);
    index.push_back(0);
    previous = position + 1;
  }
  while (input < rows) index.push_back(input++);
  return index;
}

}  // namespace

DeletionRestorer::DeletionRestorer(quarn_core::BoxedU32Iterator deleted_offsets,
                                   std::optional<uint32_t> legacy_batch_size)
    : legacy_batch_size_(legacy_batch_size), deleted_offsets_(std::move(deleted_offsets)) {}

std::vector<uint32_t> DeletionRestorer::take_blank_positions(uint32_t rows) {
  std::vector<uint32_t> positions;
  // A null iterator means that the deleted offsets are used up, so later batches pass through
  // without blanks.
  if (!deleted_offsets_) return positions;
  const uint64_t first = current_row_;
  // 64 bits, so that a range ending at the top of the 32-bit offsets does not wrap.
  uint64_t end = first + rows;
  uint64_t count = rows;
  while (true) {
    // The offset left over from the previous batch is smaller than what the iterator yields next,
    // so it has to be looked at first.
    std::optional<uint32_t> deleted = pending_deleted_;
    pending_deleted_.reset();
    if (!deleted) deleted = deleted_offsets_->next();
    if (!deleted) {
      // Dropping the iterator is what makes `exhausted()` true. That is only noticed by asking for
      // one offset more than there are, so the loop goes on after the last blank is placed.
      deleted_offsets_.reset();
      break;
    }
    // A deleted row right after the batch's last row belongs here too, except after a
    // full stored batch of a legacy file: it opens the next stored batch.
    const bool batch_full = legacy_batch_size_ && uint64_t(*legacy_batch_size_) == count;
    // Each blank moves the end out by one, which can bring the next offset into reach. With live
    // rows 4 to 7 and offsets 8 and 9 deleted, the end starts at 8, takes 8, becomes 9 and takes
    // 9, so the batch grows to 6 rows.
    if (*deleted < end || (*deleted == end && !batch_full)) {
      positions.push_back(uint32_t(*deleted - first));
      ++end;
      ++count;
    } else {
      // Offsets ascend, so none after this one can belong to the batch either; it is kept for the
      // next call.
      pending_deleted_ = deleted;
      break;
    }
  }
  return positions;
}

Result<RecordBatchRef> DeletionRestorer::restore(const RecordBatchRef& batch) {
  const auto rows = uint32_t(batch->num_rows());
  // This draws offsets from the iterator before the checks below, so a call that fails cannot be
  // repeated with the same batch.
  const std::vector<uint32_t> positions = take_blank_positions(rows);
  RecordBatchRef restored = batch;
  if (!positions.empty()) {
    // Blanks are copies of row 0, which an empty batch does not have.
    if (rows == 0) return std::unexpected(not_supported(kMissingTooManyRows));
    const auto index = columnar::UInt32Array::from(blank_index(positions, rows));
    auto taken = columnar::compute::take_record_batch(*batch, *index);
    if (!taken) {
      return std::unexpected(
          QuarnError::arrow(fmt::format("Failed to add blanks: {}", taken.error().to_string())));
    }
    restored = std::move(*taken);
  }
  const auto restored_rows = uint64_t(restored->num_rows());
  // Only the last stored batch may be shorter, and by then no deletion is left. With stored
  // batches of 4, a batch restored to 3 rows while an offset is still waiting would shift the
  // batches after it.
  if (legacy_batch_size_ && restored_rows != *legacy_batch_size_ && !exhausted()) {
    return std::unexpected(QuarnError::internal(fmt::format(
        "Fragment Updater: batch size mismatch: {} != {}", restored_rows, *legacy_batch_size_)));
  }
  // Advances by physical rows, not live ones: from row 10, a batch of 4 live rows and 2 blanks
  // moves to row 16.
  current_row_ = uint32_t(current_row_ + restored_rows);
  return restored;
}

FragmentUpdater::FragmentUpdater(DatasetFragment fragment, TaskStreamPtr reader,
                                 DeletionRestorer restorer, std::optional<UpdaterSchemas> schemas)
    : fragment_(std::move(fragment)), reader_(std::move(reader)), restorer_(std::move(restorer)) {
  // Either both schemas are set here or neither is; `open_writer` tests only the write schema and
  // then derives both.
  if (schemas) {
    write_schema_ = std::move(schemas->first);
    final_schema_ = std::move(schemas->second);
  }
}

Result<Schema> schema_with_new_columns(const quarn_table::Manifest& manifest,
                                       const columnar::Schema& columns) {
  QUARN_ASSIGN_OR_RETURN(Schema merged,
                         quarn_core::merge_schema_with_arrow(manifest.schema, columns));
  quarn_core::schema_assign_field_ids(merged, quarn_table::manifest_max_field_id(manifest));
  QUARN_TRY(quarn_core::validate_schema(merged));
  return merged;
}

Result<uint32_t> updater_batch_size(std::optional<uint32_t> legacy_batch_size,
                                    std::optional<uint32_t> requested) {
  uint64_t size = kFallbackBatchSize;
  if (legacy_batch_size) {
    size = *legacy_batch_size;
  } else if (requested) {
    size = *requested;
  } else {
    // The setting is consulted only when neither argument is given, so a malformed value cannot
    // fail a call that has no use for it.
    QUARN_ASSIGN_OR_RETURN(std::optional<uint64_t> setting, default_batch_size_setting());
    if (setting) size = *setting;
  }
  // Clamped before narrowing: a setting of 4294967296 becomes 4294967295 instead of wrapping to 0,
  // and a 0 becomes 1.
  return uint32_t(std::clamp<uint64_t>(size, 1, std::numeric_limits<uint32_t>::max()));
}

namespace {

// The stored batch length of a legacy fragment whose read opens no legacy file (only row
// addresses or ids): a field of its first file is opened to learn it, so that the new file
// keeps the fragment's stored batches. None for current-layout fragments.
Result<std::optional<uint32_t>> probe_legacy_batch_length(const DatasetFragment& fragment) {
  const quarn_table::Fragment& record = fragment.metadata;
  if (!quarn_table::fragment_has_legacy_files(record)) return std::nullopt;
  const std::vector<int32_t>& stored = record.files.front().fields;
  for (const quarn_core::Field& field : fragment.dataset->manifest->schema.fields) {
    // The file may list ids that the schema no longer has, so the search walks the schema and
    // opens the first of its top-level fields that the file holds.
    if (std::find(stored.begin(), stored.end(), field.id) == stored.end()) continue;
    Schema probe;
    probe.fields.push_back(field);
    QUARN_ASSIGN_OR_RETURN(FragmentReader reader, fragment.open(probe, FragmentReadConfig{}));
    return batch_length_from_offsets(reader, 0);
  }
  return std::nullopt;
}

}  // namespace

Result<FragmentUpdater> new_fragment_updater(DatasetFragment fragment, FragmentReader reader,
                                             DeletionVectorPtr deletion_vector,
                                             std::optional<UpdaterSchemas> schemas,
                                             std::optional<uint32_t> batch_size,
                                             std::optional<uint32_t> legacy_batch_size) {
  // One value drives both the read size and the restorer's full-batch test. If they differed,
  // batches would be cut at other rows than the stored ones and the restorer would misplace or
  // refuse blanks.
  const std::optional<uint32_t> legacy =
      legacy_batch_size ? legacy_batch_size : batch_length_from_offsets(reader, 0);
  QUARN_ASSIGN_OR_RETURN(uint32_t rows, updater_batch_size(legacy, batch_size));
  QUARN_ASSIGN_OR_RETURN(TaskStreamPtr stream, reader.read_all(rows));
  // No deletion vector is treated as an empty one; the restorer finds the iterator dry on its
  // first batch.
  quarn_core::BoxedU32Iterator deleted =
      deletion_vector ? quarn_core::deletion_vector_sorted_offsets(*deletion_vector)
                      : quarn_core::deletion_vector_sorted_offsets(quarn_core::DeletionVector());
  return FragmentUpdater(std::move(fragment), std::move(stream),
                         DeletionRestorer(std::move(deleted), legacy), std::move(schemas));
}

Result<FragmentUpdater> open_fragment_updater(const DatasetFragment& fragment,
                                              std::optional<std::vector<std::string>> columns,
                                              std::optional<UpdaterSchemas> schemas,
                                              std::optional<uint32_t> batch_size) {
  Schema schema = fragment.dataset->manifest->schema;
  FragmentReadConfig config;
  if (columns) {
    std::vector<std::string> projection;
    for (std::string& name : *columns) {
      if (name == quarn_core::kRowAddrColumn) {
        config.with_row_address = true;
      } else if (name == quarn_core::kRowIdColumn) {
        config.with_row_id = true;
      } else {
        projection.push_back(std::move(name));
      }
    }
    QUARN_ASSIGN_OR_RETURN(schema, quarn_core::project_schema_columns(schema, projection));
  }
  // Checked after the projection, so a column in other storage blocks the update only if it is
  // read.
  for (const quarn_core::Field& field : schema.fields) {
    if (field.storage_class != quarn_core::StorageClass::Default) {
      return std::unexpected(
          not_supported("adding columns whose value depends on scanning non-default storage"));
    }
  }
  // The caller still needs batches with one entry per live row to know how many values to return,
  // and the row address supplies them.
  if (schema.fields.empty() && !config.with_row_id) config.with_row_address = true;

  // Opening the reader loads the deletion file beside the data files and reports a data
  // file's error before the deletion file's; the reader then carries the vector.
  QUARN_ASSIGN_OR_RETURN(FragmentReader reader, fragment.open(schema, config));
  // Taken before the reader is moved into the call below.
  DeletionVectorPtr deletions = reader.deletion_vec();
  std::optional<uint32_t> legacy;
  if (schema.fields.empty()) {
    QUARN_ASSIGN_OR_RETURN(legacy, probe_legacy_batch_length(fragment));
  }
  return new_fragment_updater(fragment, std::move(reader), std::move(deletions), std::move(schemas),
                              batch_size, legacy);
}

Result<std::optional<RecordBatchRef>> fragment_updater_next(FragmentUpdater& updater) {
  if (updater.finished_) return std::nullopt;
  std::optional<ReadBatchTask> task = updater.reader_->next();
  if (!task) {
    // Deleted offsets still waiting here have no later batch to join, so the new file would end
    // short of the physical rows.
    if (!updater.restorer_.exhausted()) {
      return std::unexpected(not_supported(kMissingTooManyRows));
    }
    updater.finished_ = true;
    return std::nullopt;
  }
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch, task->task());
  // Kept for the row count check in `fragment_updater_apply`, and replaced by the next batch
  // handed out.
  updater.last_input_ = batch;
  return std::optional<RecordBatchRef>(std::move(batch));
}

Result<void> FragmentUpdater::open_writer(const columnar::Schema& batch_schema) {
  const Dataset& dataset = *fragment_.dataset;
  if (!write_schema_) {
    QUARN_ASSIGN_OR_RETURN(Schema merged, schema_with_new_columns(*dataset.manifest, batch_schema));
    // Projecting the merged schema, not the batch's own, gives the written fields their table ids:
    // a rewritten column keeps its id and a new one carries the id just assigned.
    QUARN_ASSIGN_OR_RETURN(Schema written,
                           quarn_core::project_schema_by_schema(merged, batch_schema,
                                                                /*ignore_missing=*/false,
                                                                /*error_on_type_mismatch=*/false));
    final_schema_ = std::move(merged);
    write_schema_ = std::move(written);
  }
  // The version comes from the manifest, so a legacy table gets another legacy file.
  QUARN_ASSIGN_OR_RETURN(
      quarn_encoding::QuarnFileVersion version,
      quarn_encoding::QuarnFileVersion::parse(dataset.manifest->data_storage_format.version));
  QUARN_ASSIGN_OR_RETURN(writer_,
                         quarn_table::open_data_file_writer(*dataset.object_store, *write_schema_,
                                                            dataset.base, version));
  return {};
}

Result<void> fragment_updater_apply(FragmentUpdater& updater, RecordBatchRef batch) {
  if (!updater.last_input_) {
    return std::unexpected(quarn_core::io_error_from_message(
        "Fragment Updater: no input data is available before update"));
  }
  // Both checks run before `restore`, so a batch refused here uses up no deleted offset and opens
  // no file.
  const int64_t expected = (*updater.last_input_)->num_rows();
  if (expected != batch->num_rows()) {
    return std::unexpected(quarn_core::io_error_from_message(fmt::format(
        "Fragment Updater: new batch has different size with the source batch: {} != {}", expected,
        batch->num_rows())));
  }
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef restored, updater.restorer_.restore(batch));
  // Opened only after a successful restore; the first batch's columns decide the schema when none
  // was given.
  if (!updater.writer_) QUARN_TRY(updater.open_writer(*restored->schema()));
  return updater.writer_->write(std::span<const RecordBatchRef>(&restored, 1));
}

Result<quarn_table::Fragment> fragment_updater_finish(FragmentUpdater& updater) {
  if (updater.writer_) {
    // Moving the writer out leaves the member null, so a later call skips this block and returns
    // the record as it stands.
    std::unique_ptr<quarn_table::DataFileWriter> writer = std::move(updater.writer_);
    QUARN_ASSIGN_OR_RETURN(auto finished, writer->finish());
    updater.fragment_.metadata.files.push_back(std::move(finished.second));
  }
  return updater.fragment_.metadata;
}

}  // namespace quarn
