/*
 * Regroups a stream of vector batches by IVF partition, using files on local disk so that only a
 * window of batches is sorted in memory at a time. `shuffle_ivf_partitions` writes the batches
 * with their partition ids to an unsorted file, or takes such files ready-made, then has jobs turn
 * each window into a chunk file with one row per partition, and returns one stream per chunk file.
 * The merge functions at the end draw partitions from all these streams through a heap, and must
 * be called for ascending partitions. A temporary folder, where there is one, is shared by the
 * streams that read from it.
 */
#include "quarn-index/vector/ivf/shuffler.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <type_traits>
#include <utility>

#include "platform/base/log.h"
#include "platform/runtime/buffered.h"
#include "quarn-arrow/record_batch.h"
#include "quarn-core/compute_pool.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-core/read_batch_params.h"
#include "quarn-file/reader.h"
#include "quarn-file/v2/reader.h"
#include "quarn-file/v2/writer.h"
#include "quarn-file/writer.h"
#include "quarn-index/vector/errors.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/object_store.h"
#include "quarn-io/scheduler.h"
#include "quarn-io/storage_options.h"
#include "quarn-io/store_ops.h"

namespace quarn_index {
namespace {

using columnar::DataType;
using columnar::RecordBatchRef;
using columnar::TypeId;
using quarn_core::QuarnError;
using quarn_core::Result;

// Lets through UInt32, UInt64 and fixed-size lists of UInt8. `column_builder` and `append_column`
// treat whatever is not one of the two integers as such a list, without a check of their own, so a
// new type has to be added in all three places.
Result<void> check_column_type(const DataType& type) {
  if (type.id() == TypeId::UInt32 || type.id() == TypeId::UInt64) return {};
  if (type.id() != TypeId::FixedSizeList) {
    return index_error(
        fmt::format("Unexpected column type in shuffled file: {}", type.to_string()));
  }
  if (type.value_field()->type().id() != TypeId::UInt8) {
    return index_error(fmt::format("Unexpected fixed size list item type in shuffled file: {}",
                                   type.value_field()->type().to_string()));
  }
  return {};
}

// Needs a type that `check_column_type` has accepted. The child builder of a list is sized for all
// its bytes: 1000 rows of 16-byte codes ask for 16000.
std::unique_ptr<columnar::ArrayBuilder> column_builder(const DataType& type, std::int64_t rows) {
  if (type.id() == TypeId::UInt32) {
    return std::make_unique<columnar::PrimitiveBuilder<columnar::UInt32Type>>(rows);
  }
  if (type.id() == TypeId::UInt64) {
    return std::make_unique<columnar::PrimitiveBuilder<columnar::UInt64Type>>(rows);
  }
  const std::int32_t size = type.list_size();
  return std::make_unique<columnar::FixedSizeListBuilder>(
      std::make_unique<columnar::PrimitiveBuilder<columnar::UInt8Type>>(rows * size), size,
      type.value_field());
}

// Makes one struct builder per partition that expects rows, so `state.expected_counts` must be
// filled first. All column types are checked before the old builders are dropped, so a refused
// schema leaves the state as it was.
Result<void> make_builders(LegacyChunkState& state, const columnar::Schema& schema) {
  for (const auto& field : schema.fields()) QUARN_TRY(check_column_type(field->type()));
  state.builders.clear();
  state.builders.resize(state.expected_counts.size());
  for (std::size_t p = 0; p < state.expected_counts.size(); ++p) {
    const auto rows = static_cast<std::int64_t>(state.expected_counts[p]);
    // The slot stays null but is not removed, because the index in `builders` is the partition id.
    // Counts of {3, 0, 2} give builders at 0 and 2 and a null at 1.
    if (rows == 0) continue;
    std::vector<std::unique_ptr<columnar::ArrayBuilder>> children;
    for (const auto& field : schema.fields())
      children.push_back(column_builder(field->type(), rows));
    state.builders[p] =
        std::make_unique<columnar::StructBuilder>(schema.fields(), std::move(children));
  }
  return {};
}

template <class T>
void append_values(columnar::ArrayBuilder& builder, const columnar::Array& column) {
  // The cast is unchecked: the builder must have been made for the type `T`.
  // `shuffle_partitions_v1` compares the types before it gets here.
  static_cast<columnar::PrimitiveBuilder<T>&>(builder).append_values(
      columnar::as<columnar::PrimitiveArray<T>>(column)->values());
}

void append_column(columnar::ArrayBuilder& builder, const columnar::Array& column) {
  switch (column.type().id()) {
    case TypeId::UInt32:
      return append_values<columnar::UInt32Type>(builder, column);
    case TypeId::UInt64:
      return append_values<columnar::UInt64Type>(builder, column);
    default: {
      auto& lists = static_cast<columnar::FixedSizeListBuilder&>(builder);
      const auto& list = *columnar::as<columnar::FixedSizeListArray>(column);
      const auto& child = *columnar::as<columnar::UInt8Array>(*list.values());
      // A run is a slice of a sorted batch, while the child array still holds the bytes of all its
      // rows. With lists of 16 bytes, a run of 3 rows that starts at row 5 takes the 48 bytes from
      // offset 80.
      const auto values = child.values().subspan(
          static_cast<std::size_t>(list.value_offset(0)),
          static_cast<std::size_t>(list.length()) * static_cast<std::size_t>(list.list_size()));
      lists.values_as<columnar::PrimitiveBuilder<columnar::UInt8Type>>().append_values(values);
      // The bytes went in as one block, and each list entry is then closed on its own, so that the
      // child holds exactly `list_size` values per entry.
      for (std::int64_t row = 0; row < list.length(); ++row) lists.append(true);
    }
  }
}

// The partition of a run: its one id, none when every id is null.
Result<std::optional<std::uint32_t>> run_partition(const columnar::UInt32Array& ids) {
  // This also covers a column without rows, where both numbers are 0, so `value(0)` below has a
  // row to read.
  if (ids.null_count() == ids.length()) return std::nullopt;
  if (ids.null_count() != 0)
    return index_error("shuffle_partitions_v1: a run with null partition ids");
  const std::uint32_t first = ids.value(0);
  // The whole run is appended to the builder of its first id, so one differing row would end up in
  // the wrong partition.
  for (std::int64_t row = 1; row < ids.length(); ++row) {
    if (ids.value(row) != first) {
      return index_error(
          fmt::format("shuffle_partitions_v1: a run of partition {} holds rows of partition {}",
                      first, ids.value(row)));
    }
  }
  return first;
}

}  // namespace

// Sets up a shuffler that works in `output_dir` when one is given, and otherwise in a new
// temporary folder. In the first case `temp_folder` stays empty and the files belong to the
// caller. In the second the paths are valid only while someone holds the folder.
Result<IvfShuffler> new_ivf_shuffler(std::uint32_t num_partitions,
                                     std::optional<objstore::Path> output_dir,
                                     std::optional<std::string> prefix) {
  IvfShuffler shuffler;
  shuffler.num_partitions = num_partitions;
  shuffler.prefix = prefix ? std::move(*prefix) : std::string(kLegacyShufflerPrefix);
  if (output_dir) {
    shuffler.output_dir = std::move(*output_dir);
  } else {
    QUARN_ASSIGN_OR_RETURN(shuffler.temp_folder, TempFolder::create_with_stem(kShufflerFolderStem));
    shuffler.output_dir = shuffler.temp_folder->store_path();
  }
  return shuffler;
}

// Appends one run, a batch whose rows share one partition, to that partition's builder. Every
// check comes before the first append, so a refused batch leaves no builder with columns of
// different lengths. Batches without rows, or with nothing but null ids, are skipped.
Result<void> shuffle_partitions_v1(LegacyChunkState& state, const columnar::RecordBatch& batch) {
  if (batch.num_rows() == 0) return {};
  const auto ids = columnar::downcast<columnar::UInt32Array>(batch.column_by_name(kPartIdColumn));
  if (!ids) return index_error("Partition ID column not found");
  QUARN_ASSIGN_OR_RETURN(std::optional<std::uint32_t> partition, run_partition(*ids));
  if (!partition) return {};
  // There are as many builders as counts, so this check also guards the index into `builders`.
  if (*partition >= state.expected_counts.size()) {
    return index_error(fmt::format("shuffle_partitions_v1: partition {} of {} partitions",
                                   *partition, state.expected_counts.size()));
  }
  // The builders are made on the first run that has a partition, and that run's schema fixes the
  // columns for all later ones.
  if (state.builders.empty()) QUARN_TRY(make_builders(state, *batch.schema()));
  columnar::StructBuilder* builder = state.builders[*partition].get();
  // A null builder means the counting pass saw no row of this partition, so the counts and the
  // data disagree.
  if (builder == nullptr) {
    return index_error(
        fmt::format("partition size was zero but received data for partition {}", *partition));
  }
  // Columns are matched to builder fields by position and not by name, so each field needs a
  // column at its index.
  if (batch.num_columns() < builder->num_fields()) {
    return index_error(fmt::format("shuffle_partitions_v1: a batch of {} columns for {} fields",
                                   batch.num_columns(), builder->num_fields()));
  }
  const int columns = builder->num_fields();
  for (int c = 0; c < columns; ++c) {
    // `append_column` picks its cast by the type of the column, so a builder of another type would
    // be written to as something it is not.
    if (!batch.column(c)->type().equals_ignoring_fields(builder->field_builder(c).type())) {
      return index_error(fmt::format("Unexpected column type in shuffled file: {}",
                                     batch.column(c)->type().to_string()));
    }
  }
  // The struct's own entries are appended here and the children below. Both must grow by the same
  // number of rows for the struct to finish.
  for (std::int64_t row = 0; row < batch.num_rows(); ++row) builder->append(true);
  for (int c = 0; c < columns; ++c) append_column(builder->field_builder(c), *batch.column(c));
  return {};
}

// Turns each partition's rows into a list array with a single entry, in ascending order of
// partition. Partitions without a builder are left out: counts of {3, 0, 2} give two arrays with
// the offsets {0, 3} and {0, 2}. The position in the result is therefore not the partition id,
// which is found in the rows' own id column. The builders are used up, and the next run would make
// new ones.
Result<std::vector<std::shared_ptr<const columnar::ListArray>>> partition_builders_to_lists(
    LegacyChunkState& state) {
  std::vector<std::shared_ptr<const columnar::ListArray>> lists;
  for (auto& builder : state.builders) {
    if (!builder) continue;
    QUARN_ASSIGN_OR_RETURN(auto rows, builder->try_finish());
    const auto length = static_cast<std::int32_t>(rows->length());
    QUARN_ASSIGN_OR_RETURN(auto list, columnar::ListArray::make({0, length}, rows));
    lists.push_back(std::move(list));
  }
  state.builders.clear();
  return lists;
}

// ---- phase 1: partition assignment ----

namespace {

constexpr std::string_view kRowIdColumn = "_rowid";

// The mask selects the five exponent bits of a half-precision number, which are all set for
// infinities and NaN. The largest finite value, 0x7BFF, leaves 0x7800 and passes, while 0x7C00,
// infinity, does not.
bool float16_finite(std::uint16_t bits) {
  return (bits & 0x7C00u) != 0x7C00u;
}

// `begin` and `count` index the flat child array, not the vectors. A null element counts as not
// finite. The cast relies on the caller having matched `T` to the array's type.
template <class T>
bool range_finite(const columnar::Array& values, std::int64_t begin, std::int64_t count) {
  const auto& typed = static_cast<const columnar::PrimitiveArray<T>&>(values);
  for (std::int64_t i = begin; i < begin + count; ++i) {
    if (typed.is_null(i)) return false;
    if constexpr (std::is_same_v<T, columnar::Float16Type>) {
      if (!float16_finite(typed.value(i))) return false;
    } else {
      if (!std::isfinite(typed.value(i))) return false;
    }
  }
  return true;
}

// Whether vector `i` of `vectors` is kept: not null, of a float type, every element finite.
bool vector_finite(const columnar::FixedSizeListArray& vectors, std::int64_t i) {
  if (vectors.is_null(i)) return false;
  const columnar::Array& values = *vectors.values();
  const std::int64_t begin = vectors.value_offset(i);
  const std::int64_t count = vectors.list_size();
  switch (values.type().id()) {
    case TypeId::Float16:
      return range_finite<columnar::Float16Type>(values, begin, count);
    case TypeId::Float32:
      return range_finite<columnar::Float32Type>(values, begin, count);
    case TypeId::Float64:
      return range_finite<columnar::Float64Type>(values, begin, count);
    // Vectors of any other element type are reported as not finite, so their rows are filtered out
    // and no error is raised.
    default:
      return false;
  }
}

std::unexpected<QuarnError> not_vectors(std::string_view column, const DataType& type) {
  return index_error(fmt::format("KeepFiniteVectors: column {} is not a fixed size list: {}",
                                 column, type.to_string()));
}

// Rows of a list-of-vectors column: kept when not null and every vector is kept.
template <class Offset>
Result<std::vector<std::uint64_t>> kept_multivector_rows(
    const columnar::GenericListArray<Offset>& lists, std::string_view column) {
  const auto vectors = columnar::downcast<columnar::FixedSizeListArray>(lists.values());
  if (!vectors) return not_vectors(column, lists.type());
  std::vector<std::uint64_t> kept;
  for (std::int64_t row = 0; row < lists.length(); ++row) {
    if (lists.is_null(row)) continue;
    // A row with an empty list is kept, since no vector speaks against it. One bad vector drops
    // the whole row, and the loop stops there.
    bool keep = true;
    const auto begin = static_cast<std::int64_t>(lists.value_offset(row));
    const auto end = begin + static_cast<std::int64_t>(lists.value_length(row));
    for (std::int64_t v = begin; v < end && keep; ++v) keep = vector_finite(*vectors, v);
    if (keep) kept.push_back(static_cast<std::uint64_t>(row));
  }
  return kept;
}

// The rows at these ascending positions; the batch itself when they are all of its rows.
Result<RecordBatchRef> take_rows(const RecordBatchRef& batch, std::vector<std::uint64_t> rows) {
  // The positions are ascending and distinct, so as many positions as rows means every row in its
  // old order, and nothing has to be copied.
  if (static_cast<std::int64_t>(rows.size()) == batch->num_rows()) return batch;
  QUARN_ASSIGN_OR_RETURN(auto out, quarn_arrow::batch_take_rows(
                                       *batch, *columnar::UInt64Array::from(std::move(rows))));
  return out;
}

// Looks each row id up in the map and adds the partition found as a new column. Rows the map
// doesn't know are removed. With row ids 10, 11, 12 and a map of 10 to 4 and 12 to 1, the column
// is 4, null, 1 and the rows 0 and 2 are kept.
Result<RecordBatchRef> add_mapped_partition_ids(const RecordBatchRef& batch,
                                                const PartitionMap& map) {
  const auto row_ids =
      columnar::downcast<columnar::UInt64Array>(batch->column_by_name(kRowIdColumn));
  if (!row_ids) return index_error("column does not exist");
  // Later steps find the ids by column name, so a second column of that name would leave it open
  // which one they read.
  if (batch->column_by_name(kPartIdColumn)) {
    return index_error(
        fmt::format("a batch with precomputed partitions already has column {}", kPartIdColumn));
  }
  columnar::PrimitiveBuilder<columnar::UInt32Type> ids(row_ids->length());
  std::vector<std::uint64_t> kept;
  kept.reserve(static_cast<std::size_t>(row_ids->length()));
  for (std::int64_t row = 0; row < row_ids->length(); ++row) {
    const auto found = map.find(row_ids->value(row));
    if (found == map.end()) {
      // The null holds the row's place: the new column must be as long as the batch it is added
      // to, and the row itself is taken out only afterwards.
      ids.append_null();
      continue;
    }
    ids.append(found->second);
    kept.push_back(static_cast<std::uint64_t>(row));
  }
  QUARN_ASSIGN_OR_RETURN(columnar::ArrayRef id_array, ids.try_finish_array());
  QUARN_ASSIGN_OR_RETURN(
      RecordBatchRef with_ids,
      quarn_arrow::batch_with_appended_column(
          *batch, columnar::Field::make(std::string(kPartIdColumn), DataType::uint32(), true),
          std::move(id_array)));
  const std::size_t nulls = static_cast<std::size_t>(row_ids->length()) - kept.size();
  if (nulls == 0) return with_ids;
  base::log_info(kShufflerTarget, "Filter out rows without valid partition IDs: null_count={}",
                 nulls);
  return take_rows(with_ids, std::move(kept));
}

}  // namespace

// Collects the positions of the rows to keep and takes them in one step. The column may hold one
// vector per row, or a list of vectors per row with 32-bit or 64-bit offsets. Anything else is an
// error.
Result<RecordBatchRef> keep_finite_vectors(const RecordBatchRef& batch, std::string_view column) {
  const columnar::ArrayRef array = batch->column_by_name(column);
  if (!array) {
    return index_error(
        fmt::format("KeepFiniteVectors: column {} not found in RecordBatch", column));
  }
  std::vector<std::uint64_t> kept;
  if (const auto vectors = columnar::downcast<columnar::FixedSizeListArray>(array)) {
    for (std::int64_t row = 0; row < vectors->length(); ++row) {
      if (vector_finite(*vectors, row)) kept.push_back(static_cast<std::uint64_t>(row));
    }
  } else if (const auto lists = columnar::downcast<columnar::ListArray>(array)) {
    QUARN_ASSIGN_OR_RETURN(kept, kept_multivector_rows(*lists, column));
  } else if (const auto large = columnar::downcast<columnar::LargeListArray>(array)) {
    QUARN_ASSIGN_OR_RETURN(kept, kept_multivector_rows(*large, column));
  } else {
    return not_vectors(column, array->type());
  }
  return take_rows(batch, std::move(kept));
}

// Prepares one batch: precomputed ids first, then the filter for finite vectors, then the
// transformer, which so never sees a row that either step has removed. With an empty map no id
// column is added here, and it has to come from the transformer. Several pool threads run this at
// once on the same map and transformer, which is why both are taken as const.
Result<RecordBatchRef> add_partition_id_column(Result<RecordBatchRef> input,
                                               std::string_view column, const PartitionMap& map,
                                               const IvfTransformer& transformer) {
  if (!input) return input;
  RecordBatchRef batch = std::move(*input);
  if (!map.empty()) {
    QUARN_ASSIGN_OR_RETURN(batch, add_mapped_partition_ids(batch, map));
  }
  QUARN_ASSIGN_OR_RETURN(batch, keep_finite_vectors(batch, column));
  return transformer.transform(batch);
}

namespace {

// Keeps the text of the error but not its kind, so whoever reads the assignment stream sees an
// `IO` error whatever went wrong.
QuarnError as_io_error(const QuarnError& error) {
  return quarn_core::io_error_from_message(error.to_string());
}

QuarnError join_failure(runtime::JoinError error) {
  return quarn_core::join_error_to_quarn_error(std::move(error));
}

}  // namespace

// Runs `add_partition_id_column` on the compute pool, with up to one batch per compute thread
// under way. Batches come out as they finish and not in input order. The later phases don't depend
// on that order, because each row carries its row id and partition id.
Result<BatchStream> partition_assignment_stream(BatchStream input, std::string column,
                                                PartitionMapRef map,
                                                IvfTransformerRef transformer) {
  QUARN_ASSIGN_OR_RETURN(runtime::PoolHandle pool, quarn_core::compute_runtime());
  QUARN_ASSIGN_OR_RETURN(std::size_t threads, quarn_core::compute_thread_count());
  // A missing map becomes an empty one, so the tasks can dereference it and take the path without
  // precomputed ids.
  if (!map) map = std::make_shared<const PartitionMap>();
  auto tasks = runtime::buffer_unordered(
      std::move(input), std::max<std::size_t>(threads, 1), pool.blocking(),
      [column = std::move(column), map = std::move(map),
       transformer = std::move(transformer)](RecordBatchRef batch) -> Result<RecordBatchRef> {
        return add_partition_id_column(std::move(batch), column, *map, *transformer);
      },
      join_failure);
  return BatchStream::from_fn(
      [tasks = std::move(tasks)]() mutable -> runtime::StreamItem<RecordBatchRef, QuarnError> {
        auto item = tasks.next();
        // A failure of the input, the transformer or the task itself is turned into an `IO` error
        // at this one place. `write_unsorted` passes it on as it is.
        if (item && !item->has_value()) return std::unexpected(as_io_error(item->error()));
        return item;
      });
}

// ---- phase 2: chunk jobs ----

std::vector<ShuffleInputRange> plan_shuffle_inputs(std::span<const std::uint64_t> batch_counts,
                                                   std::uint64_t start, std::uint64_t end) {
  // Batches are numbered across all files, and `before` is the number of the current file's first
  // batch. With counts {3, 0, 4} and the window from 2 up to 5, file 0 gives its batch 2 and file
  // 2 gives its batches 0 and 1.
  std::vector<ShuffleInputRange> inputs;
  std::uint64_t before = 0;
  for (std::size_t file = 0; file < batch_counts.size(); ++file) {
    const std::uint64_t count = batch_counts[file];
    // A file without batches gives an empty piece: nothing to open.
    if (count > 0 && end > before && start < before + count) {
      // Both ends are clipped to the file and made relative to it. The subtractions can't wrap
      // below zero, since `end > before` was tested above and `start` is reduced only when it is
      // larger.
      inputs.push_back({file, start > before ? start - before : 0, std::min(count, end - before)});
    }
    before += count;
  }
  return inputs;
}

namespace {

using LegacyReaderRef = std::shared_ptr<const quarn_file::FileReader>;

// Batches [first, end) of `reader` as `projection`, `kChunkReadsInFlight` at once on the
// storage pool's blocking side, in batch order.
BatchStream read_unsorted_batches(LegacyReaderRef reader, quarn_core::Schema projection,
                                  std::uint64_t first, std::uint64_t end) {
  std::vector<std::int32_t> ids;
  // The cast keeps the value, because `open_inputs` has checked `end` against the reader's batch
  // count, which is itself an `int`.
  for (std::uint64_t b = first; b < end; ++b) ids.push_back(static_cast<std::int32_t>(b));
  // The read tasks may still run after this function has returned, so they share ownership of the
  // projection.
  auto shared = std::make_shared<const quarn_core::Schema>(std::move(projection));
  return runtime::buffered(
      runtime::Stream<std::int32_t, QuarnError>::from_values(std::move(ids)), kChunkReadsInFlight,
      quarn_io::io_pool().blocking(),
      [reader = std::move(reader), shared](std::int32_t batch) -> Result<RecordBatchRef> {
        return reader->read_batch(batch, quarn_core::ReadBatchParams::range_full(), *shared);
      },
      join_failure);
}

// One unsorted file with the batches this chunk takes from it. The reader serves both passes,
// counting and grouping, and the name is kept for error messages.
struct OpenedInput {
  ShuffleInputRange range;
  std::string name;
  LegacyReaderRef reader;
};

// Opens the files of one chunk and checks each range against what is really there. The ranges were
// planned from counts passed in separately, so neither the file index nor the batch range is taken
// for granted.
Result<std::vector<OpenedInput>> open_inputs(const IvfShuffler& shuffler,
                                             std::span<const ShuffleInputRange> ranges) {
  const auto store = quarn_io::local_store();
  std::vector<OpenedInput> inputs;
  for (const auto& range : ranges) {
    if (range.file >= shuffler.unsorted_buffers.size()) {
      return index_error(fmt::format("shuffle input {} of {} unsorted buffers", range.file,
                                     shuffler.unsorted_buffers.size()));
    }
    const std::string& name = shuffler.unsorted_buffers[range.file];
    QUARN_ASSIGN_OR_RETURN(auto reader, quarn_file::open_self_described_legacy_file(
                                            *store, shuffler.output_dir.child(name)));
    if (range.end > static_cast<std::uint64_t>(reader->num_batches())) {
      return index_error(fmt::format("unsorted buffer {} has {} batches, not {}", name,
                                     reader->num_batches(), range.end));
    }
    inputs.push_back({range, name, std::move(reader)});
  }
  return inputs;
}

// The partition ids of one unsorted batch, every one below `num_partitions`.
Result<std::shared_ptr<const columnar::UInt32Array>> checked_partition_ids(
    const columnar::RecordBatch& batch, std::uint32_t num_partitions, std::string_view name) {
  const columnar::ArrayRef column = batch.column_by_name(kPartIdColumn);
  if (!column) return index_error(fmt::format("Partition ID column not found in {}", name));
  const auto ids = columnar::downcast<columnar::UInt32Array>(column);
  if (!ids) {
    return index_error(fmt::format("Partition ID column of {} is {}, not UInt32", name,
                                   column->type().to_string()));
  }
  for (std::int64_t row = 0; row < ids->length(); ++row) {
    // The ids are used as indexes into the per-partition counts, so a larger one must be refused
    // here. Null ids pass, and the callers skip those rows.
    if (ids->is_valid(row) && ids->value(row) >= num_partitions) {
      return index_error(fmt::format("Partition ID {} in {} is out of range for {} partitions",
                                     ids->value(row), name, num_partitions));
    }
  }
  return ids;
}

// The first pass over a chunk's batches counts the rows of each partition. The result has a slot
// for every partition, with 0 for those that don't occur. It decides the size of the builders and
// which partitions get one, so this pass must leave out the same rows as `partition_runs`, those
// with a null id.
Result<std::vector<std::uint64_t>> count_partition_rows(const IvfShuffler& shuffler,
                                                        const std::vector<OpenedInput>& inputs) {
  std::vector<std::uint64_t> sizes(shuffler.num_partitions, 0);
  const std::vector<std::string> id_column{std::string(kPartIdColumn)};
  for (const auto& input : inputs) {
    if (!input.reader->schema().field(kPartIdColumn)) {
      return index_error(fmt::format("Partition ID column not found in {}", input.name));
    }
    // Only the id column is read in this pass. The codes, usually the larger part, are read once,
    // when the rows are grouped.
    QUARN_ASSIGN_OR_RETURN(auto projection,
                           quarn_core::project_schema_columns(input.reader->schema(), id_column));
    auto batches = read_unsorted_batches(input.reader, std::move(projection), input.range.first,
                                         input.range.end);
    while (auto item = batches.next()) {
      if (!item->has_value()) return std::unexpected(std::move(*item).error());
      QUARN_ASSIGN_OR_RETURN(auto ids,
                             checked_partition_ids(***item, shuffler.num_partitions, input.name));
      for (std::int64_t row = 0; row < ids->length(); ++row) {
        if (ids->is_valid(row)) ++sizes[ids->value(row)];
      }
    }
  }
  return sizes;
}

// The rows of `batch` with a partition id, sorted by it, cut into runs of one partition.
Result<std::vector<RecordBatchRef>> partition_runs(const RecordBatchRef& batch,
                                                   std::uint32_t num_partitions,
                                                   std::string_view name) {
  QUARN_ASSIGN_OR_RETURN(auto ids, checked_partition_ids(*batch, num_partitions, name));
  // Pairs of partition id and row number. For the ids 2, null, 0, 2 they sort to (0, 2), (2, 0),
  // (2, 3), so the rows are taken in the order 2, 0, 3 and cut into a run of one row and a run of
  // two.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> keyed;
  keyed.reserve(static_cast<std::size_t>(ids->length()));
  for (std::int64_t row = 0; row < ids->length(); ++row) {
    if (ids->is_valid(row)) keyed.emplace_back(ids->value(row), static_cast<std::uint64_t>(row));
  }
  // Pairs compare by row number when the partition is equal, so rows of one partition keep their
  // order although `std::sort` is not stable.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint64_t> order(keyed.size());
  // Stays true only if no row has a null id and the batch is already sorted. The batch is then cut
  // as it is, without a copy.
  bool in_place = static_cast<std::int64_t>(keyed.size()) == batch->num_rows();
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    order[i] = keyed[i].second;
    in_place = in_place && order[i] == i;
  }
  RecordBatchRef sorted = batch;
  if (!in_place) {
    QUARN_ASSIGN_OR_RETURN(sorted, quarn_arrow::batch_take_rows(
                                       *batch, *columnar::UInt64Array::from(std::move(order))));
  }
  std::vector<RecordBatchRef> runs;
  std::size_t begin = 0;
  // The loop goes one past the last row so that the final run is closed as well. Without any keyed
  // rows it doesn't start, and there are no runs.
  for (std::size_t i = 1; i <= keyed.size(); ++i) {
    if (i < keyed.size() && keyed[i].first == keyed[begin].first) continue;
    QUARN_ASSIGN_OR_RETURN(auto run, sorted->slice(static_cast<std::int64_t>(begin),
                                                   static_cast<std::int64_t>(i - begin)));
    runs.push_back(std::move(run));
    begin = i;
  }
  return runs;
}

// The order of the columns counts too, because the builders are filled by position.
bool same_columns(const columnar::Schema& a, const columnar::Schema& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    if (a.field(i)->name() != b.field(i)->name() ||
        !a.field(i)->type().equals_ignoring_fields(b.field(i)->type())) {
      return false;
    }
  }
  return true;
}

