/*
 * Draws the vectors that index training works on. `sample_training_vectors` compares the row count
 * with the hint and looks at the column's nullability to pick one of three routes: a full scan, a
 * uniform draw of offsets, or random ranges read until enough non-null rows are found. Each route
 * ends in one record batch, from which the column is taken and, for lists of vectors, flattened.
 * Randomness comes from `training_random`, whose optional test seed is the only shared state and
 * is guarded by a mutex.
 */
#include "quarn/dataset/training.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/base/log.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-arrow/record_batch.h"
#include "quarn-io/storage_options.h"
#include "quarn/dataset/fragment.h"
#include "quarn/dataset/projection.h"
#include "quarn/dataset/scan.h"
#include "quarn/dataset/take.h"

namespace quarn {

using columnar::ArrayRef;
using columnar::RecordBatchRef;
using quarn_core::QuarnError;

namespace {

// Sets only how a fragment's scan is cut up; the pieces are collected into one batch per fragment
// afterwards.
constexpr uint32_t kScanBatchSize = 8192;

QuarnError sample_error(std::string message) {
  return QuarnError::index(fmt::format("Sample training data: {}", message));
}

// Algorithm R: `n` distinct values of [0, count), in reservoir order.
std::vector<uint64_t> reservoir(uint64_t count, uint64_t n, base::Random& random) {
  // The first n values fill the slots, then value i replaces a slot with probability n / (i + 1),
  // which keeps the choice uniform. With count 4 and n 2 the slots start as {0, 1}; for i = 2 a
  // draw of 1 gives {0, 2}; for i = 3 a draw of 3 changes nothing. When count is at most n, the
  // result is 0 to count - 1 in order. Time grows with count, memory only with n.
  std::vector<uint64_t> chosen;
  chosen.reserve(size_t(std::min(count, n)));
  for (uint64_t i = 0; i < count && i < n; ++i) chosen.push_back(i);
  for (uint64_t i = n; i < count; ++i) {
    uint64_t k = random.below(i + 1);
    if (k < n) chosen[size_t(k)] = i;
  }
  return chosen;
}

std::mutex seed_mutex;
// Read and written only under `seed_mutex`; empty means that the operating system supplies the
// randomness.
std::optional<uint64_t> test_seed;

Result<RecordBatchRef> arrow_result(columnar::Result<RecordBatchRef> result) {
  if (!result) return std::unexpected(quarn_core::arrow_error_to_quarn_error(result.error()));
  return std::move(*result);
}

// The rows whose column value is not null.
Result<RecordBatchRef> without_nulls(const RecordBatchRef& batch, const ArrayRef& column) {
  // Without nulls the same batch is handed back, so nothing is copied.
  if (column->logical_null_count() == 0) return batch;
  const size_t length = size_t(column->length());
  // A plain bool array, because `std::vector<bool>` packs its bits and cannot be viewed as a span
  // of bool.
  std::unique_ptr<bool[]> keep(new bool[length]);
  std::optional<columnar::Bitmap> validity = column->logical_nulls();
  for (size_t i = 0; i < length; ++i) keep[i] = !validity || validity->get(int64_t(i));
  auto mask = columnar::BooleanArray::from(std::span<const bool>(keep.get(), length));
  return arrow_result(columnar::compute::filter_record_batch(*batch, *mask));
}

// Strategy C: every row, nulls dropped when the column may hold them.
Result<RecordBatchRef> scan_all(const Dataset& dataset, const quarn_core::Schema& projection,
                                std::string_view column, bool nullable) {
  columnar::SchemaRef schema = quarn_core::schema_to_arrow(projection);
  std::vector<RecordBatchRef> batches;
  for (const DatasetFragment& fragment : dataset_fragments(dataset)) {
    QUARN_ASSIGN_OR_RETURN(FragmentReader reader, fragment.open(projection, {}));
    QUARN_ASSIGN_OR_RETURN(TaskStreamPtr tasks, reader.read_all(kScanBatchSize));
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch, collect_tasks(*tasks, 1, schema));
    if (nullable) {
      ArrayRef values = batch->column_by_name(column);
      if (!values) {
        return std::unexpected(
            sample_error(fmt::format("column {} does not exist in return", column)));
      }
      // Nulls go before the batches are joined, so dropped rows are never copied into the final
      // batch.
      QUARN_ASSIGN_OR_RETURN(batch, without_nulls(batch, values));
    }
    batches.push_back(std::move(batch));
  }
  // Passing the schema separately lets a dataset without fragments give a batch with columns and
  // no rows. Joining in fragment order keeps the table's row order.
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef all,
                         arrow_result(columnar::compute::concat_batches(schema, batches)));
  base::log_info(kTrainingLogTarget,
                 "Sample training data: retrieved {} rows scanning full datasets", all->num_rows());
  return all;
}

