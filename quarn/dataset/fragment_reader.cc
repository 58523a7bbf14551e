/*
 * Turns the readers of a fragment's data files into one stream of batch tasks. A read is checked
 * against the physical row count, asked of each reader that projects columns, zipped side by side,
 * put into output order and, when needed, passed to a stage that attaches row columns and applies
 * deletions. These stages wrap the task they are given, so their work on a batch happens when its
 * task is run, not when it is taken. The row columns extend the output schema behind the data
 * columns, so they must be switched on before a read starts. The helpers that return a single
 * batch run the same stream and join its results in stream order.
 */
#include "quarn/dataset/fragment_reader.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "platform/columnar/compute/selection.h"
#include "quarn-core/compute_pool.h"
#include "quarn-core/datatypes/compare.h"
#include "quarn-core/read_batch_params.h"
#include "quarn-file/format/metadata.h"
#include "quarn-table/rowid_attach.h"

namespace quarn {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::ReadBatchParams;

namespace {

// Batch size asked for when a range is wanted as one batch; the pieces are joined afterwards by
// `collect_tasks`.
constexpr uint32_t kAsBatchSize = 1024;

// Attaches the row columns and applies the deletions to each task's batch. Batch offsets
// are the running row count of the tasks taken before, fixed when a task is taken.
class RowIdTaskStream final : public ReadTaskStream {
 public:
  RowIdTaskStream(TaskStreamPtr input, uint32_t fragment_id,
                  std::shared_ptr<const quarn_table::RowIdAttachConfig> config)
      : input_(std::move(input)), fragment_id_(fragment_id), config_(std::move(config)) {}

  std::optional<ReadBatchTask> next() override {
    std::optional<ReadBatchTask> task = input_->next();
    if (!task) return std::nullopt;
    // Tasks of 1024, 1024 and 500 rows get the offsets 0, 1024 and 2048. As each task carries its
    // own offset, tasks may be run in any order or side by side, but they must be taken from the
    // stream in order.
    const uint64_t offset = rows_before_;
    rows_before_ += task->num_rows;
    // The task owns the inner read and shares the config, so it holds no reference to this stream.
    // The row count passed on is the one before deletions; the batch itself may come back shorter.
    return ReadBatchTask{[read = std::move(task->task), offset, fragment = fragment_id_,
                          config = config_]() mutable -> Result<RecordBatchRef> {
                           QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch, read());
                           return quarn_table::attach_row_ids_to_batch(batch, offset, fragment,
                                                                       *config);
                         },
                         task->num_rows};
  }

 private:
  TaskStreamPtr input_;
  uint32_t fragment_id_;
  std::shared_ptr<const quarn_table::RowIdAttachConfig> config_;
  uint64_t rows_before_ = 0;
};

// Batches without columns, one per chunk of `batch_size` offsets.
class EmptyBatchStream final : public ReadTaskStream {
 public:
  EmptyBatchStream(uint64_t rows, uint32_t batch_size)
      : remaining_(rows), batch_size_(batch_size) {}
  std::optional<ReadBatchTask> next() override {
    if (remaining_ == 0) return std::nullopt;
    // The last chunk takes what is left: 2500 rows at a batch size of 1024 give 1024, 1024 and
    // 452. The minimum is at most `batch_size_`, so the cast to 32 bits loses nothing.
    const auto rows = uint32_t(std::min<uint64_t>(remaining_, batch_size_));
    remaining_ -= rows;
    return ReadBatchTask{
        [rows]() -> Result<RecordBatchRef> {
          // With no columns to take a length from, the row count has to be given explicitly; the
          // attaching stage works from it.
          auto batch = columnar::RecordBatch::make(columnar::Schema::empty(), {}, rows);
          if (!batch) {
            return std::unexpected(quarn_core::arrow_error_to_quarn_error(batch.error()));
          }
          return std::move(*batch);
        },
        rows};
  }

