#pragma once

// Consecutive batches of a decode stream drained and decoded as one: the path from the
// decoders' drain to an assembled record batch costs about the same for a few rows as for
// many, so small batches whose loaded bytes are light share one drain and one decode, and
// each batch is then a slice of the decoded rows.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/columnar/record_batch.h"
#include "quarn-encoding/decode_stream.h"
#include "quarn-encoding/internal/spawn.h"

namespace quarn_encoding::internal {

// The loaded bytes below which a group of batches is still decoded on the thread that waits
// for its first batch. A group holds at most `kBaseGroupBatches` batches, or more of small
// ones, up to `kMaxGroupBatches`, while they hold no more than `kMaxGroupRows` rows of a
// known fixed width that decode to no more than `kGroupBytes`.
inline constexpr uint64_t kGroupBytes = 256 * 1024;
inline constexpr uint64_t kBaseGroupBatches = 16;
inline constexpr uint64_t kMaxGroupBatches = 64;
inline constexpr uint64_t kMaxGroupRows = 65536;
// The rows of a group of batches whose tasks tell only that they are light; rows of a known
// fixed width take up to `kMaxGroupRows` while their decoded bytes stay within `kGroupBytes`.
inline constexpr uint64_t kLightGroupRows = 8192;
// Batches above this size are not grouped: their own decode outweighs the per-batch path.
inline constexpr uint64_t kMaxGroupedBatchRows = 65536;

// Decodes a group once, at the first wait of any of its batches, on the thread of that
// wait; every batch of the group is a slice of the result, or its error.
class BatchGroup {
 public:
  explicit BatchGroup(Deferred<columnar::RecordBatchRef> decode) : decode_(std::move(decode)) {}

  Result<columnar::RecordBatchRef> rows(int64_t offset, int64_t length) {
    std::lock_guard lock(mu_);
    if (!decoded_) decoded_ = decode_();
    if (!*decoded_) {
      // The first batch to ask gets the error itself (a reader stops at it), with its kind;
      // any later one a clone.
      auto cloned = quarn_core::clone_error(decoded_->error());
      return std::unexpected(std::exchange(decoded_->error(), std::move(cloned)));
    }
    // A reader that lets each batch go before it asks for the next gets the objects of the
    // last one back, moved to the new rows, instead of a new batch and new arrays. `last_`
    // only ever holds a slice of the decoded rows.
    auto slice = (**decoded_)->slice_reusing_own(last_, offset, length);
    if (!slice) return std::unexpected(quarn_core::arrow_error_to_quarn_error(slice.error()));
    last_ = *slice;
    return std::move(*slice);
  }

 private:
  std::mutex mu_;
  Deferred<columnar::RecordBatchRef> decode_;                // guarded by mu_
  std::optional<Result<columnar::RecordBatchRef>> decoded_;  // guarded by mu_
  columnar::RecordBatchRef last_;                            // guarded by mu_
};

std::optional<uint64_t> fixed_row_bits(const columnar::Fields& fields);

// The decoded bits of one value of `type` when it is of a fixed width (its nulls aside),
// else none.
inline std::optional<uint64_t> fixed_value_bits(const columnar::DataType& type) {
  if (auto bits = type.bit_width()) return uint64_t(*bits);
  if (type.id() == columnar::TypeId::Struct) return fixed_row_bits(type.fields());
  if (type.id() != columnar::TypeId::FixedSizeList) return std::nullopt;
  auto item = fixed_value_bits(type.value_field()->type());
  if (!item) return std::nullopt;
  return *item * uint64_t(type.list_size());
}

// The decoded bits of a row of `fields` when all of them are of a fixed width, else none.
inline std::optional<uint64_t> fixed_row_bits(const columnar::Fields& fields) {
  uint64_t bits = 0;
  for (const auto& field : fields) {
    auto value = fixed_value_bits(field->type());
    if (!value) return std::nullopt;
    bits += *value;
  }
  return bits;
}

// How many batches the next group of a stream takes, learned from the loaded bytes a row of
// the last drain read: as many as keep the group's bytes light, one while nothing is known.
// `row_bits` are the decoded bits of a row when every column is of a fixed width: only then
// may a group pass the base count of batches, as far as its decoded bytes stay light too
// (loaded bytes tell nothing of those when the values are compressed).
class GroupSizer {
 public:
  explicit GroupSizer(uint64_t batch_rows, std::optional<uint64_t> row_bits = std::nullopt)
      : batch_rows_(batch_rows),
        row_bits_(row_bits),
        max_batches_(max_batches(batch_rows, row_bits)) {}

  uint64_t batches() const { return batches_; }

  void learn(uint64_t input_bytes, uint64_t rows) {
    if (rows == 0 || batch_rows_ > kMaxGroupedBatchRows) return;
    const uint64_t batch_bytes = std::max<uint64_t>(1, input_bytes * batch_rows_ / rows);
    batches_ = std::clamp<uint64_t>(kGroupBytes / batch_bytes, 1, max_batches_);
  }