// Strategy B: random ranges until enough non-null vectors are in hand.
Result<RecordBatchRef> sample_nullable(const DatasetPtr& dataset,
                                       const quarn_core::Schema& projection,
                                       const quarn_core::Field& field, std::string_view column,
                                       uint64_t num_rows, uint64_t hint) {
  const quarn_io::ObjectStore& store = *dataset->object_store;
  // Shared with the stream's callback, which keeps the generator alive while batches are being
  // read.
  auto ranges = std::make_shared<RandomRowRanges>(
      num_rows, hint, store.block_size,
      vector_byte_width(quarn_core::field_to_arrow(field)->type()));
  QUARN_ASSIGN_OR_RETURN(size_t in_flight, quarn_io::io_thread_count(store.io_parallelism));
  QUARN_ASSIGN_OR_RETURN(OutputProjectionPtr output, output_projection_from_schema(projection));
  std::vector<RecordBatchRef> kept;
  kept.reserve(size_t(ranges->lower_size_hint()));
  // Pairs of position in `kept` and row within that batch, one for each non-null vector.
  std::vector<std::pair<size_t, size_t>> rows;
  rows.reserve(size_t(hint));
  BatchResultStream batches = take_range_stream(
      dataset,
      OffsetRangeStream::from_fn(
          [ranges]() -> runtime::StreamItem<OffsetRange, QuarnError> { return ranges->next(); }),
      output, in_flight);
  uint64_t non_null = 0;
  // The test comes before each batch and the last batch is not trimmed, so the result may exceed
  // the hint by less than one range.
  while (non_null < hint) {
    auto item = batches.next();
    // The ranges ran out before the hint was reached; what has been found so far is used.
    if (!item) break;
    if (!*item) return std::unexpected(std::move(item->error()));
    const RecordBatchRef& batch = **item;
    ArrayRef values = batch->column_by_name(column);
    if (!values) {
      return std::unexpected(
          sample_error(fmt::format("column {} does not exist in return", column)));
    }
    const int64_t nulls = values->logical_null_count();
    const int64_t length = values->length();
    // Skips batches that are empty or hold only nulls. If no other kind arrives, `kept` stays
    // empty and the interleave below reports the error.
    if (nulls >= length) continue;
    non_null += uint64_t(length - nulls);
    // Taken before the push, so it is the index this batch is about to get.
    const size_t index = kept.size();
    std::optional<columnar::Bitmap> validity = values->logical_nulls();
    for (int64_t i = 0; i < length; ++i) {
      if (!validity || validity->get(i)) rows.emplace_back(index, size_t(i));
    }
    kept.push_back(batch);
  }
  auto gathered = quarn_arrow::interleave_batches(kept, rows);
  if (!gathered) return std::unexpected(sample_error(gathered.error().to_string()));
  base::log_info(kTrainingLogTarget,
                 "Sample training data: retrieved {} rows by sampling after filtering out nulls",
                 (*gathered)->num_rows());
  return std::move(*gathered);
}