 private:
  uint64_t remaining_;
  uint32_t batch_size_;
};

// The data files hand their columns back in file order, which need not be the order the
// projection asked for; every consumer binds expressions by position against the reader's
// output schema, so each batch is put into that order.
class ProjectionOrderStream final : public ReadTaskStream {
 public:
  ProjectionOrderStream(TaskStreamPtr input, std::vector<std::string> names)
      : input_(std::move(input)),
        names_(std::make_shared<const std::vector<std::string>>(std::move(names))) {}

  std::optional<ReadBatchTask> next() override {
    std::optional<ReadBatchTask> task = input_->next();
    if (!task) return std::nullopt;
    return ReadBatchTask{
        [read = std::move(task->task), names = names_]() mutable -> Result<RecordBatchRef> {
          QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch, read());
          return in_order(std::move(batch), *names);
        },
        task->num_rows};
  }

 private:
  // Matches columns by name, not by position. A batch (b, a) with names (a, b) gives the indices
  // 1, 0; columns that are not in `names` are dropped, and a missing one is an internal error.
  static Result<RecordBatchRef> in_order(RecordBatchRef batch,
                                         const std::vector<std::string>& names) {
    const columnar::Schema& schema = *batch->schema();
    bool same = size_t(schema.num_fields()) == names.size();
    for (size_t i = 0; same && i < names.size(); ++i) {
      same = schema.field(int(i))->name() == names[i];
    }
    // The common case of an already ordered batch is passed on without building a projection.
    if (same) return batch;
    std::vector<int> indices;
    indices.reserve(names.size());
    for (const std::string& name : names) {
      std::optional<int> index = schema.index_of(name);
      if (!index) {
        return std::unexpected(quarn_core::QuarnError::internal(
            fmt::format("the data files of a fragment returned no column {}", name)));
      }
      indices.push_back(*index);
    }
    auto projected = batch->project(indices);
    if (!projected)
      return std::unexpected(quarn_core::arrow_error_to_quarn_error(projected.error()));
    return std::move(*projected);
  }

  TaskStreamPtr input_;
  // Shared with each task, so tasks need neither a copy of the list nor the stream itself.
  std::shared_ptr<const std::vector<std::string>> names_;
};

// The reader must have a legacy reader. A negative batch count is taken as 0, since the cast to
// `size_t` would turn it into a huge number.
size_t legacy_batches(const FragmentFileReader& reader) {
  return size_t(std::max(reader.legacy_reader_opt()->num_batches(), 0));
}

}  // namespace

Result<FragmentReader> FragmentReader::try_new(uint64_t fragment_id, DeletionVectorPtr deletion_vec,
                                               RowIdSequencePtr row_id_sequence,
                                               std::vector<FileReaderPtr> readers,
                                               columnar::SchemaRef output_schema, uint64_t num_rows,
                                               uint64_t num_physical_rows) {
  if (!readers.empty() && readers.front()->legacy_reader_opt()) {
    // The first file sets the batch count that the other legacy files must match: with 4 batches
    // here, a file with 3 is refused. `read_reader_legacy_batch` addresses each file by the same
    // batch number and takes the length of null columns from this first reader.
    const size_t batches = legacy_batches(*readers.front());
    for (size_t i = 1; i < readers.size(); ++i) {
      // The null columns of fields no file stores follow the legacy files' batches; a
      // legacy fragment that gained a column stays readable.
      if (i + 1 == readers.size() && readers[i]->is_null_reader()) continue;
      if (!readers[i]->legacy_reader_opt()) {
        return std::unexpected(
            quarn_core::io_error_from_message("Cannot mix legacy and non-legacy readers"));
      }
      if (legacy_batches(*readers[i]) != batches) {
        return std::unexpected(quarn_core::io_error_from_message(
            "Cannot create FragmentReader from data files with different number of batches"));
      }
    }
  }
  FragmentReader reader;
  reader.readers_ = std::move(readers);
  reader.output_schema_ = std::move(output_schema);
  reader.deletion_vec_ = std::move(deletion_vec);
  reader.row_id_sequence_ = std::move(row_id_sequence);
  reader.fragment_id_ = fragment_id;
  reader.num_rows_ = num_rows;
  reader.num_physical_rows_ = num_physical_rows;
  return reader;
}

