/*
 * Splits the items of full-zip pages into levels and values, and works out which bytes hold given
 * rows. `full_zip_items` condenses a page's level widths and layers into the `FullZipItems` that
 * the range, cut and unzip functions take. Fixed-width items without repetition share one stride,
 * so they are cut by division; with repetition an invisible item has no value bytes, so
 * `walk_fixed` goes item by item. Variable-width items are walked too, with markers noted at each
 * row start. Nothing is kept between calls.
 */
#include "quarn-encoding/primitive_fullzip.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace quarn_encoding {

namespace {

quarn_core::QuarnError damaged(std::string message) {
  return quarn_core::invalid_input_error_owned("full-zip page: " + std::move(message));
}

// The byte at the lowest address is the least significant: 0x34 0x12 at width 2 gives 0x1234. The
// caller ensures that `width` bytes are there and that `width` is at most 8, since a shift past 63
// bits is undefined.
uint64_t load_le(const uint8_t* p, uint64_t width) {
  uint64_t value = 0;
  for (uint64_t b = 0; b < width; ++b) value |= uint64_t(p[b]) << (8 * b);
  return value;
}

struct Item {
  ControlWordFlags flags;
  ControlWord word;
};

// Reads the word at `pos`; nothing when the bytes end inside it.
std::optional<Item> read_item(std::span<const uint8_t> bytes, uint64_t pos,
                              const FullZipItems& items) {
  uint32_t word_bytes = control_word_bytes(items.kind);
  // Checked before the read, because `read_control_word` gets a bare pointer and no end.
  if (pos + word_bytes > bytes.size()) return std::nullopt;
  Item item;
  item.word = read_control_word(items.kind, items.bits_def, bytes.data() + pos);
  item.flags = control_word_flags(items.kind, item.word, items.max_rep, items.max_visible_def);
  return item;
}

bool has_rep(ControlWordKind kind) {
  return control_word_has_rep(kind);
}
bool has_def(ControlWordKind kind) {
  return control_word_has_def(kind);
}

}  // namespace

// This test and the next rely on the order of the enumerators: the repetition kinds, then the
// definition kinds, then the kinds with both.
bool control_word_has_rep(ControlWordKind kind) {
  return (kind >= ControlWordKind::Rep8 && kind <= ControlWordKind::Rep32) ||
         kind >= ControlWordKind::Both8;
}

bool control_word_has_def(ControlWordKind kind) {
  return kind >= ControlWordKind::Def8;
}

// Each list layer adds one to `max_rep`. The layers ahead of the first list sum their levels into
// `max_visible_def`: if a single layer owning one level precedes a list, the result is `max_rep` 1
// and `max_visible_def` 1. Without a list the limit stays at 65535, the largest 16-bit level.
Result<FullZipItems> full_zip_items(uint32_t bits_rep, uint32_t bits_def,
                                    std::span<const LayerKind> def_meaning) {
  if (bits_rep >= 256 || bits_def >= 256) {
    return std::unexpected(damaged(fmt::format("level widths {} and {} bits", bits_rep, bits_def)));
  }
  FullZipItems items;
  items.kind = control_word_kind(bits_rep, bits_def);
  items.bits_def = bits_def;
  uint16_t visible = 0;
  bool list_seen = false;
  for (LayerKind kind : def_meaning) {
    if (layer_is_list(kind)) {
      ++items.max_rep;
      list_seen = true;
    } else if (!list_seen) {
      visible += layer_owned_levels(kind);
    }
  }
  if (list_seen) items.max_visible_def = visible;
  return items;
}