// The second pass reads the same batches with all their columns and appends every run to its
// partition's builder. `state.expected_counts` must come from the first pass over these same
// inputs. `n` is used for the progress message alone.
Result<void> group_partition_rows(const IvfShuffler& shuffler,
                                  const std::vector<OpenedInput>& inputs, std::uint64_t n,
                                  LegacyChunkState& state) {
  std::uint64_t k = 0;
  columnar::SchemaRef first_schema;
  for (const auto& input : inputs) {
    auto batches =
        read_unsorted_batches(input.reader, quarn_core::schema_copy(input.reader->schema()),
                              input.range.first, input.range.end);
    while (auto item = batches.next()) {
      if (k % 100 == 0) base::log_info(kShufflerTarget, "Shuffle Progress {}/{}", k, n);
      ++k;
      if (!item->has_value()) return std::unexpected(std::move(*item).error());
      const RecordBatchRef& batch = **item;
      // A batch without rows is passed over before the schema check, so it can't set the columns
      // for the chunk.
      if (batch->num_rows() == 0) continue;
      // The builders take their columns from the first batch: a buffer of other columns
      // would be cut or misread.
      if (!first_schema) first_schema = batch->schema();
      if (!same_columns(*first_schema, *batch->schema())) {
        return index_error(
            fmt::format("unsorted buffer {} does not hold the columns of the "
                        "chunk's first batch",
                        input.name));
      }
      QUARN_ASSIGN_OR_RETURN(auto runs, partition_runs(batch, shuffler.num_partitions, input.name));
      for (const auto& run : runs) QUARN_TRY(shuffle_partitions_v1(state, *run));
    }
  }
  return {};
}