// Builds a new schema instead of changing the current one, so clones that share the old schema
// keep it. Appending at the end matters: `read_impl` takes the leading fields as data and the last
// one or two as row columns.
Result<void> FragmentReader::append_output_field(const columnar::FieldRef& field) {
  if (output_schema_->field_by_name(field->name())) {
    return std::unexpected(
        QuarnError::schema(fmt::format("Table already has a column named {}", field->name())));
  }
  columnar::Fields fields = output_schema_->fields();
  fields.push_back(field);
  output_schema_ = columnar::Schema::make(std::move(fields), output_schema_->metadata());
  return {};
}

// File readers are cloned one by one, while the deletion vector and row-id sequence are carried
// over as they are. A member added to the class must be copied here too, or clones will read with
// its default.
FragmentReader FragmentReader::clone() const {
  FragmentReader copy;
  copy.readers_.reserve(readers_.size());
  for (const FileReaderPtr& reader : readers_) copy.readers_.push_back(reader->clone_reader());
  copy.output_schema_ = output_schema_;
  copy.deletion_vec_ = deletion_vec_;
  copy.row_id_sequence_ = row_id_sequence_;
  copy.fragment_id_ = fragment_id_;
  copy.num_rows_ = num_rows_;
  copy.num_physical_rows_ = num_physical_rows_;
  copy.with_row_id_ = with_row_id_;
  copy.with_row_address_ = with_row_address_;
  copy.make_deletions_null_ = make_deletions_null_;
  return copy;
}

Result<void> FragmentReader::with_row_id() {
  // The schema is extended before the flag is set, so a name clash leaves both unchanged.
  // `read_impl` subtracts the number of flags from the number of fields and needs the two to
  // agree.
  QUARN_TRY(append_output_field(quarn_table::row_id_field()));
  with_row_id_ = true;
  return {};
}

Result<void> FragmentReader::with_row_address() {
  QUARN_TRY(append_output_field(quarn_table::row_addr_field()));
  with_row_address_ = true;
  return {};
}

Result<TaskStreamPtr> FragmentReader::read_range(uint32_t start, uint32_t end, uint32_t batch_size,
                                                 bool range_counts_live_rows) const {
  // 64-bit copies, so that moving the bounds past deleted rows cannot wrap around; the moved range
  // is then checked in `read_impl`.
  uint64_t first = start;
  uint64_t last = end;
  if (range_counts_live_rows && deletion_vec_) {
    // Each deleted offset at or before the start pushes the whole range on by one; one
    // inside it only widens it, and the stage that applies the deletions drops it again.
    auto deleted = deletion_vec_->to_sorted_iter();
    // Needs ascending offsets, as each test uses bounds moved by the earlier ones. With 1, 3 and 5
    // deleted, live rows 2..4 become 3..5 after offset 1, 4..6 after offset 3 and 4..7 after
    // offset 5. Physical rows 4, 5 and 6 are read, and dropping 5 leaves the two live rows asked
    // for.
    while (std::optional<uint32_t> offset = deleted->next()) {
      if (*offset <= first) {
        ++first;
        ++last;
      } else if (*offset < last) {
        ++last;
      } else {
        break;
      }
    }
  }
  return read_impl(ReadBatchParams::range(first, last), batch_size);
}

Result<TaskStreamPtr> FragmentReader::read_all(uint32_t batch_size) const {
  return read_impl(ReadBatchParams::range_full(), batch_size);
}