  // For tasks that tell only whether they are light (slices of loaded pages and checks of
  // a bounded size) and not their bytes: after a light one the next group takes batches up
  // to `kLightGroupRows` rows, so that a group of checked rows stays about as light. Rows
  // of a known fixed width take more, up to `kMaxGroupRows`, while the group's decoded
  // bytes stay within `kGroupBytes`: narrow columns then pay the group's drain and decode
  // once per many batches.
  void learn_light(bool light) {
    if (!light) {
      batches_ = 1;
      return;
    }
    uint64_t rows = kLightGroupRows;
    if (row_bits_) {
      const uint64_t fitting = kGroupBytes * 8 / std::max<uint64_t>(*row_bits_, 1);
      rows = std::clamp<uint64_t>(fitting, kLightGroupRows, kMaxGroupRows);
    }
    batches_ = std::clamp<uint64_t>(rows / batch_rows_, 1, max_batches_);
  }

  // The rows of the next drain: the batch that must come next (`first` rows), and then
  // whole batches of the group that are already scheduled (`available` rows from the
  // next undrained row), or all that is left when those reach the end (`remaining`).
  uint64_t group_rows(uint64_t first, uint64_t available, uint64_t remaining) const {
    const uint64_t reach = std::min({batches_ * batch_rows_, available, remaining});
    if (reach <= first) return first;
    if (reach == remaining) return remaining;
    return first + (reach - first) / batch_rows_ * batch_rows_;
  }

 private:
  static uint64_t max_batches(uint64_t batch_rows, std::optional<uint64_t> row_bits) {
    if (!row_bits || batch_rows == 0) return kBaseGroupBatches;
    const uint64_t fitting = kGroupBytes * 8 / std::max<uint64_t>(*row_bits, 1) / batch_rows;
    return std::clamp<uint64_t>(std::min(fitting, kMaxGroupRows / batch_rows), kBaseGroupBatches,
                                kMaxGroupBatches);
  }

  uint64_t batch_rows_;
  std::optional<uint64_t> row_bits_;
  uint64_t max_batches_;
  uint64_t batches_ = 1;
};

// The batches of a stream's last group not yet handed out, each made when it is asked for:
// no task per batch waits in a queue, and the group is let go with its last batch.
class GroupBatches {
 public:
  // The next batch of the group, if any is left.
  std::optional<BatchTask> pop() {
    if (!group_) return std::nullopt;
    const uint32_t offset = next_;
    const uint32_t n = std::min(batch_rows_, rows_ - offset);
    next_ += n;
    auto group = next_ == rows_ ? std::move(group_) : group_;
    return BatchTask{[group = std::move(group), offset, n]() -> Result<columnar::RecordBatchRef> {
                       return group->rows(int64_t(offset), int64_t(n));
                     },
                     n};
  }

  // The batches of `group`, of `rows` rows, from its first.
  void start(std::shared_ptr<BatchGroup> group, uint32_t rows, uint32_t batch_rows) {
    group_ = std::move(group);
    rows_ = rows;
    batch_rows_ = batch_rows;
    next_ = 0;
  }

 private:
  std::shared_ptr<BatchGroup> group_;  // empty once every batch is handed out
  uint32_t rows_ = 0;
  uint32_t batch_rows_ = 0;
  uint32_t next_ = 0;
};

// What a failure to decode the pages of the file at `path` becomes: the pages are stored
// bytes, and what fails to decode from them is a damaged file (CorruptFile "Error decoding
// batch: {}" with the failure's own text).
quarn_core::QuarnError decode_failure(const std::string& path, const quarn_core::QuarnError& error);

// What a failure to prepare a batch (scheduling, loading or draining its pages) becomes:
// the decoders' complaints about the bytes they were given (InvalidInput, Internal) are a
// damaged file, as in `decode_failure`; I/O and every other kind go out as they are.
quarn_core::QuarnError preparation_failure(const std::string& path, quarn_core::QuarnError error);

// The batch of decoded `columns`, each checked (buffers, offsets, children) before it
// leaves the decoder: a damaged page can decode to arrays that later kernels would index
// out of bounds. A column that fails, or columns that do not make the batch (lengths,
// nulls in a non-nullable field), are a decode failure.
Result<columnar::RecordBatchRef> checked_batch(const std::string& path,
                                               const columnar::SchemaRef& schema,
                                               std::vector<columnar::ArrayRef> columns,
                                               int64_t rows);

// The batches of a drained task of `rows` rows, made by `decode`: on the thread that waits
// for them when the task is light (a hand-off to the pool would cost more than the decode),
// else on the pool, claimable by that thread. A task of one batch is the batch; a group's
// first batch is returned and the others are left in `queued`.
template <class F>
BatchTask batches_of_task(F decode, bool light, uint64_t rows, uint64_t batch_rows,
                          GroupBatches& queued) {
  Deferred<columnar::RecordBatchRef> whole =
      light ? Deferred<columnar::RecordBatchRef>(
                  [decode = std::move(decode)]() mutable { return run_guarded(decode); })
            : spawn_claimable(std::move(decode));
  if (rows <= batch_rows) return BatchTask{std::move(whole), uint32_t(rows)};
  // A group holds at most kMaxGroupBatches batches of at most kMaxGroupedBatchRows rows, so
  // positions in it fit 32 bits, and the slice's task (the group and two of them) fits the
  // task's own storage instead of a heap block per batch.
  static_assert(kMaxGroupBatches * kMaxGroupedBatchRows <= std::numeric_limits<uint32_t>::max());
  queued.start(std::make_shared<BatchGroup>(std::move(whole)), uint32_t(rows),
               uint32_t(batch_rows));
  return *queued.pop();
}

}  // namespace quarn_encoding::internal