// Writes one batch per partition, each a single row whose list holds all of the partition's rows.
// `lists` must not be empty, as the schema is taken from its first entry.
Result<std::string> write_chunk_file(
    const IvfShuffler& shuffler, std::uint64_t start,
    const std::vector<std::shared_ptr<const columnar::ListArray>>& lists) {
  // The start batch makes the name distinct among jobs that write to the same folder at the same
  // time. With windows of 100 batches, the third job's name ends in `_200.quarn`.
  const std::string name = fmt::format("{}_{}.quarn", shuffler.prefix, start);
  const objstore::Path path = shuffler.output_dir.child(name);
  QUARN_ASSIGN_OR_RETURN(auto sink, quarn_io::create_object_writer(*quarn_io::local_store(), path));
  base::log_info(kShufflerTarget, "Chunk loaded into memory and sorted, writing to disk at {}",
                 path.as_str());
  const auto schema =
      columnar::Schema::make({columnar::Field::make("partitions", lists.front()->type(), true)});
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema file_schema, quarn_core::schema_from_arrow(*schema));
  QUARN_ASSIGN_OR_RETURN(auto writer, quarn_file::v2::FileWriter::create(
                                          std::move(sink), path.as_str(), file_schema, {}));
  for (std::size_t j = 0; j < lists.size(); ++j) {
    if (j % 1000 == 0) {
      base::log_info(kShufflerTarget, "Writing partition {}/{}", j, shuffler.num_partitions);
    }
    // Keeping each partition in a row of its own lets the read-back fetch exactly one partition by
    // reading one row.
    QUARN_ASSIGN_OR_RETURN(auto batch, columnar::RecordBatch::make(schema, {lists[j]}));
    QUARN_TRY(writer->write_batch(*batch));
  }
  QUARN_TRY(writer->finish());
  return name;
}

}  // namespace