Result<TaskStreamPtr> FragmentReader::take(std::span<const uint32_t> indices,
                                           uint32_t batch_size) const {
  // An own copy, because the span only borrows the caller's memory and the offsets may have to be
  // sorted.
  std::vector<uint32_t> offsets(indices.begin(), indices.end());
  // Legacy files hand their rows back in ascending offset order; the row columns must
  // describe the rows as they come, not as they were asked for.
  if (!readers_.empty() && readers_.front()->is_legacy()) std::sort(offsets.begin(), offsets.end());
  return read_impl(ReadBatchParams::indices(columnar::UInt32Array::from(std::move(offsets))),
                   batch_size);
}

// The one reader that projects any columns, provided it is not legacy. Null when there is none,
// when there are several or when the only one is legacy, which sends the read through the zip and
// reordering path.
const FragmentFileReader* FragmentReader::single_reader() const {
  const FragmentFileReader* only = nullptr;
  for (const FileReaderPtr& reader : readers_) {
    if (reader->projection()->fields.empty()) continue;
    if (only != nullptr) return nullptr;
    only = reader.get();
  }
  return only != nullptr && !only->is_legacy() ? only : nullptr;
}

bool FragmentReader::in_output_order(const quarn_core::Schema& projection, int flags) const {
  const int data_fields = output_schema_->num_fields() - flags;
  // The negative case is tested first, as the cast to `size_t` would otherwise wrap.
  if (data_fields < 0 || projection.fields.size() != size_t(data_fields)) return false;
  for (int i = 0; i < data_fields; ++i) {
    if (projection.fields[size_t(i)].name != output_schema_->field(i)->name()) return false;
  }
  return true;
}

Result<TaskStreamPtr> FragmentReader::read_impl(ReadBatchParams params, uint32_t batch_size) const {
  // A zero size would never end in `EmptyBatchStream`: each task would take 0 rows and the
  // remaining count would not fall.
  if (batch_size == 0) return std::unexpected(quarn_core::invalid_input_error("batch size is 0"));
  // The limit is the physical row count, deleted rows included: in a fragment of 100 rows with 10
  // deleted, offset 99 is still valid.
  if (!quarn_core::read_batch_params_valid_for(params, num_physical_rows_)) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("Invalid read params {} for fragment with {} addressable rows",
                    quarn_core::fmt_read_batch_params(params), num_physical_rows_)));
  }
  const int flags = (with_row_id_ ? 1 : 0) + (with_row_address_ ? 1 : 0);
  TaskStreamPtr tasks;
  // Only row columns, or no columns at all, are wanted, so no data file is read. The offsets serve
  // just for their number: a range 10..25 gives 15 rows.
  if (output_schema_->num_fields() == flags) {
    QUARN_ASSIGN_OR_RETURN(
        quarn_core::UInt32ArrayRef offsets,
        quarn_core::read_batch_params_to_offsets_within(params, uint32_t(num_physical_rows_)));
    tasks = std::make_unique<EmptyBatchStream>(uint64_t(offsets->length()), batch_size);
  } else {
    std::vector<TaskStreamPtr> streams;
    streams.reserve(readers_.size());
    for (const FileReaderPtr& reader : readers_) {
      const SchemaPtr& projection = reader->projection();
      // A reader without projected columns adds nothing to the zip. `single_reader` skips the same
      // readers, so when it finds one, that reader belongs to the only stream.
      if (projection->fields.empty()) continue;
      switch (params.kind()) {
        case ReadBatchParams::Kind::Range: {
          QUARN_ASSIGN_OR_RETURN(
              TaskStreamPtr stream,
              reader->range_tasks(params.start(), params.end(), batch_size, projection));
          streams.push_back(std::move(stream));
          break;
        }
        case ReadBatchParams::Kind::Indices: {
          QUARN_ASSIGN_OR_RETURN(TaskStreamPtr stream,
                                 reader->take_tasks(params.indices(), batch_size, projection));
          streams.push_back(std::move(stream));
          break;
        }
        default: {
          QUARN_ASSIGN_OR_RETURN(TaskStreamPtr stream, reader->all_tasks(batch_size, projection));
          streams.push_back(std::move(stream));
          break;
        }
      }
    }
    // The batches of one current-layout or null file carry its projection's columns in its
    // order: when that is the output's, they need no zip and no reordering.
    const FragmentFileReader* only = streams.size() == 1 ? single_reader() : nullptr;
    if (only != nullptr && in_output_order(*only->projection(), flags)) {
      tasks = std::move(streams.front());
    } else {
      QUARN_ASSIGN_OR_RETURN(tasks, quarn_table::zip_read_task_streams(std::move(streams)));
      // The row columns come after the data columns and are attached below.
      std::vector<std::string> names;
      names.reserve(size_t(output_schema_->num_fields() - flags));
      for (int i = 0; i < output_schema_->num_fields() - flags; ++i) {
        names.push_back(output_schema_->field(i)->name());
      }
      tasks = std::make_unique<ProjectionOrderStream>(std::move(tasks), std::move(names));
    }
  }
  // Without row columns or deletions to apply, every batch passes the attaching stage as
  // it is.
  const bool deletes = deletion_vec_ && deletion_vec_->len() > 0;
  if (!with_row_id_ && !with_row_address_ && !deletes) return tasks;
  auto config = std::make_shared<quarn_table::RowIdAttachConfig>();
  // Moved only here, as the reads above still use it. Batch offsets count rows within this read,
  // so the stage needs the selection to find the fragment's row: in a range starting at 5000,
  // batch offset 1024 is row 6024.
  config->params = std::move(params);
  config->deletion_vector = deletion_vec_;
  config->row_id_sequence = row_id_sequence_;
  config->physical_rows = num_physical_rows_;
  config->with_row_id = with_row_id_;
  config->with_row_addr = with_row_address_;
  config->make_deletions_null = make_deletions_null_;
  return std::make_unique<RowIdTaskStream>(std::move(tasks), uint32_t(fragment_id_),
                                           std::move(config));
}

