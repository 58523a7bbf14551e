/*
 * Turns fragments into record batches and row counts. A scan task opens one fragment and wraps its
 * read tasks so that errors arrive as query engine errors. A legacy batch read fetches the
 * projected columns from each data file in parallel, merges them side by side, then attaches row
 * ids and addresses using offsets relative to the whole fragment. Row counts come from the
 * manifest when it records them for every fragment, and otherwise from counting each fragment.
 */
#include "quarn/dataset/scan.h"

#include <array>
#include <memory>

#include "quarn-arrow/record_batch.h"
#include "quarn-core/read_batch_params.h"
#include "quarn-file/format/metadata.h"
#include "quarn-io/encodings/page_util.h"
#include "quarn-io/io_pool.h"
#include "quarn-table/rowid_attach.h"
#include "quarn/dataset/row_count.h"
#include "quarn/io/exec/scan.h"

namespace quarn {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::ReadBatchParams;

namespace {

// Bounds how many fragment counts sum_over_fragments lets run at once.
constexpr size_t kRowCountsInFlight = 16;

// Converts the error type of the columnar library into this library's own, so that callers can use
// the assign-or-return macro.
Result<RecordBatchRef> arrow_result(columnar::Result<RecordBatchRef> result) {
  if (!result) return std::unexpected(quarn_core::arrow_error_to_quarn_error(result.error()));
  return std::move(*result);
}

// The fragment offsets of the rows `params` select inside a stored batch whose first row
// is `first` and which holds `rows` rows.
Result<ReadBatchParams> fragment_params(const ReadBatchParams& params, uint64_t first,
                                        uint64_t rows) {
  // Adds the batch's first row to whatever is selected. For a batch starting at row 15 with 10
  // rows, the range 1..3 becomes 16..18 and a full range becomes 15..25. The open-ended kinds must
  // be closed here, since at fragment level they would run past this batch.
  switch (params.kind()) {
    case ReadBatchParams::Kind::Range:
      return ReadBatchParams::range(first + params.start(), first + params.end());
    case ReadBatchParams::Kind::RangeFull:
      return ReadBatchParams::range(first, first + rows);
    case ReadBatchParams::Kind::RangeTo:
      return ReadBatchParams::range(first, first + params.end());
    case ReadBatchParams::Kind::RangeFrom:
      return ReadBatchParams::range(first + params.start(), first + rows);
    case ReadBatchParams::Kind::Indices: {
      const auto& indices = *params.indices();
      // A null slot has no meaningful value, yet the loop below reads the raw values, so nulls are
      // refused first.
      if (indices.null_count() > 0) {
        return std::unexpected(quarn_core::invalid_input_error("Null value in indices array"));
      }
      std::vector<uint32_t> offsets;
      offsets.reserve(size_t(indices.length()));
      for (uint32_t index : indices.values()) {
        // The sum is taken in 64 bits so that it cannot wrap before the check against the 32-bit
        // limit of an index array.
        const uint64_t offset = first + index;
        if (offset > std::numeric_limits<uint32_t>::max()) {
          return std::unexpected(quarn_core::invalid_input_error_owned(
              fmt::format("row offset {} does not fit 32 bits", offset)));
        }
        offsets.push_back(uint32_t(offset));
      }
      return ReadBatchParams::indices(columnar::UInt32Array::from(std::move(offsets)));
    }
  }
  return std::unexpected(QuarnError::internal("unknown read parameters"));
}

// Starts one blocking read per data file on the I/O pool and merges the results by column. The
// parts keep the order of the files, because the futures are awaited in the order they were
// started.
Result<RecordBatchRef> read_legacy_columns(const FragmentReader& reader, int32_t batch_id,
                                           const ReadBatchParams& params,
                                           const quarn_core::Schema& projection) {
  std::vector<runtime::Future<Result<std::optional<RecordBatchRef>>>> reads;
  for (size_t i = 0; i < reader.readers().size(); ++i) {
    reads.push_back(
        quarn_io::io_pool().spawn_blocking([&reader, i, batch_id, &params, &projection] {
          // The lambda holds references to the caller's arguments and copies only the two
          // integers, which is why this function must not return while a read is running.
          return reader.read_reader_legacy_batch(i, batch_id, params, projection);
        }));
  }
  // Every read is awaited before returning: they borrow the reader and the arguments.
  std::optional<QuarnError> failure;
  std::vector<RecordBatchRef> parts;
  for (auto& read : reads) {
    auto joined = read.get();
    // After the first failure the loop goes on only to wait for the remaining reads; their results
    // are dropped.
    if (failure) continue;
    if (!joined) {
      failure = quarn_core::join_error_to_quarn_error(joined.error());
    } else if (!*joined) {
      // There are three layers to unwrap: the task may have failed to join, the read may have
      // failed, or the file may have no batch to contribute. An empty optional in the last case is
      // skipped and is not an error.
      failure = std::move(joined->error());
    } else if (**joined) {
      parts.push_back(std::move(***joined));
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  return merge_batches(parts);
}

}  // namespace

Result<FragmentReader> open_fragment_for_scan(const DatasetFragment& fragment,
                                              const quarn_core::Schema& projection,
                                              const FragmentReadConfig& config,
                                              bool deletions_as_nulls) {
  QUARN_ASSIGN_OR_RETURN(FragmentReader reader, fragment.open(projection, config));
  if (deletions_as_nulls) reader.set_make_deletions_null(true);
  return reader;
}

std::expected<SqlReadTaskStream, query::QueryError> scan_fragment_task(
    const DatasetFragment& fragment, const quarn_core::Schema& projection,
    const FragmentReadConfig& config, bool deletions_as_nulls,
    std::optional<std::pair<uint32_t, uint32_t>> range, uint32_t batch_size) {
  auto reader = open_fragment_for_scan(fragment, projection, config, deletions_as_nulls);
  if (!reader) return std::unexpected(quarn_core::quarn_error_to_sql_error(reader.error()));
  // The range counts live rows, so deleted rows before it shift the physical rows that are read.
  // Without a range, batch_size alone shapes the tasks.
  Result<TaskStreamPtr> tasks = range ? reader->read_range(range->first, range->second, batch_size,
                                                           /*range_counts_live_rows=*/true)
                                      : reader->read_all(batch_size);
  if (!tasks) return std::unexpected(quarn_core::quarn_error_to_sql_error(tasks.error()));
  // The stream function owns the task stream, so reading can go on after the local reader variable
  // is gone. An empty optional from the stream ends it.
  return SqlReadTaskStream::from_fn(
      [tasks = std::shared_ptr<ReadTaskStream>(std::move(
           *tasks))]() mutable -> runtime::StreamItem<SqlReadBatchTask, query::QueryError> {
        std::optional<ReadBatchTask> task = tasks->next();
        if (!task) return std::nullopt;
        // Only the callable is moved out of the task; its row count is still intact when it is
        // copied as the second member. The read itself runs when the consumer calls the task, and
        // a failure is converted then.
        return SqlReadBatchTask{
            [read = std::move(
                 task->task)]() mutable -> std::expected<RecordBatchRef, query::QueryError> {
              Result<RecordBatchRef> batch = read();
              if (!batch)
                return std::unexpected(quarn_core::quarn_error_to_sql_error(batch.error()));
              return std::move(*batch);
            },
            task->num_rows};
      });
}

Result<RecordBatchRef> read_legacy_batch(const FragmentReader& reader, int32_t batch_id,
                                         const ReadBatchParams& params,
                                         const quarn_core::Schema& projection) {
  // The first reader supplies the batch offsets for the whole fragment, so there must be one and
  // it must be of the legacy layout.
  if (reader.readers().empty() || !reader.readers().front()->legacy_reader_opt()) {
    return std::unexpected(quarn_core::invalid_input_error(
        "a batch read needs a fragment whose data files use the legacy layout"));
  }
  const std::vector<int32_t>& offsets =
      reader.readers().front()->legacy_reader_opt()->metadata().batch_offsets;
  // The offsets hold one entry more than there are batches: 0, 10, 15, 25, 35 describes four
  // batches, and batch 2 covers rows 15 to 24. An empty list means no batches, so any batch_id is
  // refused.
  const int32_t batches = offsets.empty() ? 0 : int32_t(offsets.size() - 1);
  if (batch_id < 0 || batch_id >= batches) {
    return std::unexpected(
        quarn_core::invalid_input_error_owned(fmt::format("batch_id: {} out of bounds", batch_id)));
  }
  // Stored batches may differ in length, so a batch's first row is its own offset, not
  // the batch number times the first batch's length.
  const uint64_t first = uint64_t(std::max(offsets[size_t(batch_id)], 0));
  const uint64_t rows = uint64_t(std::max(quarn_file::v1_batch_length(offsets, batch_id), 0));
  const uint64_t total = uint64_t(std::max(offsets.back(), 0));

  RecordBatchRef batch;
  if (!projection.fields.empty()) {
    QUARN_ASSIGN_OR_RETURN(batch, read_legacy_columns(reader, batch_id, params, projection));
  } else {
    // With no data column no file is read, so the selection has to be checked against the batch
    // length here.
    if (!quarn_core::read_batch_params_valid_for(params, rows)) {
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("Invalid read params {} for batch {} with {} rows",
                      quarn_core::fmt_read_batch_params(params), batch_id, rows)));
    }
    QUARN_ASSIGN_OR_RETURN(auto selected,
                           quarn_core::read_batch_params_to_offsets_within(params, uint32_t(rows)));
    // A batch without columns still carries a row count, one per selected offset. The attach step
    // below needs it to add the row columns.
    QUARN_ASSIGN_OR_RETURN(batch, arrow_result(columnar::RecordBatch::make(
                                      columnar::Schema::empty(), {}, selected->length())));
  }