// Does the work of one chunk job: plan, open, count, group, write. The window runs from `start`
// for `batches_per_chunk` batches and is cut at `total`: with 250 batches in windows of 100, the
// job at 200 covers 50. All rows of the window are in memory together, so `batches_per_chunk` sets
// how much memory a job needs.
Result<std::optional<std::string>> write_sorted_shuffle_chunks(
    IvfShuffler shuffler, std::span<const std::uint64_t> batch_counts, std::uint64_t start,
    std::uint64_t batches_per_chunk, std::uint64_t total) {
  const std::uint64_t end = std::min(start + batches_per_chunk, total);
  const std::uint64_t n = end > start ? end - start : 0;
  const auto ranges = plan_shuffle_inputs(batch_counts, start, end);
  QUARN_ASSIGN_OR_RETURN(auto inputs, open_inputs(shuffler, ranges));
  LegacyChunkState state;
  // The counts must be in place before any row is grouped, since the builders are made from them.
  QUARN_ASSIGN_OR_RETURN(state.expected_counts, count_partition_rows(shuffler, inputs));
  base::log_info(kShufflerTarget, "Shuffling into memory");
  QUARN_TRY(group_partition_rows(shuffler, inputs, n, state));
  QUARN_ASSIGN_OR_RETURN(auto lists, partition_builders_to_lists(state));
  // The window had no row with a partition id. No file is made, and the caller leaves the chunk
  // out.
  if (lists.empty()) return std::nullopt;
  QUARN_ASSIGN_OR_RETURN(std::string name, write_chunk_file(shuffler, start, lists));
  return name;
}