// None when there are no readers, the first is not legacy or the batch number is out of range, so
// a result of 0 means a batch that exists but has no rows.
std::optional<uint32_t> batch_length_from_offsets(const FragmentReader& reader, int32_t batch) {
  if (reader.readers().empty()) return std::nullopt;
  const auto& legacy = reader.readers().front()->legacy_reader_opt();
  if (!legacy || batch < 0 || batch >= legacy->num_batches()) return std::nullopt;
  return uint32_t(std::max(legacy->num_rows_in_batch(batch), 0));
}

Result<RecordBatchRef> collect_tasks(ReadTaskStream& stream, size_t in_flight,
                                     const columnar::SchemaRef& schema) {
  // With 0 nothing would ever be queued, and the loop would end at the empty queue with the stream
  // unread.
  in_flight = std::max<size_t>(in_flight, 1);
  std::deque<PendingBatch> pending;
  std::vector<RecordBatchRef> batches;
  bool ended = false;
  while (true) {
    // Tops the queue up after each finished batch, so at most `in_flight` tasks are held at a
    // time.
    while (!ended && pending.size() < in_flight) {
      std::optional<ReadBatchTask> task = stream.next();
      if (!task) {
        ended = true;
        break;
      }
      pending.push_back(std::move(task->task));
    }
    if (pending.empty()) break;
    // Results are taken from the front only, which keeps the batches in stream order whichever is
    // ready first. An error ends the collection at once, and the batches gathered so far are
    // discarded.
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch, pending.front()());
    pending.pop_front();
    batches.push_back(std::move(batch));
  }
  // A take of a few rows is one batch already: copying it into a new one would cost as much
  // as reading it.
  if (batches.size() == 1 && *batches.front()->schema() == *schema) return batches.front();
  // When the stream gave no batches, the passed schema is the only source of the result's columns.
  auto concatenated = columnar::compute::concat_batches(schema, batches);
  if (!concatenated) {
    return std::unexpected(quarn_core::arrow_error_to_quarn_error(concatenated.error()));
  }
  return std::move(*concatenated);
}