  // The attach step works on fragment offsets: the selection is shifted by first, and
  // physical_rows is the total of all batches, not the length of this one. The deletion vector
  // goes along, so deleted rows are dropped at this point unless they are to be kept with null row
  // columns.
  quarn_table::RowIdAttachConfig config;
  QUARN_ASSIGN_OR_RETURN(config.params, fragment_params(params, first, rows));
  config.deletion_vector = reader.deletion_vec();
  config.row_id_sequence = reader.row_id_sequence();
  config.physical_rows = total;
  config.with_row_id = reader.has_row_id();
  config.with_row_addr = reader.has_row_address();
  config.make_deletions_null = reader.make_deletions_null();
  QUARN_ASSIGN_OR_RETURN(batch, quarn_table::attach_row_ids_to_batch(
                                    batch, 0, uint32_t(reader.fragment_id()), config));

  // Projecting onto this schema fixes the column order: data columns as the projection lists them,
  // then row id, then row address. Fields that no file stores come out as null columns.
  columnar::Fields fields = quarn_core::schema_to_arrow(projection)->fields();
  if (reader.has_row_id()) fields.push_back(quarn_table::row_id_field());
  if (reader.has_row_address()) fields.push_back(quarn_table::row_addr_field());
  return arrow_result(
      quarn_arrow::batch_project_by_schema(*batch, *columnar::Schema::make(std::move(fields))));
}

Result<RecordBatchRef> merge_batches(const std::vector<RecordBatchRef>& batches) {
  if (batches.empty()) {
    return std::unexpected(quarn_core::io_error_from_message("Cannot merge empty batches"));
  }
  // A single batch is returned as it is, without a copy. Further batches are merged from left to
  // right.
  RecordBatchRef merged = batches.front();
  for (size_t i = 1; i < batches.size(); ++i) {
    QUARN_ASSIGN_OR_RETURN(merged,
                           arrow_result(quarn_arrow::batch_merge_columns(*merged, *batches[i])));
  }
  return merged;
}

namespace {

Result<uint64_t> sum_over_fragments(const Dataset& dataset,
                                    std::function<Result<uint64_t>(const DatasetFragment&)> count) {
  // The fragment list and the count function are put in shared pointers captured by value, so each
  // task keeps alive what it uses.
  auto fragments = std::make_shared<const std::vector<DatasetFragment>>(dataset_fragments(dataset));
  auto shared = std::make_shared<const decltype(count)>(std::move(count));
  QUARN_ASSIGN_OR_RETURN(std::vector<uint64_t> counts,
                         quarn_io::read_in_order<uint64_t>(
                             fragments->size(), kRowCountsInFlight,
                             [fragments, shared](size_t i) { return (*shared)((*fragments)[i]); }));
  uint64_t total = 0;
  for (uint64_t n : counts) total += n;
  return total;
}

}  // namespace

namespace {

// The live rows a manifest records for every fragment; none when one has no count.
std::optional<uint64_t> recorded_row_count(const Dataset& dataset) {
  uint64_t recorded = 0;
  for (const quarn_table::Fragment& fragment : *dataset.manifest->fragments) {
    std::optional<uint64_t> count = metadata_row_count(dataset, fragment);
    // One fragment without a recorded count makes the whole sum unusable, so the walk stops and
    // the caller counts the fragments instead.
    if (!count) return std::nullopt;
    recorded += *count;
  }
  return recorded;
}

}  // namespace

Result<uint64_t> sum_fragment_row_counts(const Dataset& dataset) {
  // Tables written by this library record every count in the manifest: summing them costs
  // no task per fragment. A manifest never changes, so a thread keeps the sums of the last
  // few it counted (a weak reference keeps its address from being reused while held).
  struct Counted {
    std::weak_ptr<const quarn_table::Manifest> manifest;
    std::optional<uint64_t> rows;
  };
  thread_local std::array<Counted, 8> counted;
  thread_local size_t next = 0;
  const Counted* found = nullptr;
  for (const Counted& entry : counted) {
    // Neither pointer ordering before the other means that both share one control block, hence the
    // same manifest object. An unused entry is expired and is skipped.
    if (!entry.manifest.expired() && !entry.manifest.owner_before(dataset.manifest) &&
        !dataset.manifest.owner_before(entry.manifest)) {
      found = &entry;
      break;
    }
  }
  if (found == nullptr) {
    // A missing sum is stored as well, so a manifest without full counts is not walked again on
    // each call. Entries are replaced in turn, the ninth manifest taking the place of the first.
    counted[next] = Counted{dataset.manifest, recorded_row_count(dataset)};
    found = &counted[next];
    next = (next + 1) % counted.size();
  }
  if (found->rows) return *found->rows;
  return sum_over_fragments(dataset,
                            [](const DatasetFragment& fragment) { return fragment.count_rows(); });
}

Result<uint64_t> count_rows(const Dataset& dataset, const std::optional<std::string>& filter) {
  if (!filter) return sum_fragment_row_counts(dataset);
  // The filtered count takes shared ownership of a dataset, so the caller's object is copied into
  // a new shared pointer.
  return count_rows_with_filter(std::make_shared<const Dataset>(dataset), *filter);
}

}  // namespace quarn