// The vectors of a list-of-vectors column, every row's after the other's.
Result<ArrayRef> flattened_vectors(const columnar::Array& lists, std::string_view column) {
  ArrayRef values;
  int64_t start = 0;
  int64_t end = 0;
  if (const auto* list = dynamic_cast<const columnar::ListArray*>(&lists)) {
    values = list->values();
    // An empty list array has no first or last entry to ask for, so start and end stay 0 and the
    // slice is empty.
    if (list->length() > 0) {
      start = list->value_offset(0);
      // The last list's offset plus its length. Ten rows of three vectors give 27 + 3 = 30.
      end = list->value_offset(list->length() - 1) + list->value_length(list->length() - 1);
    }
  } else if (const auto* large = dynamic_cast<const columnar::LargeListArray*>(&lists)) {
    values = large->values();
    if (large->length() > 0) {
      start = large->value_offset(0);
      end = large->value_offset(large->length() - 1) + large->value_length(large->length() - 1);
    }
  } else {
    return std::unexpected(
        sample_error(fmt::format("column {} is not a FixedSizeListArray", column)));
  }
  if (!dynamic_cast<const columnar::FixedSizeListArray*>(values.get())) {
    return std::unexpected(sample_error(
        fmt::format("column {} is a list whose items are not a FixedSizeListArray", column)));
  }
  // Starts at the first list's own offset, as a sliced list array need not begin at 0. The cut is
  // one unbroken span, which relies on null rows having been dropped earlier.
  return values->slice(start, end - start);
}

}  // namespace

namespace {
std::optional<uint64_t> fixed_byte_width(const columnar::DataType& type) {
  if (type.id() == columnar::TypeId::FixedSizeList) {
    // Recurses into the item type, so 768 floats count 768 × 4 = 3072 bytes, and an item without a
    // fixed width leaves the whole type without one.
    std::optional<uint64_t> item = fixed_byte_width(type.value_field()->type());
    if (!item) return std::nullopt;
    return uint64_t(std::max(type.list_size(), 0)) * *item;
  }
  if (std::optional<int32_t> width = type.primitive_width()) return uint64_t(*width);
  return std::nullopt;
}
}  // namespace

base::Random training_random() {
  {
    std::lock_guard lock(seed_mutex);
    // A seeded call starts the stream again from its beginning, so two calls under one seed give
    // the same numbers.
    if (test_seed) return base::Random(*test_seed);
  }
  return base::Random::from_os();
}

void set_training_seed_for_testing(std::optional<uint64_t> seed) {
  std::lock_guard lock(seed_mutex);
  test_seed = seed;
}

uint64_t vector_byte_width(const columnar::DataType& type) {
  return fixed_byte_width(type).value_or(kVariableVectorByteWidth);
}

// `num_bins_` is computed from `rows_per_bin_`, so that member must stay declared first. With 1000
// rows, 4096-byte blocks and 16-byte vectors there are 256 rows a bin and, rounded up, 4 bins.
RandomRowRanges::RandomRowRanges(uint64_t num_rows, uint64_t sample_size_hint, uint64_t block_size,
                                 uint64_t byte_width)
    : random_(training_random()),
      num_rows_(num_rows),
      rows_per_bin_(std::max<uint64_t>(1, byte_width == 0 ? block_size : block_size / byte_width)),
      num_bins_((num_rows + rows_per_bin_ - 1) / rows_per_bin_) {
  // 5 × hint ≥ num_rows, without overflow.
  if (sample_size_hint >= num_rows / 5 + (num_rows % 5 != 0)) {
    queued_.resize(size_t(num_bins_));
    for (uint64_t i = 0; i < num_bins_; ++i) queued_[size_t(i)] = i;
    // A Fisher-Yates shuffle from the last slot down to slot 1; with no bins or one bin the loop
    // does not run.
    for (uint64_t p = num_bins_; p-- > 1;) {
      std::swap(queued_[size_t(p)], queued_[size_t(random_.below(p + 1))]);
    }
    return;
  }
  queued_ = reservoir(num_bins_, sample_size_hint / rows_per_bin_, random_);
  // Queued bins count as seen, otherwise a later draw could return one of them again.
  seen_.insert(queued_.begin(), queued_.end());
  drawing_ = true;
}

