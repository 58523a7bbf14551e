#pragma once

// Posting lists: for one token, every row that holds it, how often, and (when the index
// keeps them) where in the row's token sequence. A builder grows entry by entry during a
// build, is rebuilt from stored rows, or rewritten through a row-id map; `PostingList` is the
// read-only form a search uses, a view over the buffers of the rows read from storage.
//
// The stored form is one record batch per list in `inverted_list_schema`, written together
// with the list's max score: the largest BM25 contribution the token makes to any row.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "quarn-core/error.h"
#include "quarn-index/scalar/inverted/token_set.h"

namespace quarn_index {

inline constexpr std::string_view kFrequencyColumn = "_frequency";
inline constexpr std::string_view kPositionColumn = "_position";
inline constexpr std::string_view kInvertFile = "invert.quarn";

// The positions column uses 32-bit list offsets: this many positions per list at most.
inline constexpr uint64_t kMaxPostingPositions = 2147483647;

// The positions of every entry of one builder, concatenated: entry i's positions are
// `positions[offsets[i] .. offsets[i + 1])`.
struct PositionBuilder {
  std::vector<int32_t> positions;
  std::vector<size_t> offsets{0};

  size_t entry_count() const { return offsets.size() - 1; }
};

PositionBuilder position_builder_new();
void position_builder_push(PositionBuilder& builder, std::span<const int32_t> positions);
// Entry i's positions; i must be below the entry count.
std::span<const int32_t> position_builder_get(const PositionBuilder& builder, size_t i);

struct PostingListBuilder {
  std::vector<uint64_t> row_ids;  // insertion order, not necessarily sorted
  std::vector<float> frequencies;
  std::optional<PositionBuilder> positions;  // present exactly when positions are kept
};

PostingListBuilder posting_list_builder_new(bool with_position);
// One entry; `positions` is ignored by a builder without positions.
void posting_list_add(PostingListBuilder& builder, uint64_t row_id, float frequency,
                      std::span<const int32_t> positions = {});
// Bytes the builder's data occupies, for the build's memory accounting.
uint64_t posting_list_size(const PostingListBuilder& builder);
// The `_position` lists of a stored batch, as List of Int32: missing or of another type is
// an `Index` error.
Result<std::shared_ptr<const columnar::ListArray>> position_column(
    const columnar::RecordBatch& batch);
// The rows of stored batches of one list, in read order. The builder keeps positions exactly
// when the first batch has `_position`. Batches that break the stored schema (no batch, a
// column of another type, a later batch without `_position`) are an `Index` error.
Result<PostingListBuilder> posting_list_from_batches(
    std::span<const columnar::RecordBatchRef> batches);
// Entries whose row is mapped to a new id take it, entries mapped to nothing are dropped,
// the others stay; the order is kept.
void posting_list_remap(PostingListBuilder& builder,
                        const std::unordered_map<uint64_t, std::optional<uint64_t>>& mapping);
// The list sorted by row id, and its max score under `docs` (a zero without a doc set).
Result<std::pair<columnar::RecordBatchRef, float>> posting_list_to_batch(PostingListBuilder builder,
                                                                         const DocSet* docs);

// `_rowid` (UInt64), `_frequency` (Float32) and, with positions, `_position` (List of Int32).
columnar::SchemaRef inverted_list_schema(bool with_position);

// A stored list: views over the column buffers of the rows read, shared, never copied.
struct PostingList {
  std::shared_ptr<const columnar::UInt64Array> row_id_array;
  std::shared_ptr<const columnar::Float32Array> frequency_array;
  std::optional<float> max_score;
  // Attached only to a phrase search's own copy.
  std::shared_ptr<const columnar::ListArray> positions;

  std::span<const uint64_t> row_ids() const { return row_id_array->values(); }
  std::span<const float> frequencies() const { return frequency_array->values(); }
  size_t size() const { return row_ids().size(); }
};

PostingList posting_list_new(std::shared_ptr<const columnar::UInt64Array> row_ids,
                             std::shared_ptr<const columnar::Float32Array> frequencies,
                             std::optional<float> max_score);

}  // namespace quarn_index