// ---- phase 3: read-back ----

Result<RecordBatchRef> read_shuffled_partition_batch(const columnar::RecordBatch& batch) {
  // Undoes the wrapping of `write_chunk_file`: takes the list column's struct rows and gives them
  // back as a plain batch with the original columns.
  const auto lists =
      batch.num_columns() == 0 ? nullptr : columnar::downcast<columnar::ListArray>(batch.column(0));
  if (!lists) return index_error("a sorted chunk batch is not a list of partition rows");
  const auto rows = columnar::downcast<columnar::StructArray>(lists->values());
  if (!rows) return index_error("a sorted chunk batch is not a list of partition rows");
  // The list may point into the middle of a longer child array, so its first and last offsets
  // bound the rows. For a batch of one list they enclose one partition.
  const auto begin = static_cast<std::int64_t>(lists->value_offset(0));
  const auto end = static_cast<std::int64_t>(lists->value_offset(lists->length()));
  // The offsets come from a file, so they are checked before they are used to slice.
  if (begin < 0 || end < begin || end > rows->length()) {
    return index_error("a sorted chunk batch's rows lie outside its list");
  }
  const auto part = columnar::downcast<columnar::StructArray>(rows->slice(begin, end - begin));
  QUARN_ASSIGN_OR_RETURN(auto out, columnar::RecordBatch::from_struct_array(*part));
  return out;
}

