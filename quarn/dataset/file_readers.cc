/*
 * Turns a request for rows into a stream of read tasks; callers get the reader classes, which are
 * local to this file, through the factory functions at the end. Requests on a legacy file are
 * first cut into pieces by arithmetic on its batch offsets, and LegacyPieceStream spawns one read
 * for each piece as the caller pulls. Current-layout requests go whole to the file reader, which
 * makes the stream itself. The null reader runs the same cutting on offsets it was given, so its
 * task sizes match those of the legacy files beside it.
 */
#include "quarn/dataset/file_readers.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "platform/base/immortal.h"
#include "platform/columnar/array.h"
#include "quarn-file/format/metadata.h"
#include "quarn-io/io_pool.h"

namespace quarn {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::ReadBatchParams;

namespace {

// Rows in one stored batch, as the gap between neighbouring offsets: {0, 10, 20, 25} gives 5 for
// batch 2. The caller keeps `batch + 1` inside the span.
uint64_t batch_length(std::span<const int32_t> offsets, size_t batch) {
  // Widened before the subtraction so that it cannot overflow. A descending pair then counts as 0
  // rows instead of wrapping to a huge unsigned length.
  const int64_t length = int64_t(offsets[batch + 1]) - int64_t(offsets[batch]);
  return length > 0 ? uint64_t(length) : 0;
}

// n offsets bound n - 1 batches. The empty check keeps `size() - 1` from wrapping around.
size_t stored_batches(std::span<const int32_t> offsets) {
  return offsets.empty() ? 0 : offsets.size() - 1;
}

// Appends rows [start, end) of one batch as pieces of `batch_size`, the last one possibly shorter:
// 0 to 10 by 4 gives [0, 4), [4, 8) and [8, 10). An empty range appends nothing. A `batch_size` of
// 0 would never move `at` forward, so the loop needs at least 1.
void cut_pieces(int32_t batch_id, uint64_t start, uint64_t end, uint32_t batch_size,
                std::vector<LegacyPiece>& out) {
  for (uint64_t at = start; at < end; at += batch_size) {
    out.push_back(LegacyPiece{batch_id, at, std::min<uint64_t>(at + batch_size, end)});
  }
}

// The read of a piece starts when its task is taken, on the storage pool's blocking side,
// and works on its own references, so it may outlive the stream.
PendingBatch spawn_legacy_read(std::shared_ptr<const quarn_file::FileReader> reader,
                               SchemaPtr projection, LegacyPiece piece) {
  auto future = quarn_io::io_pool().spawn_blocking(
      [reader = std::move(reader), projection = std::move(projection), piece] {
        return reader->read_batch(piece.batch_id, ReadBatchParams::range(piece.start, piece.end),
                                  *projection);
      });
  // Failures come in two layers: the outer one is that of the spawned job and is translated here,
  // the inner one is the read's own and passes through unchanged.
  return [future = std::move(future)]() mutable -> Result<RecordBatchRef> {
    auto joined = future.get();
    if (!joined) return std::unexpected(quarn_core::join_error_to_quarn_error(joined.error()));
    return std::move(*joined);
  };
}

// Keeps only positions until next() is called, so the number of reads in flight follows from how
// fast the caller pulls.
class LegacyPieceStream final : public ReadTaskStream {
 public:
  LegacyPieceStream(std::shared_ptr<const quarn_file::FileReader> reader, SchemaPtr projection,
                    std::vector<LegacyPiece> pieces)
      : reader_(std::move(reader)),
        projection_(std::move(projection)),
        pieces_(std::move(pieces)) {}

  std::optional<ReadBatchTask> next() override {
    if (next_ == pieces_.size()) return std::nullopt;
    const LegacyPiece piece = pieces_[next_++];
    // The row count comes from the piece, before the read has finished. A piece never holds more
    // than the 32-bit batch size it was cut with, so the narrowing loses nothing.
    return ReadBatchTask{spawn_legacy_read(reader_, projection_, piece),
                         uint32_t(piece.end - piece.start)};
  }

 private:
  std::shared_ptr<const quarn_file::FileReader> reader_;
  SchemaPtr projection_;
  std::vector<LegacyPiece> pieces_;
  // Index of the next piece to spawn. It stays at the end once reached, so further calls keep
  // returning nothing.
  size_t next_ = 0;
};

// A stream of tasks made up front.
class ListTaskStream final : public ReadTaskStream {
 public:
  explicit ListTaskStream(std::deque<ReadBatchTask> tasks) : tasks_(std::move(tasks)) {}
  std::optional<ReadBatchTask> next() override {
    if (tasks_.empty()) return std::nullopt;
    // Moved out first, because pop_front() destroys the slot.
    ReadBatchTask task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }

 private:
  std::deque<ReadBatchTask> tasks_;
};

// Range and full reads differ only in how their pieces are cut. A take skips the pieces and hands
// all its offsets to the file reader in one call.
class V1Reader final : public FragmentFileReader {
 public:
  V1Reader(std::shared_ptr<const quarn_file::FileReader> reader, SchemaPtr projection)
      : reader_(std::move(reader)), projection_(std::move(projection)) {}

  std::string debug() const override {
    return fmt::format("V1Reader {{ reader: {}, projection: {} }}", reader_->debug(),
                       projection_->debug());
  }
  Result<TaskStreamPtr> range_tasks(uint64_t start, uint64_t end, uint32_t batch_size,
                                    const SchemaPtr& projection) const override {
    // The read uses the projection passed in; `projection_` only answers projection(), debug() and
    // clones.
    return std::make_unique<LegacyPieceStream>(
        reader_, projection,
        legacy_range_pieces(reader_->metadata().batch_offsets, start, end, batch_size));
  }
  Result<TaskStreamPtr> all_tasks(uint32_t batch_size, const SchemaPtr& projection) const override {
    return std::make_unique<LegacyPieceStream>(
        reader_, projection, legacy_all_pieces(reader_->metadata().batch_offsets, batch_size));
  }
  // Unlike the piece streams, this spawns its read at once, before the stream is pulled. The batch
  // size plays no part, since the whole take is one task.
  Result<TaskStreamPtr> take_tasks(quarn_core::UInt32ArrayRef indices, uint32_t /*batch_size*/,
                                   const SchemaPtr& projection) const override {
    // Taken before `indices` is moved into the closure below.
    const auto rows = uint32_t(indices->length());
    auto future = quarn_io::io_pool().spawn_blocking(
        [reader = reader_, projection, indices = std::move(indices)] {
          return reader->take(indices->values(), *projection);
        });
    std::deque<ReadBatchTask> tasks;
    tasks.push_back(ReadBatchTask{[future = std::move(future)]() mutable -> Result<RecordBatchRef> {
                                    // A read that fails, for instance on an offset past the file,
                                    // is reported here when the task is run; take_tasks() has long
                                    // since returned a stream.
                                    auto joined = future.get();
                                    if (!joined) {
                                      return std::unexpected(
                                          quarn_core::join_error_to_quarn_error(joined.error()));
                                    }
                                    return std::move(*joined);
                                  },
                                  rows});
    return std::make_unique<ListTaskStream>(std::move(tasks));
  }
  uint32_t num_rows() const override {
    const auto& offsets = reader_->metadata().batch_offsets;
    // The last offset is the end row of the last batch, hence the row count: 25 for {0, 10, 20,
    // 25}. Without the max, a negative offset would turn into a huge count.
    return offsets.empty() ? 0 : uint32_t(std::max(offsets.back(), 0));
  }
  const SchemaPtr& projection() const override { return projection_; }
  // Entries are left as they are: a legacy file contributes no byte counts.
  void add_storage_stats(std::map<int32_t, FieldStorageStats>&) const override {}
  std::unique_ptr<FragmentFileReader> clone_reader() const override {
    return std::make_unique<V1Reader>(reader_, projection_);
  }
  bool is_legacy() const override { return true; }
  // The reference is to a member, so copy the pointer if it must outlive this reader.
  const std::shared_ptr<const quarn_file::FileReader>& legacy_reader_opt() const override {
    return reader_;
  }