Result<RecordBatchRef> FragmentReader::read_range_as_batch(uint32_t start, uint32_t end) const {
  // The bounds are physical offsets here, not counts of live rows; `take_as_batch` relies on this
  // when it turns its indices into a range.
  QUARN_ASSIGN_OR_RETURN(TaskStreamPtr tasks, read_range(start, end, kAsBatchSize, false));
  QUARN_ASSIGN_OR_RETURN(size_t threads, quarn_core::compute_thread_count());
  return collect_tasks(*tasks, threads, output_schema_);
}

Result<RecordBatchRef> FragmentReader::take_as_batch(std::span<const uint32_t> indices) const {
  bool consecutive = indices.size() >= 2;
  for (size_t i = 1; consecutive && i < indices.size(); ++i) {
    // Compared in 64 bits, so the largest 32-bit offset followed by 0 does not pass for a run.
    // Offsets 7, 8, 9 become the range 7..10, while 7, 7, 8 or 9, 8, 7 go through `take`, which
    // keeps repeats.
    consecutive = uint64_t(indices[i]) == uint64_t(indices[i - 1]) + 1;
  }
  if (consecutive) return read_range_as_batch(indices.front(), indices.back() + 1);
  // The largest batch size asks for all rows in one batch, which `collect_tasks` can hand back
  // without copying.
  QUARN_ASSIGN_OR_RETURN(TaskStreamPtr tasks, take(indices, std::numeric_limits<uint32_t>::max()));
  QUARN_ASSIGN_OR_RETURN(size_t threads, quarn_core::compute_thread_count());
  return collect_tasks(*tasks, threads, output_schema_);
}

Result<std::optional<RecordBatchRef>> FragmentReader::read_reader_legacy_batch(
    size_t reader, int32_t batch_id, const ReadBatchParams& params,
    const quarn_core::Schema& projection) const {
  const FragmentFileReader& file = *readers_.at(reader);
  // Null columns take their row count from the first reader, so a null reader is accepted only
  // when another kind of reader comes first.
  const bool null_columns = file.is_null_reader() && !readers_.front()->is_null_reader();
  if (!file.legacy_reader_opt() && !null_columns) {
    return std::unexpected(QuarnError::internal("legacy function called on v2 file"));
  }
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema part,
                         quarn_core::intersect_schema(projection, *file.projection()));
  // None tells the caller that this reader has no part of the projection; it is not an error.
  if (part.fields.empty()) return std::nullopt;
  if (null_columns) {
    // As many null rows as the stored batch's files give for `params`.
    const auto& legacy = readers_.front()->legacy_reader_opt();
    if (!legacy) return std::unexpected(QuarnError::internal("legacy function called on v2 file"));
    const auto rows = uint32_t(std::max(legacy->num_rows_in_batch(batch_id), 0));
    // Only the number of selected rows matters: a range 10..20 within a batch of 1024 rows gives
    // 10 nulls per column, the same length as the stored columns of that batch.
    QUARN_ASSIGN_OR_RETURN(quarn_core::UInt32ArrayRef selected,
                           quarn_core::read_batch_params_to_offsets_within(params, rows));
    const columnar::SchemaRef arrow = quarn_core::schema_to_arrow(part);
    std::vector<columnar::ArrayRef> columns;
    for (const auto& field : arrow->fields()) {
      columns.push_back(columnar::new_null_array(field->type(), selected->length()));
    }
    auto batch = columnar::RecordBatch::make(arrow, std::move(columns), selected->length());
    if (!batch) return std::unexpected(quarn_core::arrow_error_to_quarn_error(batch.error()));
    return std::optional<RecordBatchRef>(std::move(*batch));
  }
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch,
                         file.legacy_reader_opt()->read_batch(batch_id, params, part));
  return std::optional<RecordBatchRef>(std::move(batch));
}

}  // namespace quarn