// Opens a chunk file as a stream of plain batches, one partition each and in ascending order, as
// the file was written.
Result<BatchStream> open_shuffled_chunk_stream(const objstore::Path& path,
                                               TempFolderRef temp_folder) {
  const auto store = quarn_io::local_store();
  QUARN_ASSIGN_OR_RETURN(std::uint64_t budget,
                         quarn_io::default_io_buffer_size(store->io_parallelism));
  QUARN_ASSIGN_OR_RETURN(auto scheduler, quarn_io::ScanScheduler::create(store, budget));
  QUARN_ASSIGN_OR_RETURN(auto file, scheduler->open_file(path, 0));
  QUARN_ASSIGN_OR_RETURN(auto reader, quarn_file::v2::open_file_reader(
                                          std::move(file), std::nullopt, nullptr, {}, {}));
  // The batch size is 1 because a row is a whole partition. A larger size would merge several
  // partitions into one batch, and the merge looks only at a batch's first id.
  QUARN_ASSIGN_OR_RETURN(auto read, reader->read_stream(quarn_core::ReadBatchParams::range_full(),
                                                        1, kChunkReadAhead, ""));
  // The stream keeps the scheduler and its share of the temporary folder along with the reader, so
  // the chunk file remains while any stream may still read from it.
  return BatchStream::from_fn(
      [stream = std::move(read.stream), scheduler = std::move(scheduler),
       folder =
           std::move(temp_folder)]() mutable -> runtime::StreamItem<RecordBatchRef, QuarnError> {
        auto item = stream.next();
        if (!item || !item->has_value()) return item;
        return read_shuffled_partition_batch(***item);
      });
}

