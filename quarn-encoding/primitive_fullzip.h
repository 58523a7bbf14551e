#pragma once

// The byte layout of full-zip pages: every item is a control word (the item's levels,
// `ControlWordKind` of repdef.h) followed by its bytes, so a row is one contiguous byte
// range.
//
// Buffer 0 (stored): the items back to back. Fixed-width item: word, then the value's bytes
// when the item is visible (a null value still takes them). Variable-width item: word, then
// when visible and valid a u32 LE length and that many bytes.
// Buffer 1 (stored, optional): the repetition index, n + 1 little-endian entries of 1, 2, 4
// or 8 bytes (the width is the buffer size / (n + 1)); entry i is the offset in buffer 0 of
// the item that starts row i, entry n the data length.
//
// Loaded bytes are input: every walk checks its bounds and returns `InvalidInput` on a
// damaged page. Plain functions and values, thread-compatible.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarn-core/error.h"
#include "quarn-encoding/primitive_miniblock.h"
#include "quarn-encoding/repdef.h"

namespace quarn_encoding {

// What a reader knows of a page's items, from its layout message.
struct FullZipItems {
  ControlWordKind kind = ControlWordKind::Nil;
  uint32_t bits_def = 0;
  uint16_t max_rep = 0;
  uint16_t max_visible_def = 65535;
};

// Whether the words of a kind carry a repetition / a definition level.
bool control_word_has_rep(ControlWordKind kind);
bool control_word_has_def(ControlWordKind kind);

// Refuses level widths of 256 bits or more.
Result<FullZipItems> full_zip_items(uint32_t bits_rep, uint32_t bits_def,
                                    std::span<const LayerKind> def_meaning);

// Without a repetition index: byte ranges of `ranges` (rows × items per row) at a fixed
// stride of word bytes + value bytes. `bits_per_value` must be a positive multiple of 8.
Result<std::vector<RowRange64>> full_zip_fixed_byte_ranges(std::span<const RowRange64> ranges,
                                                           uint64_t items_per_row,
                                                           const FullZipItems& items,
                                                           uint64_t bits_per_value,
                                                           uint64_t data_position);

// The entry width of a repetition index of `buffer_size` bytes with `num_entries` entries
// ("Invalid size" unless 1, 2, 4 or 8).
Result<uint64_t> full_zip_index_width(uint64_t buffer_size, uint64_t num_entries);
// Entries of `width` bytes; a trailing partial entry is refused.
Result<std::vector<uint64_t>> unpack_index_entries(std::span<const uint8_t> bytes, uint64_t width);

// How far a run of fixed-width items reaches.
struct FixedCut {
  uint64_t bytes = 0;
  uint64_t rows = 0;
  uint64_t items = 0;
};
// The items at the front of `bytes` up to the row start that follows `max_rows` rows (all
// of `bytes` when none), without copying them.
Result<FixedCut> cut_fixed_items(std::span<const uint8_t> bytes, const FullZipItems& items,
                                 uint64_t bytes_per_value, uint64_t max_rows);

// The levels and values of fixed-width items.
struct FixedUnzip {
  std::vector<uint16_t> rep;    // empty when the words carry no repetition
  std::vector<uint16_t> def;    // empty when the words carry no definition
  std::vector<uint8_t> values;  // visible items' bytes, back to back
  uint64_t num_items = 0;
  uint64_t num_values = 0;
  uint64_t num_rows = 0;
};

// Cuts fixed-width items off the front of `bytes`, stopping before the row start that
// follows `max_rows` rows (all of `bytes` when none), and appends them to `out`. Returns the
// bytes consumed.
Result<uint64_t> unzip_fixed(std::span<const uint8_t> bytes, const FullZipItems& items,
                             uint64_t bytes_per_value, uint64_t max_rows, FixedUnzip& out);

// Items without repetition behind definition words: every item of `bytes`, which must hold
// whole items, split into its level (to `def`) and its value bytes (to `values`), which have
// room for them. Returns the items.
Result<uint64_t> unzip_defined_into(std::span<const uint8_t> bytes, const FullZipItems& items,
                                    uint64_t bytes_per_value, uint16_t* def, uint8_t* values);

// The unzipped form of variable-width items with their row markers.
struct VariableUnzip {
  std::vector<uint16_t> rep;
  std::vector<uint16_t> def;
  std::vector<uint8_t> data;
  std::vector<uint32_t> offsets;  // one per visible item plus the end
  std::vector<uint64_t> repdef_starts;
  std::vector<uint64_t> data_starts;
  std::vector<uint64_t> offset_starts;
  std::vector<uint64_t> visible_item_counts;
};

// Walks every loaded buffer; refuses lengths past a buffer and data past 4 GiB.
Result<VariableUnzip> unzip_variable(std::span<const std::span<const uint8_t>> buffers,
                                     const FullZipItems& items);

}  // namespace quarn_encoding