 private:
  std::shared_ptr<const quarn_file::FileReader> reader_;
  SchemaPtr projection_;
};

// The null pointer for readers without a legacy file. legacy_reader_opt() returns a reference, so
// the null needs a static home; a local one would dangle.
const std::shared_ptr<const quarn_file::FileReader>& no_legacy_reader() {
  static const base::Immortal<std::shared_ptr<const quarn_file::FileReader>> none;
  return *none;
}

// Range, full and index reads differ only in the ReadBatchParams they build; read() then picks the
// file columns and forwards the batch size.
class V2Reader final : public FragmentFileReader {
 public:
  using ColumnMap = std::vector<std::pair<int32_t, uint32_t>>;
  // `own_columns_` is worked out from the members, not the parameters, which have been moved from
  // by then.
  V2Reader(std::shared_ptr<const quarn_file::v2::FileReader> reader, SchemaPtr projection,
           std::shared_ptr<const ColumnMap> columns)
      : reader_(std::move(reader)),
        projection_(std::move(projection)),
        columns_(std::move(columns)),
        own_columns_(reader_->reader_projection_from_field_ids(projection_, *columns_)) {}
  // Takes `own` unchecked. It must be the columns of this very `projection`, because read() uses
  // it for every request that passes that schema.
  V2Reader(std::shared_ptr<const quarn_file::v2::FileReader> reader, SchemaPtr projection,
           std::shared_ptr<const ColumnMap> columns, quarn_file::v2::ReaderProjection own)
      : reader_(std::move(reader)),
        projection_(std::move(projection)),
        columns_(std::move(columns)),
        own_columns_(std::move(own)) {}

  std::string debug() const override {
    std::vector<std::string> pairs;
    for (const auto& [field, column] : *columns_)
      pairs.push_back(fmt::format("{}: {}", field, column));
    return fmt::format(
        "Reader {{ reader: FileReader {{ num_rows: {} }}, projection: {}, "
        "field_id_to_column_idx: {{{}}} }}",
        reader_->num_rows(), projection_->debug(), fmt::join(pairs, ", "));
  }
  Result<TaskStreamPtr> range_tasks(uint64_t start, uint64_t end, uint32_t batch_size,
                                    const SchemaPtr& projection) const override {
    return read(ReadBatchParams::range(start, end), batch_size, projection);
  }
  Result<TaskStreamPtr> all_tasks(uint32_t batch_size, const SchemaPtr& projection) const override {
    return read(ReadBatchParams::range_full(), batch_size, projection);
  }
  Result<TaskStreamPtr> take_tasks(quarn_core::UInt32ArrayRef indices, uint32_t batch_size,
                                   const SchemaPtr& projection) const override {
    return read(ReadBatchParams::indices(std::move(indices)), batch_size, projection);
  }
  uint32_t num_rows() const override { return uint32_t(reader_->num_rows()); }
  const SchemaPtr& projection() const override { return projection_; }
  // Sums the buffer sizes of all pages of a column into its field's entry. It adds to what is
  // there, so one map can be passed over several files to collect a total: pages with buffers of
  // 100 and 28 bytes raise the entry by 128.
  void add_storage_stats(std::map<int32_t, FieldStorageStats>& stats) const override {
    const auto& infos = *reader_->metadata().column_infos;
    for (const auto& [field, column] : *columns_) {
      auto entry = stats.find(field);
      // Skips fields the caller did not list, and tests the column index before it is used on
      // `infos`.
      if (entry == stats.end() || column >= infos.size()) continue;
      for (const auto& page : *infos[column].page_infos) {
        for (const auto& buffer : *page.buffer_offsets_and_sizes) {
          entry->second.bytes_on_disk += buffer.second;
        }
      }
    }
  }
  // Shares the file, projection and column map, but goes through the first constructor, so the
  // clone works out its own columns again.
  std::unique_ptr<FragmentFileReader> clone_reader() const override {
    return std::make_unique<V2Reader>(reader_, projection_, columns_);
  }
  bool is_legacy() const override { return false; }
  const std::shared_ptr<const quarn_file::FileReader>& legacy_reader_opt() const override {
    return no_legacy_reader();
  }

 private:
  Result<TaskStreamPtr> read(const ReadBatchParams& params, uint32_t batch_size,
                             const SchemaPtr& projection) const {
    // A fragment reads its own projection: its columns are worked out once.
    if (projection == projection_) {
      return reader_->read_tasks(params, batch_size, own_columns_, /*filter=*/"");
    }
    // The test above compares pointers, not contents: an equal schema held in another object also
    // lands here. Its columns are worked out for this call and not kept, which leaves the reader
    // immutable and free to be shared between threads.
    const std::optional<quarn_file::v2::ReaderProjection> columns =
        reader_->reader_projection_from_field_ids(projection, *columns_);
    return reader_->read_tasks(params, batch_size, columns, /*filter=*/"");
  }