// ---- the whole shuffle ----

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Drains the assignment stream into one legacy-layout file in the shuffler's folder. The first
// batch is only peeked at to get the schema, and the loop below then writes it with the rest.
Result<void> write_unsorted(IvfShuffler& shuffler, BatchStream assigned) {
  const auto store = quarn_io::local_store();
  const objstore::Path path = shuffler.output_dir.child(kUnsortedFileName);
  QUARN_ASSIGN_OR_RETURN(auto sink, quarn_io::create_object_writer(*store, path));
  PeekableBatchStream stream(std::move(assigned));
  const auto& first = stream.peek();
  // An input without a single batch is an error, because there is no schema to write the file
  // with.
  if (!first) return std::unexpected(quarn_core::io_error_from_message("empty stream"));
  // Already an `IO` error carrying the task's text (the assignment stream's wrapping).
  if (!first->has_value()) return std::unexpected(std::move(*stream.next()).error());
  // The schema is held by its own reference, since `first` refers to the stream's peeked item and
  // must not be used once the loop has called `next`.
  const columnar::SchemaRef schema = (**first)->schema();
  // Both columns are needed further on, the partition id for sorting and the row id for the merge,
  // so their absence is reported before anything is written.
  if (!schema->field_by_name(kRowIdColumn)) {
    return std::unexpected(quarn_core::io_error_from_message("row ID column not found"));
  }
  if (!schema->field_by_name(kPartIdColumn)) {
    return std::unexpected(quarn_core::io_error_from_message("partition ID column not found"));
  }
  base::log_info(kShufflerTarget, "Writing unsorted data to disk at {}", path.as_str());
  base::log_info(kShufflerTarget, "with schema: {}", schema->to_string());
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema file_schema, quarn_core::schema_from_arrow(*schema));
  QUARN_ASSIGN_OR_RETURN(auto writer,
                         quarn_file::FileWriter::from_writer(std::move(sink), file_schema));
  std::int32_t count = 0;
  while (auto item = stream.next()) {
    if (count % 1000 == 0) {
      base::log_info(kShufflerTarget, "Partition assignment progress {}/?", count);
    }
    ++count;
    if (!item->has_value()) return std::unexpected(std::move(*item).error());
    const RecordBatchRef batches[] = {std::move(**item)};
    QUARN_TRY(writer->write(batches));
  }
  QUARN_TRY(writer->finish());
  // The file is listed only after it has been finished, so the next phase doesn't open a partial
  // one.
  shuffler.unsorted_buffers = {std::string(kUnsortedFileName)};
  return {};
}

// Gives the number of batches per file in the order of `unsorted_buffers`. `plan_shuffle_inputs`
// returns positions in this list, and `open_inputs` uses them as positions in that one.
Result<std::vector<std::uint64_t>> count_unsorted_batches(const IvfShuffler& shuffler) {
  const auto store = quarn_io::local_store();
  std::vector<std::uint64_t> counts;
  for (const auto& name : shuffler.unsorted_buffers) {
    QUARN_ASSIGN_OR_RETURN(auto reader, quarn_file::open_self_described_legacy_file(
                                            *store, shuffler.output_dir.child(name)));
    // The count is a signed number, and a negative one would become a huge unsigned one.
    counts.push_back(static_cast<std::uint64_t>(std::max(reader->num_batches(), 0)));
  }
  return counts;
}

// The chunk files in chunk order, at most `concurrency` jobs outstanding (a finished job
// keeps its slot until every earlier one is collected).
Result<std::vector<std::string>> sort_into_chunks(const IvfShuffler& shuffler,
                                                  std::vector<std::uint64_t> counts,
                                                  std::uint64_t batches_per_chunk,
                                                  std::uint64_t concurrency) {
  std::uint64_t total = 0;
  for (const auto count : counts) total += count;
  std::vector<std::uint64_t> starts;
  // With 250 batches and windows of 100 the starts are 0, 100 and 200. Without any batch there are
  // no jobs. A step of 0 would never end, which `shuffle_ivf_partitions` rules out beforehand.
  for (std::uint64_t start = 0; start < total; start += batches_per_chunk) starts.push_back(start);
  auto shared_counts = std::make_shared<const std::vector<std::uint64_t>>(std::move(counts));
  // The jobs' copies leave the folder to the caller and the streams: a pool thread lets go
  // of a finished job's closure only after its result is handed over, and the folder must
  // not outlive the streams because of that.
  IvfShuffler job = shuffler;
  job.temp_folder.reset();
  auto jobs = runtime::buffered(
      runtime::Stream<std::uint64_t, QuarnError>::from_values(std::move(starts)),
      static_cast<std::size_t>(std::max<std::uint64_t>(concurrency, 1)),
      quarn_io::io_pool().blocking(),
      [job = std::move(job), shared_counts, batches_per_chunk,
       total](std::uint64_t start) -> Result<std::optional<std::string>> {
        return write_sorted_shuffle_chunks(job, *shared_counts, start, batches_per_chunk, total);
      },
      join_failure);
  std::vector<std::string> names;
  while (auto item = jobs.next()) {
    if (!item->has_value()) return std::unexpected(std::move(*item).error());
    // A job without rows gives no name, so there may be fewer names than windows.
    if (**item) names.push_back(std::move(***item));
  }
  return names;
}

}  // namespace

