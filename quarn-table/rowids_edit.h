#pragma once

// New row-id sequences from existing ones: removing deleted positions, joining, cutting
// into pieces of given lengths, windows, and the set of ids. Segments are never changed in
// place where another holder may share them; `mask_row_id_sequence` and
// `row_id_sequence_extend` change the sequence they are given.

#include <cstdint>
#include <span>
#include <vector>

#include "quarn-core/mask.h"
#include "quarn-table/rowids.h"

namespace quarn_table {

// Removes the entries at `positions` (ascending, unique); positions past the end are
// ignored. Each touched segment is rebuilt in the smallest of the hole, bitmap and sorted
// forms by fixed estimates (ties: holes, then bitmap); emptied segments are dropped. Ranges,
// holes and bitmaps are rebuilt from their stored bytes and the positions, never id by id.
void mask_row_id_sequence(RowIdSequence& sequence, std::span<const uint32_t> positions);
// Appends `other`, joining a touching last and first `Range`.
void row_id_sequence_extend(RowIdSequence& sequence, RowIdSequence other);
// One sequence per chunk length; `InvalidInput` when the ids do not add up.
Result<std::vector<RowIdSequence>> rechunk_row_id_sequences(std::vector<RowIdSequence> sequences,
                                                            std::span<const uint64_t> lengths);
// The ids at positions [offset, offset + count) of the segment, which must exist.
U64Segment row_id_segment_slice(const U64Segment& segment, uint64_t offset, uint64_t count);
// The ids at positions [first, first + count) of the sequence; fewer when it ends first.
std::vector<uint64_t> row_id_sequence_slice(const RowIdSequence& sequence, uint64_t first,
                                            uint64_t count);
// The ids as a set. Holes and bitmaps are built as ranges less their holes or clear bits,
// so they cost what a `Range` of the same reach costs plus their stored bytes; a bitmap
// reaches no further than its stored bits.
quarn_core::RowIdTreeMap row_id_tree_map_from_segment(const U64Segment& segment);
quarn_core::RowIdTreeMap row_id_tree_map_from_sequence(const RowIdSequence& sequence);

}  // namespace quarn_table