  std::shared_ptr<const quarn_file::v2::FileReader> reader_;
  SchemaPtr projection_;
  std::shared_ptr<const ColumnMap> columns_;
  // Must stay declared after the three members above. Members are initialised in declaration
  // order, and the first constructor reads all three to make this one.
  std::optional<quarn_file::v2::ReaderProjection> own_columns_;
};

// The null arrays are built now, the batch only when the task runs, so a failure to assemble it
// surfaces as that task's error.
ReadBatchTask null_batch_task(const columnar::SchemaRef& schema, uint32_t rows) {
  std::vector<columnar::ArrayRef> columns;
  for (const auto& field : schema->fields()) {
    columns.push_back(columnar::new_null_array(field->type(), rows));
  }
  return ReadBatchTask{
      [schema, columns = std::move(columns), rows]() -> Result<RecordBatchRef> {
        // The row count is passed explicitly because a schema without fields has no array to take
        // it from.
        auto batch = columnar::RecordBatch::make(schema, columns, rows);
        if (!batch) {
          return std::unexpected(quarn_core::arrow_error_to_quarn_error(batch.error()));
        }
        return std::move(*batch);
      },
      rows};
}

// Reads nothing from storage. Its one duty is to cut the rows as the neighbouring readers do: by
// stored batches when it has legacy offsets, otherwise into plain runs of `batch_size`.
class NullReader final : public FragmentFileReader {
 public:
  NullReader(SchemaPtr schema, uint32_t num_rows, std::vector<int32_t> legacy_batch_offsets)
      : schema_(std::move(schema)),
        num_rows_(num_rows),
        legacy_batch_offsets_(std::move(legacy_batch_offsets)) {}

  std::string debug() const override {
    return fmt::format("NullReader {{ schema: {}, num_rows: {} }}", schema_->debug(), num_rows_);
  }
  Result<TaskStreamPtr> range_tasks(uint64_t start, uint64_t end, uint32_t batch_size,
                                    const SchemaPtr& projection) const override {
    if (!legacy_batch_offsets_.empty()) {
      return pieces(legacy_range_pieces(legacy_batch_offsets_, start, end, batch_size), projection);
    }
    // For nulls only the length of the range matters, not where it starts. Rows [5, 25) by 8 give
    // tasks of 8, 8 and 4 here, but 5, 8, 2 and 5 when cut by offsets {0, 10, 20, 30}. A reversed
    // range gives no rows instead of wrapping.
    return chunks(end > start ? end - start : 0, batch_size, projection);
  }
  Result<TaskStreamPtr> all_tasks(uint32_t batch_size, const SchemaPtr& projection) const override {
    if (!legacy_batch_offsets_.empty()) {
      return pieces(legacy_all_pieces(legacy_batch_offsets_, batch_size), projection);
    }
    return chunks(num_rows_, batch_size, projection);
  }
  Result<TaskStreamPtr> take_tasks(quarn_core::UInt32ArrayRef indices, uint32_t batch_size,
                                   const SchemaPtr& projection) const override {
    // A legacy take is one task of every row, so the null rows must be one task too.
    if (!legacy_batch_offsets_.empty()) batch_size = std::numeric_limits<uint32_t>::max();
    // Only the number of indices is used, as a row is null whatever its offset.
    return chunks(uint64_t(indices->length()), batch_size, projection);
  }
  uint32_t num_rows() const override { return num_rows_; }
  const SchemaPtr& projection() const override { return schema_; }
  void add_storage_stats(std::map<int32_t, FieldStorageStats>&) const override {}
  std::unique_ptr<FragmentFileReader> clone_reader() const override {
    return std::make_unique<NullReader>(schema_, num_rows_, legacy_batch_offsets_);
  }
  // False even when the rows are cut by legacy offsets, since no legacy file reader stands behind
  // it.
  bool is_legacy() const override { return false; }
  bool is_null_reader() const override { return true; }
  const std::shared_ptr<const quarn_file::FileReader>& legacy_reader_opt() const override {
    return no_legacy_reader();
  }

 private:
  // Makes all tasks, null arrays included, before the first one is taken. `batch_size` must be at
  // least 1, or `remaining` would never shrink.
  static Result<TaskStreamPtr> chunks(uint64_t rows, uint32_t batch_size,
                                      const SchemaPtr& projection) {
    const columnar::SchemaRef arrow = quarn_core::schema_to_arrow(*projection);
    std::deque<ReadBatchTask> tasks;
    for (uint64_t remaining = rows; remaining > 0;) {
      // The smaller value is picked in 64 bits and narrowed afterwards, so a large `rows` is not
      // cut short.
      const auto n = uint32_t(std::min<uint64_t>(remaining, batch_size));
      tasks.push_back(null_batch_task(arrow, n));
      remaining -= n;
    }
    return std::make_unique<ListTaskStream>(std::move(tasks));
  }
  // Uses only the length of each piece and keeps their order, so that the nth null task has as
  // many rows as the nth legacy task.
  static Result<TaskStreamPtr> pieces(const std::vector<LegacyPiece>& list,
                                      const SchemaPtr& projection) {
    const columnar::SchemaRef arrow = quarn_core::schema_to_arrow(*projection);
    std::deque<ReadBatchTask> tasks;
    for (const LegacyPiece& piece : list) {
      tasks.push_back(null_batch_task(arrow, uint32_t(piece.end - piece.start)));
    }
    return std::make_unique<ListTaskStream>(std::move(tasks));
  }