// Ranges are half-open. With 32-bit values behind a one-byte word the stride is 5, so rows 10 to
// 20 at one item per row and data position 1000 become bytes 1050 to 1100.
Result<std::vector<RowRange64>> full_zip_fixed_byte_ranges(std::span<const RowRange64> ranges,
                                                           uint64_t items_per_row,
                                                           const FullZipItems& items,
                                                           uint64_t bits_per_value,
                                                           uint64_t data_position) {
  if (bits_per_value == 0) return std::unexpected(damaged("assertion failed: bits_per_value > 0"));
  if (bits_per_value % 8 != 0) {
    return std::unexpected(damaged("not implemented: Bit-packed full-zip"));
  }
  uint64_t stride = bits_per_value / 8 + control_word_bytes(items.kind);
  std::vector<RowRange64> out;
  out.reserve(ranges.size());
  for (const RowRange64& range : ranges) {
    uint64_t s = 0, e = 0;
    if (__builtin_mul_overflow(range.start, items_per_row * stride, &s) ||
        __builtin_mul_overflow(range.end, items_per_row * stride, &e) ||
        __builtin_add_overflow(s, data_position, &s) ||
        __builtin_add_overflow(e, data_position, &e)) {
      return std::unexpected(damaged("rows past the end of the address range"));
    }
    out.push_back({s, e});
  }
  return out;
}

Result<uint64_t> full_zip_index_width(uint64_t buffer_size, uint64_t num_entries) {
  // 1,000 rows have 1,001 entries, so a buffer of 2,002 bytes gives width 2. Zero entries give
  // width 0, which is refused below, and avoid a division by zero.
  uint64_t width = num_entries == 0 ? 0 : buffer_size / num_entries;
  if (width != 1 && width != 2 && width != 4 && width != 8) {
    return std::unexpected(damaged("Invalid size"));
  }
  return width;
}

Result<std::vector<uint64_t>> unpack_index_entries(std::span<const uint8_t> bytes, uint64_t width) {
  if (width == 0 || bytes.size() % width != 0) {
    return std::unexpected(
        damaged(fmt::format("{} index bytes in entries of {}", bytes.size(), width)));
  }
  std::vector<uint64_t> out(bytes.size() / width);
  for (size_t i = 0; i < out.size(); ++i) out[i] = load_le(bytes.data() + i * width, width);
  return out;
}

namespace {

// Walks fixed-width items from the front of `bytes`, stopping before the row start that
// follows `max_rows` rows; `on_item` sees each consumed item's word and value bytes.
template <class OnItem>
Result<FixedCut> walk_fixed(std::span<const uint8_t> bytes, const FullZipItems& items,
                            uint64_t bytes_per_value, uint64_t max_rows, OnItem&& on_item) {
  if (bytes_per_value == 0) return std::unexpected(damaged("assertion failed: bits_per_value > 0"));
  uint32_t word_bytes = control_word_bytes(items.kind);
  bool repeated = has_rep(items.kind);
  FixedCut cut;
  uint64_t pos = 0;
  while (pos < bytes.size()) {
    std::optional<Item> item = read_item(bytes, pos, items);
    if (!item) return std::unexpected(damaged("an item's control word passes its buffer"));
    // The row limit is tested before the item is consumed, so the items that continue the last row
    // are still taken. With `max_rows` 2 and items start, continue, start, start, the cut holds
    // three items and ends before the fourth.
    if (item->flags.starts_row || !repeated) {
      if (cut.rows == max_rows) break;
      ++cut.rows;
    }
    uint64_t value_bytes = item->flags.is_visible ? bytes_per_value : 0;
    if (pos + word_bytes + value_bytes > bytes.size()) {
      return std::unexpected(damaged("an item's value passes its buffer"));
    }
    on_item(item->word, bytes.subspan(pos + word_bytes, value_bytes));
    ++cut.items;
    pos += word_bytes + value_bytes;
  }
  cut.bytes = pos;
  return cut;
}

// Without repetition every item is visible and counts as a row, so all items have one
// stride and the cut is arithmetic; it refuses what the walk refuses, with its texts.
Result<FixedCut> cut_unrepeated(std::span<const uint8_t> bytes, const FullZipItems& items,
                                uint64_t bytes_per_value, uint64_t max_rows) {
  // Without control words a zero width would make the stride 0 and the divisions below undefined.
  if (bytes_per_value == 0) return std::unexpected(damaged("assertion failed: bits_per_value > 0"));
  const uint64_t word_bytes = control_word_bytes(items.kind);
  const uint64_t stride = word_bytes + bytes_per_value;
  const uint64_t whole = bytes.size() / stride;
  const uint64_t rest = bytes.size() % stride;
  // A partial item matters when the cut would reach it. At stride 5, 23 bytes hold 4 items and 3
  // bytes more: `max_rows` 4 cuts 20 bytes, while 5 is refused because the value is incomplete.
  if (whole < max_rows && rest != 0) {
    return std::unexpected(damaged(rest < word_bytes ? "an item's control word passes its buffer"
                                                     : "an item's value passes its buffer"));
  }
  FixedCut cut;
  cut.items = cut.rows = std::min(whole, max_rows);
  cut.bytes = cut.items * stride;
  return cut;
}

// The levels and values of `n` items of one stride behind definition words of `kWordBytes`
// (each word's level is its low 16 bits); value widths of 4 and 8 bytes are copied as
// constants, the rest by length.
template <uint32_t kWordBytes, uint64_t kValueBytes>
void unzip_defined_items(const uint8_t* item, uint64_t n, uint64_t value_bytes, uint16_t* def,
                         uint8_t* value) {
  const uint64_t width = kValueBytes != 0 ? kValueBytes : value_bytes;
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t word = item[0];
    // Behind a one-byte word the next byte already belongs to the value, so it must not enter the
    // level.
    if constexpr (kWordBytes >= 2) word |= uint32_t(item[1]) << 8;
    def[i] = uint16_t(word);
    std::memcpy(value, item + kWordBytes, width);
    item += kWordBytes + width;
    value += width;
  }
}