std::pair<uint64_t, uint64_t> RandomRowRanges::bin_range(uint64_t bin) const {
  // Only the last bin can be cut short: of 1000 rows in bins of 21, bin 47 is [987, 1000).
  return {bin * rows_per_bin_, std::min((bin + 1) * rows_per_bin_, num_rows_)};
}

std::optional<std::pair<uint64_t, uint64_t>> RandomRowRanges::next() {
  if (position_ < queued_.size()) return bin_range(queued_[position_++]);
  if (!drawing_) return std::nullopt;
  // Draws again until an unseen bin turns up. The size check guarantees that one is left, but
  // repeats become frequent as the set fills.
  while (seen_.size() < num_bins_) {
    uint64_t bin = random_.below(num_bins_);
    if (seen_.insert(bin).second) return bin_range(bin);
  }
  drawing_ = false;
  return std::nullopt;
}

Result<RecordBatchRef> sample_rows(const Dataset& dataset, uint64_t n,
                                   const quarn_core::Schema& projection) {
  QUARN_ASSIGN_OR_RETURN(uint64_t num_rows, sum_fragment_row_counts(dataset));
  base::Random random = training_random();
  // These offsets must count the same rows as `take_offsets`, which refuses an offset past the
  // live rows.
  std::vector<uint64_t> offsets = reservoir(num_rows, n, random);
  QUARN_ASSIGN_OR_RETURN(
      RecordBatchRef batch,
      take_offsets(dataset, offsets, ProjectionRequest::from_schema(projection)));
  base::log_info(kTrainingLogTarget, "Sample training data: retrieved {} rows by sampling",
                 batch->num_rows());
  return batch;
}

Result<ArrayRef> sample_training_vectors(const DatasetPtr& dataset, std::string_view column,
                                         uint64_t sample_size_hint) {
  QUARN_ASSIGN_OR_RETURN(uint64_t num_rows, sum_fragment_row_counts(*dataset));
  const quarn_core::Schema& schema = dataset->manifest->schema;
  const quarn_core::Field* field = quarn_core::field_by_path(schema, column);
  if (!field) {
    return std::unexpected(sample_error(fmt::format("column {} does not exist in schema", column)));
  }
  const std::string names[] = {std::string(column)};
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema projection,
                         quarn_core::project_schema_columns(schema, names));
  RecordBatchRef batch;
  // Strictly greater: a table with exactly as many rows as the hint is scanned whole. Without
  // nulls each drawn row is usable, so the hint is met exactly.
  if (num_rows > sample_size_hint && !field->nullable) {
    QUARN_ASSIGN_OR_RETURN(batch, sample_rows(*dataset, sample_size_hint, projection));
  } else if (num_rows > sample_size_hint) {
    QUARN_ASSIGN_OR_RETURN(
        batch, sample_nullable(dataset, projection, *field, column, num_rows, sample_size_hint));
  } else {
    QUARN_ASSIGN_OR_RETURN(batch, scan_all(*dataset, projection, column, field->nullable));
  }
  ArrayRef values = batch->column_by_name(column);
  if (!values) {
    return std::unexpected(sample_error(fmt::format("column {} does not exist in return", column)));
  }
  // The type is checked only now, after reading; a column that is neither a vector nor a list of
  // vectors is rejected in `flattened_vectors`.
  if (values->type().id() == columnar::TypeId::FixedSizeList) return values;
  return flattened_vectors(*values, column);
}

}  // namespace quarn