  SchemaPtr schema_;
  uint32_t num_rows_;
  // When set, these offsets and not `num_rows_` decide how many rows a range or full read yields.
  std::vector<int32_t> legacy_batch_offsets_;
};

}  // namespace

std::unique_ptr<FragmentFileReader> make_v1_reader(
    std::shared_ptr<const quarn_file::FileReader> reader, SchemaPtr projection) {
  return std::make_unique<V1Reader>(std::move(reader), std::move(projection));
}

std::unique_ptr<FragmentFileReader> make_v2_reader(
    std::shared_ptr<const quarn_file::v2::FileReader> reader, SchemaPtr projection,
    std::shared_ptr<const std::vector<std::pair<int32_t, uint32_t>>> field_id_to_column_idx) {
  return std::make_unique<V2Reader>(std::move(reader), std::move(projection),
                                    std::move(field_id_to_column_idx));
}

std::unique_ptr<FragmentFileReader> make_v2_reader(
    std::shared_ptr<const quarn_file::v2::FileReader> reader, SchemaPtr projection,
    std::shared_ptr<const std::vector<std::pair<int32_t, uint32_t>>> field_id_to_column_idx,
    quarn_file::v2::ReaderProjection projection_columns) {
  return std::make_unique<V2Reader>(std::move(reader), std::move(projection),
                                    std::move(field_id_to_column_idx),
                                    std::move(projection_columns));
}

std::unique_ptr<FragmentFileReader> make_null_reader(SchemaPtr schema, uint32_t num_rows,
                                                     std::vector<int32_t> legacy_batch_offsets) {
  return std::make_unique<NullReader>(std::move(schema), num_rows, std::move(legacy_batch_offsets));
}

// One pass over the batches. With offsets {0, 10, 20, 30}, rows [5, 25) and a batch size of 8,
// batch 0 gives [5, 10) and leaves 15 rows, batch 1 gives [0, 8) and [8, 10) and leaves 5, and
// batch 2 gives [0, 5).
std::vector<LegacyPiece> legacy_range_pieces(std::span<const int32_t> batch_offsets, uint64_t start,
                                             uint64_t end, uint32_t batch_size) {
  std::vector<LegacyPiece> pieces;
  const size_t batches = stored_batches(batch_offsets);
  uint64_t remaining = end > start ? end - start : 0;
  // The first wanted row, counted from the start of the batch the loop is at.
  uint64_t position = start;
  for (size_t batch = 0; remaining > 0 && batch < batches; ++batch) {
    const uint64_t length = batch_length(batch_offsets, batch);
    // The wanted rows start after this batch. Start 25 becomes 15, then 5, and so falls in batch 2
    // of three tens. A batch without rows is skipped here too, since `position` is at least 0.
    if (position >= length) {
      position -= length;
      continue;
    }
    // The sum is the end of the range counted from this batch's start. It begins as `end` and only
    // shrinks, so it cannot overflow.
    const uint64_t batch_end = std::min(length, position + remaining);
    cut_pieces(int32_t(batch), position, batch_end, batch_size, pieces);
    // Needs the old `position`, so it comes before the reset: 5 + 20 - 10 leaves 15 in the
    // example.
    remaining = position + remaining - batch_end;
    position = 0;
  }
  return pieces;
}

std::vector<LegacyPiece> legacy_all_pieces(std::span<const int32_t> batch_offsets,
                                           uint32_t batch_size) {
  std::vector<LegacyPiece> pieces;
  for (size_t batch = 0; batch < stored_batches(batch_offsets); ++batch) {
    // Each batch starts a new piece, so short ones can occur mid-file: offsets {0, 10, 20, 25} by
    // 4 give lengths 4, 4, 2, 4, 4, 2, 4, 1.
    cut_pieces(int32_t(batch), 0, batch_length(batch_offsets, batch), batch_size, pieces);
  }
  return pieces;
}

}  // namespace quarn