template <uint32_t kWordBytes>
void unzip_defined_words(const uint8_t* item, uint64_t n, uint64_t value_bytes, uint16_t* def,
                         uint8_t* value) {
  switch (value_bytes) {
    case 4:
      return unzip_defined_items<kWordBytes, 4>(item, n, value_bytes, def, value);
    case 8:
      return unzip_defined_items<kWordBytes, 8>(item, n, value_bytes, def, value);
    default:
      return unzip_defined_items<kWordBytes, 0>(item, n, value_bytes, def, value);
  }
}

// `word_bytes` must not be 0, as the default case would skip four bytes per item; both callers
// rule that out first.
void unzip_defined(uint32_t word_bytes, const uint8_t* item, uint64_t n, uint64_t value_bytes,
                   uint16_t* def, uint8_t* value) {
  switch (word_bytes) {
    case 1:
      return unzip_defined_words<1>(item, n, value_bytes, def, value);
    case 2:
      return unzip_defined_words<2>(item, n, value_bytes, def, value);
    default:
      return unzip_defined_words<4>(item, n, value_bytes, def, value);
  }
}

}  // namespace

Result<FixedCut> cut_fixed_items(std::span<const uint8_t> bytes, const FullZipItems& items,
                                 uint64_t bytes_per_value, uint64_t max_rows) {
  if (!has_rep(items.kind)) return cut_unrepeated(bytes, items, bytes_per_value, max_rows);
  return walk_fixed(bytes, items, bytes_per_value, max_rows,
                    [](ControlWord, std::span<const uint8_t>) {});
}

Result<uint64_t> unzip_defined_into(std::span<const uint8_t> bytes, const FullZipItems& items,
                                    uint64_t bytes_per_value, uint16_t* def, uint8_t* values) {
  if (has_rep(items.kind) || !has_def(items.kind))
    return std::unexpected(damaged("definition words were asked of a page without them"));
  // With no row limit, a trailing partial item is refused, and before anything is written. For 500
  // bytes at stride 5, `def` needs room for 100 levels and `values` for 400 bytes.
  QUARN_ASSIGN_OR_RETURN(FixedCut cut, cut_unrepeated(bytes, items, bytes_per_value,
                                                      std::numeric_limits<uint64_t>::max()));
  unzip_defined(control_word_bytes(items.kind), bytes.data(), cut.items, bytes_per_value, def,
                values);
  return cut.items;
}

