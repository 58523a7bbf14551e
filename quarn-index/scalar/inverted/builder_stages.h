#pragma once
// What the stages of a full-text build share: the shard workers, the reading back of their
// spills and the write step.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarn-index/scalar/inverted/builder.h"

namespace quarn_index {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;

// Gives the pages the build has freed back to the system, with the I/O pools' idle buffers.
void give_back_freed_memory();

// The columns of a stored posting batch, as the write step walks them.
struct StoredRows {
  std::span<const uint64_t> row_ids;
  std::span<const float> frequencies;
  // With positions: row i's positions are `positions[offsets[i] .. offsets[i + 1])`.
  std::span<const int32_t> positions;
  std::span<const int32_t> offsets;

  size_t size() const { return row_ids.size(); }
  std::span<const int32_t> positions_of(size_t i) const {
    if (offsets.empty()) return {};
    const auto begin = static_cast<size_t>(offsets[i]);
    return positions.subspan(begin, static_cast<size_t>(offsets[i + 1]) - begin);
  }
  uint64_t position_count() const {
    return offsets.empty() ? 0 : static_cast<uint64_t>(offsets.back() - offsets.front());
  }
};

// `with_position`: the batch must have the positions column, else it is not looked at. The
// batch must outlive the spans.
Result<StoredRows> stored_rows(const columnar::RecordBatch& batch, bool with_position,
                               std::string_view token);

// Appends one token's list, gathered from `parts`, to `out` sorted by row id, and gives its
// max score against `docs`: the largest term weight of its rows times idf × 2.2.
// `new_parts`: how many of `parts`, from the first, hold this build's rows; the others hold
// the rows of the index being updated.
Result<float> append_list(std::span<const StoredRows> parts, size_t new_parts, bool with_position,
                          const DocSet& docs, SpillRows& out);

// The token's rows in the index being updated, when it has any.
Result<std::optional<columnar::RecordBatchRef>> existing_rows(const FtsPartition& partition,
                                                              std::string_view token);

}  // namespace quarn_index
