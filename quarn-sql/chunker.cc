/*
 * Regroups a pulled stream of record batches by row count, either into lists of slices holding n
 * rows or into pieces cut at multiples of n. The list source queues input batches until n rows are
 * waiting and then slices from the front of the queue; the splitting source holds one batch at a
 * time and never joins any. The stream of single batches is built on the list stream and merges
 * each list. The factory functions answer n == 0 themselves, so both sources can count on n being
 * at least 1, which the splitter's modulo needs.
 */
#include "quarn-sql/chunker.h"

#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "platform/columnar/compute/selection.h"

namespace quarn_sql {

namespace {

using quarn_core::QuarnError;
using quarn_core::Result;

uint64_t row_count(const RecordBatchRef& batch) {
  return static_cast<uint64_t>(batch->num_rows());
}

Result<RecordBatchRef> slice_of(const RecordBatchRef& batch, uint64_t offset, uint64_t length) {
  auto sliced = batch->slice(static_cast<int64_t>(offset), static_cast<int64_t>(length));
  if (!sliced) return std::unexpected(quarn_core::arrow_error_to_quarn_error(sliced.error()));
  return *std::move(sliced);
}

// The engine's errors pass as they are; the query engine's become engine errors.
QuarnError engine_error(QuarnError error) {
  return error;
}
// Overload resolution on the input's error type picks the conversion, which lets one template
// serve both kinds of stream.
QuarnError engine_error(query::QueryError error) {
  return quarn_core::sql_error_to_quarn_error(std::move(error));
}

// Between calls, buffered_rows_ − front_offset_ is the number of rows waiting. For sizes 3, 5, 4
// and n = 4, the first call buffers 8 rows and hands out 3 + 1, leaving the second batch in front
// with offset 1; the next call finds its 4 remaining rows without pulling.
template <class Input>
class RechunkListSource final
    : public runtime::StreamSource<std::vector<RecordBatchRef>, QuarnError> {
 public:
  RechunkListSource(Input input, uint64_t n) : input_(std::move(input)), n_(n) {}

  runtime::StreamItem<std::vector<RecordBatchRef>, QuarnError> next() override {
    // Buffer until the next list can be filled or the input has ended.
    while (!input_ended_ && buffered_rows_ - front_offset_ < n_) {
      auto item = input_.next();
      if (!item) {
        // Remembered so that later calls drain the queue without pulling a finished input again.
        input_ended_ = true;
        break;
      }
      // Returns with the queue and offset untouched, so rows buffered before the error open the
      // next list.
      if (!item->has_value()) return std::unexpected(engine_error(std::move(*item).error()));
      buffered_rows_ += row_count(**item);
      queue_.push_back(std::move(**item));
    }

    std::vector<RecordBatchRef> list;
    uint64_t taken = 0;
    while (taken < n_ && !queue_.empty()) {
      RecordBatchRef batch = std::move(queue_.front());
      queue_.pop_front();
      const uint64_t rows = row_count(batch);
      // An empty batch added nothing to buffered_rows_, so it can be dropped without adjusting the
      // count.
      if (rows == 0) continue;
      // Cannot wrap: the offset only advances by less than what the front batch still has.
      const uint64_t available = rows - front_offset_;
      const uint64_t needed = n_ - taken;
      if (needed < available) {
        auto slice = slice_of(batch, front_offset_, needed);
        if (!slice) return std::unexpected(std::move(slice).error());
        list.push_back(*std::move(slice));
        front_offset_ += needed;
        taken += needed;
        // The whole batch goes back, with front_offset_ marking the used part, so buffered_rows_
        // stays as it is.
        queue_.push_front(std::move(batch));
      } else {
        if (front_offset_ == 0) {
          list.push_back(std::move(batch));
        } else {
          auto slice = slice_of(batch, front_offset_, available);
          if (!slice) return std::unexpected(std::move(slice).error());
          list.push_back(*std::move(slice));
        }
        // Subtracting all rows while clearing the offset lowers the waiting count by just
        // `available`: a batch of 5 with offset 1 takes off 4.
        buffered_rows_ -= rows;
        front_offset_ = 0;
        taken += available;
      }
    }
    // An ended input with nothing buffered ends the stream rather than giving an empty list.
    if (list.empty()) return std::nullopt;
    return list;
  }

 private:
  Input input_;
  uint64_t n_;
  std::deque<RecordBatchRef> queue_;
  // Rows of every buffered batch, the front batch's handed-out rows included.
  uint64_t buffered_rows_ = 0;
  // Rows of the front batch already handed out.
  uint64_t front_offset_ = 0;
  bool input_ended_ = false;
};

class SplitSource final : public runtime::StreamSource<RecordBatchRef, QuarnError> {
 public:
  SplitSource(SqlBatchStream input, uint64_t n) : input_(std::move(input)), n_(n) {}