Result<uint64_t> unzip_fixed(std::span<const uint8_t> bytes, const FullZipItems& items,
                             uint64_t bytes_per_value, uint64_t max_rows, FixedUnzip& out) {
  bool repeated = has_rep(items.kind);
  bool defined = has_def(items.kind);
  if (!repeated) {
    QUARN_ASSIGN_OR_RETURN(FixedCut cut, cut_unrepeated(bytes, items, bytes_per_value, max_rows));
    const uint32_t word_bytes = control_word_bytes(items.kind);
    // Without control words the bytes are already the bare values, so one copy does.
    if (word_bytes == 0) {
      out.values.insert(out.values.end(), bytes.begin(), bytes.begin() + cut.bytes);
    } else {
      // Old sizes are kept as indices, not pointers, because `resize` may move the storage; the
      // new items go behind those of earlier calls.
      const size_t values_at = out.values.size();
      const size_t def_at = out.def.size();
      out.values.resize(values_at + cut.items * bytes_per_value);
      out.def.resize(def_at + cut.items);
      unzip_defined(word_bytes, bytes.data(), cut.items, bytes_per_value, out.def.data() + def_at,
                    out.values.data() + values_at);
    }
    out.num_items += cut.items;
    out.num_values += cut.items;
    out.num_rows += cut.rows;
    return cut.bytes;
  }
  auto cut = walk_fixed(bytes, items, bytes_per_value, max_rows,
                        [&](ControlWord word, std::span<const uint8_t> value) {
                          if (repeated) out.rep.push_back(word.rep);
                          if (defined) out.def.push_back(word.def);
                          out.values.insert(out.values.end(), value.begin(), value.end());
                          out.num_values += value.empty() ? 0 : 1;
                        });
  // On an error `out` already holds the levels and values of the items before the bad one, while
  // `num_items` and `num_rows` have not been raised.
  if (!cut) return std::unexpected(std::move(cut).error());
  out.num_items += cut->items;
  out.num_rows += cut->rows;
  return cut->bytes;
}

Result<VariableUnzip> unzip_variable(std::span<const std::span<const uint8_t>> buffers,
                                     const FullZipItems& items) {
  VariableUnzip out;
  uint32_t word_bytes = control_word_bytes(items.kind);
  auto mark_row = [&] {
    // Either level vector may be empty when the words lack that level; the longer one gives the
    // number of items so far.
    out.repdef_starts.push_back(std::max(out.rep.size(), out.def.size()));
    out.data_starts.push_back(out.data.size());
    out.offset_starts.push_back(out.offsets.size() * sizeof(uint32_t));
    out.visible_item_counts.push_back(out.offsets.size());
  };
  for (std::span<const uint8_t> bytes : buffers) {
    uint64_t pos = 0;
    while (pos < bytes.size()) {
      std::optional<Item> item = read_item(bytes, pos, items);
      if (!item) return std::unexpected(damaged("an item's control word passes its buffer"));
      pos += word_bytes;
      // Marked before the item's levels and offset are added, so the markers point at the row's
      // first item.
      if (item->flags.starts_row) mark_row();
      if (has_rep(items.kind)) out.rep.push_back(item->word.rep);
      if (has_def(items.kind)) out.def.push_back(item->word.def);
      if (!item->flags.is_visible) continue;
      if (out.data.size() > std::numeric_limits<uint32_t>::max()) {
        return std::unexpected(damaged("more than 4 GiB of values"));
      }
      // A visible null gets an offset but has no length or bytes in the page, so it comes out
      // empty: "ab", null, "cde" give the offsets 0, 2, 2 and the end 5.
      out.offsets.push_back(uint32_t(out.data.size()));
      if (!item->flags.item_is_valid) continue;
      if (pos + 4 > bytes.size())
        return std::unexpected(damaged("a value length passes its buffer"));
      uint64_t length = load_le(bytes.data() + pos, 4);
      pos += 4;
      // `pos` is within the buffer here, so the subtraction cannot wrap, as `pos + length` on a
      // huge length might.
      if (length > bytes.size() - pos) {
        return std::unexpected(
            damaged(fmt::format("a value of {} bytes passes its buffer", length)));
      }
      out.data.insert(out.data.end(), bytes.data() + pos, bytes.data() + pos + length);
      pos += length;
    }
  }
  // The check in the loop ran before the last value was appended, and the end offset must fit 32
  // bits as well.
  if (out.data.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(damaged("more than 4 GiB of values"));
  }
  // Closes the last row, so n row starts give n + 1 markers. It comes before the end offset is
  // added: one row of three visible items ends with an offset start of 12 and a count of 3, not 16
  // and 4.
  mark_row();
  out.offsets.push_back(uint32_t(out.data.size()));
  return out;
}

}  // namespace quarn_encoding