// Runs the whole shuffle and returns one stream per chunk file. Assignment and sorting are
// finished when it returns, and only the read-back is left to the streams. With precomputed
// buffers, `data`, `column` and the transformer are not used.
Result<std::vector<BatchStream>> shuffle_ivf_partitions(BatchStream data, std::string column,
                                                        IvfTransformerRef transformer,
                                                        const ShuffleIvfOptions& options) {
  if (options.shuffle_partition_batches == 0) {
    return invalid_input("shuffle_partition_batches must be at least 1");
  }
  IvfShuffler shuffler;
  if (options.precomputed_shuffle_buffers) {
    base::log_info(kShufflerTarget,
                   "Precomputed shuffle files provided, skip calculation of IVF partition.");
    // The caller's folder becomes the output folder, so the sorted chunk files are written there,
    // beside the unsorted ones, and no temporary folder is made.
    QUARN_ASSIGN_OR_RETURN(
        shuffler, new_ivf_shuffler(options.num_partitions,
                                   options.precomputed_shuffle_buffers->folder, std::nullopt));
    shuffler.unsorted_buffers = options.precomputed_shuffle_buffers->files;
  } else {
    base::log_info(kShufflerTarget,
                   "Calculating IVF partitions for vectors (num_partitions={}, "
                   "precomputed_partitions={})",
                   options.num_partitions, options.precomputed_partitions != nullptr);
    QUARN_ASSIGN_OR_RETURN(shuffler,
                           new_ivf_shuffler(options.num_partitions, std::nullopt, std::nullopt));
    const auto started = Clock::now();
    QUARN_ASSIGN_OR_RETURN(
        auto assigned,
        partition_assignment_stream(std::move(data), std::move(column),
                                    options.precomputed_partitions, std::move(transformer)));
    QUARN_TRY(write_unsorted(shuffler, std::move(assigned)));
    base::log_info(kShufflerTarget, "wrote partition assignment to unsorted tmp file in {:.3f}s",
                   seconds_since(started));
  }
  const auto sorting = Clock::now();
  // The counts are read from the files themselves, so this step is the same for files just written
  // and for precomputed ones.
  QUARN_ASSIGN_OR_RETURN(auto counts, count_unsorted_batches(shuffler));
  base::log_info(kShufflerTarget,
                 "Sorting unsorted data into sorted chunks (batches_per_chunk={} "
                 "concurrent_jobs={})",
                 options.shuffle_partition_batches, options.shuffle_partition_concurrency);
  QUARN_ASSIGN_OR_RETURN(
      auto names, sort_into_chunks(shuffler, std::move(counts), options.shuffle_partition_batches,
                                   options.shuffle_partition_concurrency));
  base::log_info(kShufflerTarget, "created sorted chunks in {:.3f}s", seconds_since(sorting));
  const auto opening = Clock::now();
  std::vector<BatchStream> streams;
  for (const auto& name : names) {
    // Every stream takes a share of the temporary folder. The shuffler's own share ends with this
    // function, and from then on the streams alone keep the files.
    QUARN_ASSIGN_OR_RETURN(auto stream, open_shuffled_chunk_stream(shuffler.output_dir.child(name),
                                                                   shuffler.temp_folder));
    streams.push_back(std::move(stream));
  }
  base::log_info(kShufflerTarget, "merged partitioned shuffles in {:.3f}s", seconds_since(opening));
  return streams;
}

// ---- the merge ----

namespace {

std::unexpected<QuarnError> read_failure(std::string_view prefix, std::string_view text) {
  return std::unexpected(quarn_core::io_error_from_message(fmt::format("{}{}", prefix, text)));
}

// The partition of a stream's next batch; none for a batch without rows.
Result<std::optional<std::uint32_t>> next_partition(const columnar::RecordBatch& batch) {
  const auto ids = columnar::downcast<columnar::UInt32Array>(batch.column_by_name(kPartIdColumn));
  if (!ids) return index_error("part id column not found");
  if (ids->length() == 0) return std::nullopt;
  // The first id stands for the whole batch, because each batch of a chunk file holds the rows of
  // one partition.
  return ids->value(0);
}

}  // namespace

// Prepares the merge with one heap entry per stream, naming the partition of its next batch. The
// batches are only peeked at and stay in their streams for `gather_shuffled_partition`. A stream
// that ends at once is an error, as no chunk file is written without rows.
Result<ShuffleMergeHeap> open_shuffled_partition_merge(std::vector<PeekableBatchStream>& streams) {
  ShuffleMergeHeap heap;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& first = streams[i].peek();
    if (!first) return read_failure("failed to read batch: ", "end of stream");
    if (!first->has_value())
      return read_failure("failed to read batch: ", first->error().to_string());
    QUARN_ASSIGN_OR_RETURN(auto partition, next_partition(***first));
    if (partition) heap.push({*partition, i});
  }
  return heap;
}

// Collects the arrays of one partition from all streams, appending to `row_ids` and `codes`
// without clearing them. If one stream holds partitions 0 and 2 and another 0 and 1, the call for
// 0 takes a batch from each and leaves 2 and 1 in the heap, ready for the call for 1. A partition
// that no stream holds adds nothing.
Result<void> gather_shuffled_partition(ShuffleMergeHeap& heap,
                                       std::vector<PeekableBatchStream>& streams,
                                       std::uint32_t partition,
                                       std::optional<std::string_view> code_column,
                                       std::vector<columnar::ArrayRef>& row_ids,
                                       std::vector<columnar::ArrayRef>& codes) {
  // A stream held back below `partition` was not in ascending partition order (a chunk file
  // from outside): its rows would never be gathered.
  if (!heap.empty() && heap.top().partition < partition) {
    return index_error(fmt::format("chunk stream {} holds partition {} after partition {}",
                                   heap.top().stream, heap.top().partition, partition));
  }
  while (!heap.empty() && heap.top().partition == partition) {
    // The entry is copied, because `pop` ends the life of what `top` refers to.
    const ShuffleMergeEntry entry = heap.top();
    heap.pop();
    PeekableBatchStream& stream = streams[entry.stream];
    auto item = stream.next();
    // An entry is pushed only after its batch has been peeked at, so a stream that ends here
    // doesn't match its heap entry.
    if (!item) return read_failure("failed to read batch: ", "unexpected end of stream");
    if (!item->has_value())
      return read_failure("failed to read batch: ", item->error().to_string());
    const RecordBatchRef& batch = **item;
    columnar::ArrayRef ids = batch->column_by_name(kRowIdColumn);
    if (!ids) return index_error("row id column not found");
    row_ids.push_back(std::move(ids));
    // One code array is pushed for each row id array, so equal positions in the two vectors belong
    // to the same rows.
    if (code_column) {
      const auto code =
          columnar::downcast<columnar::FixedSizeListArray>(batch->column_by_name(*code_column));
      if (!code) return index_error(fmt::format("code column {} not found", *code_column));
      codes.push_back(code);
    }
    const auto& following = stream.peek();
    // A stream that has ended gets no new entry and so drops out of the merge.
    if (!following) continue;
    if (!following->has_value()) {
      return read_failure("IVF Shuffler::failed to read batch: ", following->error().to_string());
    }
    QUARN_ASSIGN_OR_RETURN(auto next, next_partition(***following));
    // The stream returns to the heap under its next partition. If that is the same one, this loop
    // takes it as well. If it is smaller, the loop stops and the check at the top reports it on
    // the next call.
    if (next) heap.push({*next, entry.stream});
  }
  return {};
}

}  // namespace quarn_index