  runtime::StreamItem<RecordBatchRef, QuarnError> next() override {
    for (;;) {
      if (splitter_) {
        // An error from slicing also counts as an item and is returned; only an empty result moves
        // on to the next batch.
        if (auto piece = next_piece()) return piece;
        splitter_.reset();
      }
      auto item = input_.next();
      if (!item) return std::nullopt;
      if (!item->has_value()) {
        return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(*item).error()));
      }
      const uint64_t rows = row_count(**item);
      const uint64_t offset = running_ % n_;
      splitter_ = Splitter{std::move(**item), offset, rows};
      // Advanced past the whole batch at once, since the splitter tracks its own offset. With n =
      // 4 and 3 rows seen, a batch of 5 starts at offset 3 and leaves (3 + 5) % 4 = 0.
      running_ = (offset + rows) % n_;
    }
  }

 private:
  // The part of the current batch not yet handed out.
  struct Splitter {
    RecordBatchRef rest;
    uint64_t offset;  // where `rest` begins within its chunk
    uint64_t remaining;
  };

  runtime::StreamItem<RecordBatchRef, QuarnError> next_piece() {
    Splitter& s = *splitter_;
    // Also skips batches of zero rows, which therefore give no output.
    if (s.remaining == 0) return std::nullopt;
    // Strict, so a piece ending right on a boundary is passed without a cut. With n = 4, offset 3
    // and 5 rows, the head is 1 row; the other 4 then start at offset 0 and go out whole.
    if (n_ < s.remaining + s.offset) {
      const uint64_t head = n_ - s.offset;
      auto piece = slice_of(s.rest, 0, head);
      if (!piece) return std::unexpected(std::move(piece).error());
      auto tail = slice_of(s.rest, head, s.remaining - head);
      if (!tail) return std::unexpected(std::move(tail).error());
      s.rest = *std::move(tail);
      s.remaining -= head;
      s.offset = 0;
      return *std::move(piece);
    }
    s.offset = (s.remaining + s.offset) % n_;
    // `rest` is moved out below, and 0 keeps the next call from touching it.
    s.remaining = 0;
    return std::move(s.rest);
  }

  SqlBatchStream input_;
  uint64_t n_;
  uint64_t running_ = 0;  // rows so far, modulo n
  std::optional<Splitter> splitter_;
};

}  // namespace

BatchListStream rechunk_list_stream(SqlBatchStream input, uint64_t n) {
  if (n == 0) return BatchListStream::from_values({});
  return BatchListStream(std::make_unique<RechunkListSource<SqlBatchStream>>(std::move(input), n));
}

BatchListStream chunk_stream(BatchStream input, uint64_t n) {
  if (n == 0) return BatchListStream::from_values({});
  return BatchListStream(std::make_unique<RechunkListSource<BatchStream>>(std::move(input), n));
}

SqlSchemaStream rechunk_stream(SqlSchemaStream input, uint64_t n) {
  // Copied before the input is consumed: the lambda takes one reference and the returned struct
  // the other.
  SchemaRef schema = input.schema;
  auto batches = SqlBatchStream::from_fn(
      [lists = rechunk_list_stream(std::move(input.batches), n),
       schema]() mutable -> runtime::StreamItem<RecordBatchRef, query::QueryError> {
        auto item = lists.next();
        if (!item) return std::nullopt;
        if (!item->has_value())
          return std::unexpected(quarn_core::quarn_error_to_sql_error(item->error()));
        // A list of one slice is taken as it is, under the schema: copying it would only
        // make every chunk of a sorted run cost its bytes once more.
        if ((*item)->size() == 1) {
          const RecordBatchRef& only = (**item).front();
          auto rewrapped = columnar::RecordBatch::make(schema, only->columns(), only->num_rows());
          // If the batch cannot be put under the schema, control falls through to the
          // concatenation, whose result or error is delivered instead.
          if (rewrapped) return *std::move(rewrapped);
        }
        auto batch = columnar::compute::concat_batches(schema, **item);
        if (!batch) {
          return std::unexpected(quarn_core::quarn_error_to_sql_error(
              quarn_core::arrow_error_to_quarn_error(batch.error())));
        }
        return *std::move(batch);
      });
  return SqlSchemaStream{std::move(schema), std::move(batches)};
}

BatchStream split_at_chunk_boundaries(SqlBatchStream input, uint64_t n) {
  if (n == 0) {
    // The running count is kept modulo n: without a chunk size there is nothing to cut at.
    return BatchStream::from_fn(
        [done = false]() mutable -> runtime::StreamItem<RecordBatchRef, QuarnError> {
          // The function runs on every pull; without the flag the error would repeat forever.
          if (done) return std::nullopt;
          done = true;
          return std::unexpected(quarn_core::invalid_input_error(
              "chunk size for splitting batches must be at least 1"));
        });
  }
  return BatchStream(std::make_unique<SplitSource>(std::move(input), n));
}

}  // namespace quarn_sql
