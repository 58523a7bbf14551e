/*
 * Gathers the leaf arrays of one column together with the level builders of the layers above them,
 * and turns each page's worth into one encoded page. The accumulator decides when a page is full;
 * the arrays and builders then move into a task that calls `encode_structural_page`. That function
 * first merges the builders into the page's levels, then takes out values no row can show, and
 * writes either a page of levels alone or a value page: mini-block with dictionary, plain
 * mini-block or full-zip, tried in that order. The mini-block writer may decline by returning an
 * empty optional, and the caller then moves on to the next form. Since the writers consume their
 * block, each new try needs a rebuilt or cloned one. Validity is recorded in the levels before it
 * is stripped from the values, so the levels are its sole record in a value page.
 */
#include "quarn-encoding/encodings/logical/structural_primitive_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/log.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-encoding/data_from_arrow.h"
#include "quarn-encoding/internal/structural_common.h"
#include "quarn-encoding/primitive_miniblock.h"
#include "quarn-encoding/statistics.h"

namespace quarn_encoding {
namespace {

using columnar::ArrayData;
using columnar::TypeId;
using quarn_core::QuarnError;

constexpr std::string_view kTarget = "quarn_encoding::encodings::logical::primitive";

// A page is dictionary encoded when its estimated distinct count is at most this ...
constexpr uint64_t kDictionaryCardinalityLimit = 100;
// ... and it holds at least this many values per distinct value.
constexpr uint64_t kDictionaryRepetitionFactor = 10;
// Indices are one byte: a page with more distinct values than this never gets a dictionary,
// whatever the estimate said.
constexpr uint64_t kMaxDictionaryEntries = 256;
// Without a layout request, values shorter than this go to mini-block pages.
constexpr uint64_t kMiniBlockLengthLimit = 256;
// A level buffer of one chunk must stay below this (its length is a u16 field).
constexpr uint64_t kMaxLevelBytes = 65534;

// Keeps the bitmap's sense: true is a valid position, false a null.
LevelBitmap to_levels(const columnar::Bitmap& bitmap) {
  LevelBitmap out(static_cast<size_t>(bitmap.length()));
  for (int64_t i = 0; i < bitmap.length(); ++i) out[size_t(i)] = bitmap.get(i);
  return out;
}

// Nested fixed-size lists push one layer each, outermost first, down to the values.
void record_leaf_layers(const ArrayData& array, LevelBuilder& builder) {
  // Walks a copy of the array data, so the caller's array is untouched. Each turn records one list
  // layer and then steps into the items, which makes the values' own validity the last layer
  // pushed.
  ArrayData current = array;
  while (current.type.id() == TypeId::FixedSizeList) {
    const auto dimension = uint64_t(current.type.list_size());
    auto bitmap = current.null_bitmap();
    std::optional<LevelBitmap> validity;
    if (bitmap) validity = to_levels(*bitmap);
    builder.push_fixed_list(std::move(validity), dimension, uint64_t(current.length));
    // The items are not sliced along with their list, so the list's window is scaled by the
    // dimension: offset 2 and length 3 with dimension 4 select items 8 up to 20.
    ArrayData child = current.children[0].slice(current.offset * int64_t(dimension),
                                                current.length * int64_t(dimension));
    current = std::move(child);
  }
  // The null type has no validity buffer, so without this case its values would be recorded as all
  // valid below.
  if (current.type.id() == TypeId::Null) {
    builder.push_validity(LevelBitmap(size_t(current.length), false));
    return;
  }
  if (auto bitmap = current.null_bitmap()) {
    builder.push_validity(to_levels(*bitmap));
  } else {
    builder.push_all_valid(uint64_t(current.length));
  }
}

// Multiplies the dimensions on the way down: a list of 2 lists of 3 values gives 6, a type that is
// no fixed-size list gives 1. `encode_structural_page` needs it to turn positions in leaf values
// into rows of the array.
uint64_t items_per_row(const columnar::DataType& type) {
  uint64_t out = 1;
  for (const columnar::DataType* t = &type; t->id() == TypeId::FixedSizeList;
       t = &t->value_field()->type())
    out *= uint64_t(t->list_size());
  return out;
}

// Counts the outermost validity alone. Null items inside a fixed-size list are not counted, and an
// array without a bitmap counts as having no nulls; `no_valid_value` covers what this leaves out.
uint64_t null_count(const columnar::ArrayRef& array) {
  auto bitmap = array->data().null_bitmap();
  return bitmap ? uint64_t(bitmap->null_count()) : 0;
}

// Whether some level of the array (itself, or the items of one of its fixed-size lists) is
// null throughout: then no value is visible, and the page holds levels only.
bool no_valid_value(const columnar::ArrayRef& array) {
  ArrayData current = array->data();
  while (true) {
    // An empty array counts as having no valid value, so it does not keep the page from being
    // levels only when the other arrays hold none either.
    if (current.length == 0 || current.type.id() == TypeId::Null) return true;
    auto bitmap = current.null_bitmap();
    if (bitmap && bitmap->null_count() == current.length) return true;
    if (current.type.id() != TypeId::FixedSizeList) return false;
    const auto dimension = int64_t(current.type.list_size());
    // Narrowed to the items this array's rows cover, so that items outside a slice do not affect
    // the null count of the next level.
    ArrayData child =
        current.children[0].slice(current.offset * dimension, current.length * dimension);
    current = std::move(child);
  }
}

// Keeps the order of `kinds`, since a layer's place in the list is what ties it to its levels. The
// untyped `layout` lets the all-null, mini-block and full-zip layouts share this.
void add_layers(std::span<const LayerKind> kinds, auto* layout) {
  for (LayerKind kind : kinds) layout->add_layers(pb::RepdefLayer(layer_kind_to_stored(kind)));
}

// Two bytes per level, low byte first: level 258 becomes 2, 1. Absent levels give an empty buffer
// rather than none.
QuarnBuffer level_bytes(const std::optional<std::vector<uint16_t>>& levels) {
  std::vector<uint8_t> out;
  if (levels) {
    out.resize(levels->size() * 2);
    for (size_t i = 0; i < levels->size(); ++i) {
      out[2 * i] = uint8_t((*levels)[i]);
      out[2 * i + 1] = uint8_t((*levels)[i] >> 8);
    }
  }
  return QuarnBuffer::owned(std::move(out));
}

PageOutput page_output(std::vector<QuarnBuffer> buffers, pb::PageLayout layout, uint64_t first_row,
                       uint64_t num_rows, uint32_t column_index) {
  PageOutput out;
  out.buffers = std::move(buffers);
  out.description = std::move(layout);
  out.first_row = first_row;
  out.num_rows = num_rows;
  out.column_index = column_index;
  return out;
}

// Needs no buffers: with a single item layer and each value null, the row count says everything.
PageOutput simple_all_null_page(uint64_t first_row, uint64_t num_rows, uint32_t column_index) {
  pb::PageLayout layout;
  layout.mutable_all_null_layout()->add_layers(
      pb::RepdefLayer(layer_kind_to_stored(LayerKind::NullableItem)));
  return page_output({}, std::move(layout), first_row, num_rows, column_index);
}

PageOutput complex_all_null_page(const PageLevels& levels, uint64_t first_row, uint64_t num_rows,
                                 uint32_t column_index) {
  std::vector<QuarnBuffer> buffers;
  // Both buffers are written even when one kind of level is absent, so repetition is at position 0
  // and definition at position 1 in each such page.
  buffers.push_back(level_bytes(levels.rep_levels));
  buffers.push_back(level_bytes(levels.def_levels));
  pb::PageLayout layout;
  add_layers(levels.def_meaning, layout.mutable_all_null_layout());
  return page_output(std::move(buffers), std::move(layout), first_row, num_rows, column_index);
}

// The arrays without the values under null rows above a list (`dropped` in leaf values,
// ascending), as one array.
Result<std::vector<columnar::ArrayRef>> without_dropped(std::vector<columnar::ArrayRef> arrays,
                                                        const std::vector<ValueRange>& dropped,
                                                        uint64_t values_per_row) {
  // The dropped ranges are numbered across the whole page, not per array, so the arrays are joined
  // before cutting.
  auto joined = columnar::compute::concat(arrays);
  if (!joined) return std::unexpected(quarn_core::arrow_error_to_quarn_error(joined.error()));
  std::vector<columnar::ArrayRef> kept;
  uint64_t next = 0;
  const auto rows = uint64_t((*joined)->length());
  for (const ValueRange& range : dropped) {
    // Leaf positions become rows, the start rounded down and the end rounded up. With 4 values per
    // row the range 8 to 16 covers rows 2 up to 4.
    const uint64_t start = range.start / values_per_row;
    const uint64_t end = (range.end + values_per_row - 1) / values_per_row;
    if (start > next) kept.push_back((*joined)->slice(int64_t(next), int64_t(start - next)));
    // The maximum keeps `next` from moving back when a range ends inside one already passed, which
    // would bring dropped rows back.
    next = std::max(next, end);
  }
  if (next < rows) kept.push_back((*joined)->slice(int64_t(next), int64_t(rows - next)));
  // When everything is dropped, an empty slice still carries the column's type. It gives the
  // second concat an input and the caller a front array to measure.
  if (kept.empty()) kept.push_back((*joined)->slice(0, 0));
  auto out = columnar::compute::concat(kept);
  if (!out) return std::unexpected(quarn_core::arrow_error_to_quarn_error(out.error()));
  return std::vector<columnar::ArrayRef>{std::move(*out)};
}

// ---- dictionary ----

struct Dictionary {
  // One byte per value of the page, naming an entry of `dictionary` by position.
  DataBlock indices;
  DataBlock dictionary;
};

// Gives each distinct key the next free position: a, b, a, c yields indices 0, 1, 0, 2 and the
// entries a, b, c. `value_of` reads the key at a position and `make_dictionary` turns the ordered
// keys into a block. Returns nothing as soon as one key too many turns up.
template <class Key>
std::optional<Dictionary> build_dictionary(uint64_t n, auto value_of, auto make_dictionary) {
  std::unordered_map<Key, uint8_t> seen;
  std::vector<Key> order;
  std::vector<uint8_t> indices(n);
  for (uint64_t i = 0; i < n; ++i) {
    Key key = value_of(i);
    // With 256 entries present the cast wraps to 0, but an insertion at that point returns just
    // below, before the wrapped index is used.
    auto [it, inserted] = seen.try_emplace(key, uint8_t(order.size()));
    if (inserted) {
      if (order.size() == kMaxDictionaryEntries) return std::nullopt;
      order.push_back(std::move(key));
    }
    indices[i] = it->second;
  }
  FixedWidthDataBlock block;
  block.data = QuarnBuffer::owned(std::move(indices));
  block.bits_per_value = 8;
  block.num_values = n;
  block.block_info = new_block_info();
  compute_stat(block);
  return Dictionary{DataBlock(std::move(block)), make_dictionary(order)};
}

// Entries in order of first appearance; none when the block has no dictionary form or
// more distinct values than one-byte indices can name.
std::optional<Dictionary> dictionary_encode(const DataBlock& data) {
  if (const auto* fixed = data.get_if<FixedWidthDataBlock>()) {
    // Of the fixed-width values, only 16-byte ones are handled here; other widths go on to the
    // plain layouts.
    if (fixed->bits_per_value != 128) return std::nullopt;
    const uint8_t* bytes = fixed->data.data();
    // The key is the value's 16 raw bytes, so two values are the same entry only when they match
    // byte for byte. A string serves as a hashable holder and may contain zero bytes.
    return build_dictionary<std::string>(
        fixed->num_values,
        [&](uint64_t i) { return std::string(reinterpret_cast<const char*>(bytes + 16 * i), 16); },
        [](const std::vector<std::string>& order) {
          std::vector<uint8_t> out;
          for (const auto& v : order) out.insert(out.end(), v.begin(), v.end());
          FixedWidthDataBlock dict;
          dict.data = QuarnBuffer::owned(std::move(out));
          dict.bits_per_value = 128;
          dict.num_values = order.size();
          dict.block_info = new_block_info();
          compute_stat(dict);
          return DataBlock(std::move(dict));
        });
  }
  const auto* var = data.get_if<VariableWidthBlock>();
  // Blocks with 64-bit offsets get no dictionary, as the entries below are written with 32-bit
  // offsets.
  if (var == nullptr || var->bits_per_offset != 32) return std::nullopt;
  const uint8_t* offsets = var->offsets.data();
  const uint8_t* bytes = var->data.data();
  return build_dictionary<std::string>(
      var->num_values,
      [&](uint64_t i) {
        // A value lies between two neighbouring offsets: with offsets 0, 3, 5, value 1 is bytes 3
        // up to 5. Equal offsets give an empty string, which is a valid key.
        const uint32_t s = internal::load_u32(offsets + 4 * i);
        const uint32_t e = internal::load_u32(offsets + 4 * (i + 1));
        return std::string(reinterpret_cast<const char*>(bytes + s), e - s);
      },
      [](const std::vector<std::string>& order) {
        std::vector<uint8_t> out_offsets;
        std::vector<uint8_t> out_bytes;
        // There is one offset more than there are entries, beginning with 0: the entries "ab" and
        // "c" give 0, 2, 3.
        internal::store_u32(out_offsets, 0);
        for (const auto& v : order) {
          out_bytes.insert(out_bytes.end(), v.begin(), v.end());
          internal::store_u32(out_offsets, uint32_t(out_bytes.size()));
        }
        VariableWidthBlock dict;
        dict.data = QuarnBuffer::owned(std::move(out_bytes));
        dict.offsets = QuarnBuffer::owned(std::move(out_offsets));
        dict.bits_per_offset = 32;
        dict.num_values = order.size();
        dict.block_info = new_block_info();
        compute_stat(dict);
        return DataBlock(std::move(dict));
      });
}

// Decides from the cardinality statistic, without looking at the values. A block still wrapped in
// validity is of neither kind, so a page that kept its nulls is not dictionary encoded.
bool wants_dictionary(const DataBlock& data, uint64_t n) {
  if (data.kind() != DataBlockKind::FixedWidth && data.kind() != DataBlockKind::VariableWidth)
    return false;
  StatValue cardinality = get_stat(data, Stat::Cardinality);
  if (!cardinality || cardinality->length() != 1) return false;
  const uint64_t c = cardinality->value(0);
  // With 50 distinct values the page needs at least 500 values; with 101 it is refused at any
  // size. The estimate may be too low, which is why `build_dictionary` counts again.
  return c <= kDictionaryCardinalityLimit && n >= kDictionaryRepetitionFactor * c;
}

// ---- mini-block ----

pb::ArrayEncoding constant_zero_levels() {
  // Describes levels that are absent from the page as one constant 16-bit level of zero.
  pb::ArrayEncoding out;
  out.mutable_constant()->set_value(std::string(2, '\0'));
  return out;
}

// The values of a page block as its pages store them: validity lives in the levels.
DataBlock stripped_values(DataBlock data) {
  // An all-null block holds no values from which validity could be split off.
  if (data.kind() == DataBlockKind::AllNull) return data;
  DataBlock out = std::move(data).strip_validity();
  if (auto* list = out.get_if<FixedSizeListBlock>()) {
    // Nullable items below the lists: their validity is in the levels as well.
    for (FixedSizeListBlock* level = list; level;) {
      // A reference, so the stripped child replaces the old one inside its list. The walk ends at
      // the first child that is not a fixed-size list.
      DataBlock& child = *level->child;
      if (child.kind() == DataBlockKind::Nullable) child = std::move(child).strip_validity();
      level = child.get_if<FixedSizeListBlock>();
    }
  }
  return out;
}

// Per chunk, the [start, end) of its levels.
std::vector<std::pair<uint64_t, uint64_t>> level_slices(const PageLevels& levels,
                                                        const std::vector<ChunkEntry>& chunks,
                                                        uint64_t num_items) {
  // Chunks are cut by values, but levels may outnumber values, as an empty or null list has a
  // level and no value. This walks the levels until each chunk has its values. With definition
  // levels 0, 2, 0, 0, a highest visible level of 1 and a first chunk of 2 values, that chunk
  // takes levels 0 up to 3 and the last chunk takes the remaining one.
  const std::vector<uint16_t>* def = levels.def_levels ? &*levels.def_levels : nullptr;
  const std::vector<uint16_t>* rep = levels.rep_levels ? &*levels.rep_levels : nullptr;
  const uint64_t total = def ? def->size() : rep ? rep->size() : num_items;
  // Without definition levels, or without a highest visible level, levels and values advance one
  // for one.
  const bool by_visible = def != nullptr && levels.max_visible_level.has_value();
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t pos = 0;
  uint64_t items_left = num_items;
  for (size_t c = 0; c < chunks.size(); ++c) {
    const uint64_t start = pos;
    // The last chunk takes whatever is left, without reading its `log_values`: its count need not
    // be a power of two, and trailing levels that have no value must still land in some chunk.
    if (c + 1 == chunks.size()) {
      out.emplace_back(start, total);
      break;
    }
    const uint64_t k = uint64_t(1) << chunks[c].log_values;
    items_left -= k;
    if (by_visible) {
      uint64_t seen = 0;
      while (pos < total && seen < k) {
        // Only a level at or below the highest visible one stands for a stored value; the others
        // are passed over and stay in the chunk.
        if ((*def)[pos] <= *levels.max_visible_level) ++seen;
        ++pos;
      }
    } else {
      pos = std::min(total, pos + k);
    }
    out.emplace_back(start, pos);
  }
  return out;
}

struct MiniBlockTooLarge {};

void append_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int b = 0; b < 8; ++b) out.push_back(uint8_t(v >> (8 * b)));
}

// A value longer than this fits no chunk (a chunk also holds its header, the value's two
// offsets and its levels).
constexpr uint64_t kLongestChunkValue = kMiniBlockMaxChunkBytes - 64;

// A missing statistic counts as no long value; the size check on each finished chunk in
// `mini_block_page` still applies then.
bool has_value_too_long_for_a_chunk(const DataBlock& values) {
  if (values.kind() != DataBlockKind::VariableWidth) return false;
  StatValue max_length = get_stat(values, Stat::MaxLength);
  return max_length && max_length->length() == 1 && max_length->value(0) > kLongestChunkValue;
}

// The page, or nothing when a chunk passes the layout's limits. `small_chunks`: plain
// chunks of at most 2^n values instead of the strategy's compressor.
Result<std::optional<PageOutput>> mini_block_page(
    const PageLevels& levels, DataBlock data, std::optional<Dictionary> dictionary,
    const quarn_core::Field& field, const CompressionStrategy& compression, uint64_t first_row,
    uint64_t num_rows, uint32_t column_index, std::optional<uint8_t> small_chunks = {}) {
  if (levels.def_meaning.empty())
    return std::unexpected(QuarnError::internal("assertion failed: !def_meaning.is_empty()"));
  // The number of list layers is the highest repetition level the page can have; the repetition
  // index is built with it.
  uint16_t max_rep = 0;
  for (LayerKind kind : levels.def_meaning) max_rep += layer_is_list(kind) ? 1 : 0;
  // A dictionary page stores the indices in place of the values, and the entries stay in
  // `dictionary` until the chunks are done. `data` was handed over by value, so it is gone for the
  // caller either way.
  DataBlock values = dictionary ? std::move(dictionary->indices) : stripped_values(std::move(data));
  // Declines before compressing, since a value that fits no chunk would make the work useless.
  if (has_value_too_long_for_a_chunk(values)) return std::optional<PageOutput>();
  std::pair<MiniBlockOutput, pb::ArrayEncoding> compressed;
  if (small_chunks) {
    QUARN_ASSIGN_OR_RETURN(compressed, compress_in_small_chunks(std::move(values), *small_chunks));
  } else {
    QUARN_ASSIGN_OR_RETURN(auto encoder, compression.create_mini_block_encoder(field, values));
    QUARN_ASSIGN_OR_RETURN(compressed, encoder->compress(std::move(values)));
  }
  auto& [chunks, value_description] = compressed;
  const uint64_t n_items = chunks.num_values;

  pb::MiniBlockLayout layout;
  // Only the description is kept from the chosen encoder; the levels themselves are written chunk
  // by chunk through `encode_mini_block_chunk`. The block shown to the strategy has the levels'
  // width and count but zeros as content, so the choice rests on shape and not on level values.
  auto describe_levels = [&](const std::optional<std::vector<uint16_t>>& list,
                             pb::ArrayEncoding* out) -> Result<void> {
    if (!list) {
      *out = constant_zero_levels();
      return {};
    }
    FixedWidthDataBlock block;
    block.data = QuarnBuffer::owned(std::vector<uint8_t>(list->size() * 2));
    block.bits_per_value = 16;
    block.num_values = list->size();
    block.block_info = new_block_info();
    compute_stat(block);
    QUARN_ASSIGN_OR_RETURN(auto choice,
                           compression.create_block_encoder(field, DataBlock(std::move(block))));
    *out = std::move(choice.description);
    return {};
  };
  QUARN_TRY(describe_levels(levels.rep_levels, layout.mutable_rep_compression()));
  QUARN_TRY(describe_levels(levels.def_levels, layout.mutable_def_compression()));

  // One slice per chunk, in the same order, so index `c` below serves both lists.
  const auto slices = level_slices(levels, chunks.chunks, n_items);
  std::vector<uint8_t> meta;
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint16_t>> chunk_reps;
  uint64_t value_pos = 0;
  for (size_t c = 0; c < chunks.chunks.size(); ++c) {
    auto [start, end] = slices[c];
    // Stay empty when the page lacks that kind of level.
    std::span<const uint16_t> rep, def;
    if (levels.rep_levels) rep = std::span(*levels.rep_levels).subspan(start, end - start);
    if (levels.def_levels) def = std::span(*levels.def_levels).subspan(start, end - start);
    // 65534 bytes are 32767 levels. A chunk of few values can still pass this when many empty or
    // null lists lie between them, and the page then has to take another form.
    if (rep.size() * 2 > kMaxLevelBytes || def.size() * 2 > kMaxLevelBytes)
      return std::optional<PageOutput>();
    const uint64_t size = chunks.chunks[c].size_bytes;
    // The chunks' sizes must add up to no more than the value data; checked before the subspan,
    // which would otherwise reach past the end.
    if (value_pos + size > chunks.data.size())
      return std::unexpected(QuarnError::internal("value data ran out before the chunks did"));
    auto chunk = encode_mini_block_chunk(rep, def, chunks.data.bytes().subspan(value_pos, size));
    value_pos += size;
    // A chunk that could not be written, or that came out too large once levels were added to its
    // values, gives up the whole page, not just the chunk.
    if (!chunk || chunk->empty() || chunk->size() > kMiniBlockMaxChunkBytes)
      return std::optional<PageOutput>();
    // One 16-bit word per chunk, low byte first, joining the chunk's size with the logarithm of
    // its value count. The words follow chunk order.
    const uint16_t word = chunk_metadata_word(chunk->size(), chunks.chunks[c].log_values);
    meta.push_back(uint8_t(word));
    meta.push_back(uint8_t(word >> 8));
    bytes.insert(bytes.end(), chunk->begin(), chunk->end());
    // Kept apart by chunk because the repetition index is built per chunk after the loop.
    if (levels.rep_levels) chunk_reps.emplace_back(rep.begin(), rep.end());
  }

  // The order is fixed: metadata words, chunks, then the dictionary, then the repetition index.
  // The last two are optional, and the layout tells which are there, through its dictionary
  // description and its index depth.
  std::vector<QuarnBuffer> buffers;
  buffers.push_back(QuarnBuffer::owned(std::move(meta)));
  buffers.push_back(QuarnBuffer::owned(std::move(bytes)));
  if (dictionary) {
    // The entries are compressed as one block rather than in chunks.
    QUARN_ASSIGN_OR_RETURN(auto choice,
                           compression.create_block_encoder(field, dictionary->dictionary));
    QUARN_ASSIGN_OR_RETURN(QuarnBuffer dict,
                           choice.encoder->compress(std::move(dictionary->dictionary)));
    buffers.push_back(std::move(dict));
    *layout.mutable_dictionary() = std::move(choice.description);
  }
  if (levels.rep_levels) {
    std::vector<uint8_t> index;
    for (uint64_t w : write_repetition_index(chunk_reps, max_rep)) append_u64(index, w);
    buffers.push_back(QuarnBuffer::owned(std::move(index)));
    layout.set_repetition_index_depth(1);
  }
  *layout.mutable_value_compression() = std::move(value_description);
  add_layers(levels.def_meaning, &layout);
  // Counts stored values, not levels; for a page with empty or null lists it is smaller than the
  // number of levels.
  layout.set_num_items(n_items);
  pb::PageLayout page;
  *page.mutable_mini_block_layout() = std::move(layout);
  return std::optional<PageOutput>(
      page_output(std::move(buffers), std::move(page), first_row, num_rows, column_index));
}

// ---- full-zip ----

// The values below every fixed-size list: full-zip items are the innermost values.
DataBlock innermost_values(DataBlock data) {
  while (auto* list = data.get_if<FixedSizeListBlock>()) {
    // Moved to a local first: the list inside `data` owns the child, so assigning to `data`
    // directly would destroy the child's owner while the child is being read.
    DataBlock child = std::move(*list->child);
    data = std::move(child);
  }
  return data;
}

// The narrowest of 1, 2, 4 or 8 bytes that can hold `bound`: 255 takes 1, 256 takes 2 and 65536
// takes 4.
uint64_t index_entry_bytes(uint64_t bound) {
  if (bound < 256) return 1;
  if (bound <= 65535) return 2;
  if (bound <= 4294967295ull) return 4;
  return 8;
}

// Writes the low `width` bytes, lowest first: 300 in 2 bytes is 44, 1. It serves the index entries
// and also the length in front of each variable-width value.
void append_entry(std::vector<uint8_t>& out, uint64_t value, uint64_t width) {
  for (uint64_t b = 0; b < width; ++b) out.push_back(uint8_t(value >> (8 * b)));
}

Result<PageOutput> full_zip_page(const PageLevels& levels, DataBlock data,
                                 const quarn_core::Field& field,
                                 const CompressionStrategy& compression, uint64_t first_row,
                                 uint64_t num_rows, uint32_t column_index) {
  DataBlock values = innermost_values(stripped_values(std::move(data)));
  if (values.kind() == DataBlockKind::Nullable) values = std::move(values).strip_validity();
  // Read now, because compressing consumes the block.
  const uint64_t num_values = values.num_values();
  QUARN_ASSIGN_OR_RETURN(auto encoder, compression.create_per_value_encoder(field, values));
  QUARN_ASSIGN_OR_RETURN(auto compressed, encoder->compress(std::move(values)));
  auto& [output, value_description] = compressed;

  // Emits one control word per item, holding its levels, and reports what the item is; an empty
  // result ends the page. The values follow their words in the same buffer, so words and values
  // have to be written in step.
  ControlWordWriter words(levels, num_values);
  // With repetition, items include empty and null lists, which have no value. The rows [a, b], [],
  // [c] make 4 items and 3 values.
  const uint64_t num_items = levels.rep_levels ? levels.rep_levels->size() : num_values;
  const uint64_t word_bytes = words.word_bytes();
  pb::FullZipLayout layout;
  std::vector<uint8_t> zipped;
  std::vector<uint8_t> index;
  uint64_t entry_bytes = 0;
  std::vector<uint64_t> row_starts;

  if (auto* fixed = std::get_if<FixedWidthDataBlock>(&output.value)) {
    if (fixed->bits_per_value == 0 || fixed->bits_per_value % 8 != 0)
      return std::unexpected(
          internal::not_supported("Non-byte aligned full-zip compression not yet supported"));
    const uint64_t width = fixed->bits_per_value / 8;
    zipped.reserve(word_bytes * num_items + width * num_values);
    // Without repetition each item has the same size, so a row's place can be computed (1 word
    // byte and 16 value bytes put item i at 17 * i) and no index is written. With lists the index
    // needs entries wide enough for the page's full size, which is known before zipping.
    if (levels.rep_levels)
      entry_bytes = index_entry_bytes(word_bytes * num_items + width * num_values);
    const uint8_t* src = fixed->data.data();
    uint64_t next = 0;
    while (true) {
      // Taken before the control word is written, so a row's start points at its first word and
      // not at its value.
      const uint64_t before = zipped.size();
      auto flags = words.write_next(zipped);
      if (!flags) break;
      if (flags->starts_row && entry_bytes) row_starts.push_back(before);
      // No check for validity here: a null value still copies its bytes, which keeps the items at
      // one size. Items that are not visible consist of the control word alone.
      if (flags->is_visible) {
        if ((next + 1) * width > fixed->data.size())
          return std::unexpected(QuarnError::internal("value data ran out before the items did"));
        zipped.insert(zipped.end(), src + next * width, src + (next + 1) * width);
        ++next;
      }
    }
    layout.set_bits_per_value(uint32_t(fixed->bits_per_value));
  } else {
    auto& var = std::get<VariableWidthBlock>(output.value);
    if (var.bits_per_offset % 8 != 0)
      return std::unexpected(QuarnError::internal("Only byte-aligned offsets supported"));
    if (var.bits_per_offset != 32 && var.bits_per_offset != 64)
      return std::unexpected(QuarnError::internal("Unsupported offset size"));
    const uint64_t offset_bytes = var.bits_per_offset / 8;
    // The most the page can take: a word for each item, all value bytes and a length for each
    // value. Null values write no length, so the real size may be smaller.
    const uint64_t bound = word_bytes * num_items + var.data.size() + offset_bytes * num_values;
    zipped.reserve(bound);
    // Sizes differ from row to row here, so the index is written with or without lists.
    entry_bytes = index_entry_bytes(bound);
    // Reads an offset of 4 or 8 bytes. Starting from zero leaves the upper half clear for 4-byte
    // offsets on a little-endian machine.
    auto offset = [&](uint64_t i) -> uint64_t {
      uint64_t v = 0;
      std::memcpy(&v, var.offsets.data() + offset_bytes * i, offset_bytes);
      return v;
    };
    const uint8_t* src = var.data.data();
    uint64_t next = 0;
    while (true) {
      const uint64_t before = zipped.size();
      auto flags = words.write_next(zipped);
      if (!flags) break;
      if (flags->starts_row) row_starts.push_back(before);
      if (!flags->is_visible) continue;
      if (next >= var.num_values)
        return std::unexpected(QuarnError::internal("value data ran out before the items did"));
      const uint64_t s = offset(next), e = offset(next + 1);
      // Advances before the validity check, because a null value also has its pair of offsets;
      // skipping it there would shift the values that follow.
      ++next;
      if (!flags->item_is_valid) continue;
      // Stores the length and not the offset: offsets 3 and 8 write 5, followed by the five bytes.
      // A null value writes neither.
      append_entry(zipped, e - s, offset_bytes);
      zipped.insert(zipped.end(), src + s, src + e);
    }
    layout.set_bits_per_offset(uint32_t(var.bits_per_offset));
  }
  // One entry per row and a final one with the total size, so the bytes of row i lie between
  // entries i and i + 1, the last row included.
  if (entry_bytes) {
    index.reserve((row_starts.size() + 1) * entry_bytes);
    for (uint64_t start : row_starts) append_entry(index, start, entry_bytes);
    append_entry(index, zipped.size(), entry_bytes);
  }
  layout.set_bits_rep(words.bits_rep());
  layout.set_bits_def(words.bits_def());
  layout.set_num_items(uint32_t(num_items));
  layout.set_num_visible_items(uint32_t(num_values));
  *layout.mutable_value_compression() = std::move(value_description);
  add_layers(levels.def_meaning, &layout);
  std::vector<QuarnBuffer> buffers;
  buffers.push_back(QuarnBuffer::owned(std::move(zipped)));
  if (entry_bytes) buffers.push_back(QuarnBuffer::owned(std::move(index)));
  pb::PageLayout page;
  *page.mutable_full_zip_layout() = std::move(layout);
  return page_output(std::move(buffers), std::move(page), first_row, num_rows, column_index);
}

enum class Layout { MiniBlock, FullZip };

// An explicit request in the metadata wins over the length rule, and an unknown one is an error
// rather than a silent default. Without a request, a longest value of 255 goes to mini-block and
// 256 to full-zip, as does a block without the statistic. The caller may still override the result
// for values that have no full-zip form.
Result<Layout> choose_layout(const DataBlock& data, const quarn_core::Field& field,
                             const std::map<std::string, std::string>& root_metadata) {
  auto it = root_metadata.find(kStructuralEncodingKey);
  if (it == root_metadata.end()) {
    StatValue max_length = get_stat(data, Stat::MaxLength);
    if (max_length && max_length->length() == 1 && max_length->value(0) < kMiniBlockLengthLimit)
      return Layout::MiniBlock;
    return Layout::FullZip;
  }
  if (it->second == "miniblock") return Layout::MiniBlock;
  if (it->second == "fullzip") return Layout::FullZip;
  return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
      "Cannot determine structural encoding for field {}.  This typically indicates an invalid "
      "value of the field metadata key {}",
      field.name, kStructuralEncodingKey)));
}

// Looks through one validity wrapper and returns a reference into `data`, so the result must not
// outlive it.
const DataBlock& without_validity(const DataBlock& data) {
  if (const auto* nullable = data.get_if<NullableDataBlock>()) return *nullable->data;
  return data;
}

// Values that only mini-block pages hold: full-zip items are whole bytes of one value, which
// neither Booleans nor the rows of a packed struct are.
bool mini_block_only(const DataBlock& data) {
  const DataBlock& block = without_validity(data);
  if (block.kind() == DataBlockKind::Struct) return true;
  const auto* fixed = block.get_if<FixedWidthDataBlock>();
  return fixed != nullptr && fixed->bits_per_value == 1;
}

// A packed row stores no validity of its fields. A field that is null in a valid row cannot
// be written; one that is null only under null rows (whose fields no read looks at) loses
// nothing, and its validity is dropped.
Result<void> check_packed_fields(const std::vector<columnar::ArrayRef>& arrays) {
  for (const auto& array : arrays) {
    // The arrays of a page belong to one column and share its type, so the first that is no struct
    // settles the matter for the rest.
    if (array->type().id() != TypeId::Struct) return {};
    const auto& structs = static_cast<const columnar::StructArray&>(*array);
    const std::optional<columnar::Bitmap> rows = array->logical_nulls();
    for (int f = 0; f < structs.num_fields(); ++f) {
      const std::optional<columnar::Bitmap> nulls = structs.field(f)->logical_nulls();
      if (!nulls) continue;
      for (int64_t i = 0; i < nulls->length(); ++i) {
        // A null field matters only where its row is valid. With rows valid, null and a field that
        // is valid, null, the page passes; a null in the first position would be refused.
        if (nulls->is_null(i) && (!rows || !rows->is_null(i)))
          return std::unexpected(internal::not_supported(
              "packed struct encoding currently only supports fixed-width fields."));
      }
    }
  }
  return {};
}

// The packed struct's fields without the validity `check_packed_fields` let through; a
// field of another kind than fixed width is refused.
Result<void> strip_packed_fields(DataBlock& data) {
  // Works in place and looks through the struct's own validity, which it leaves in the block for
  // `stripped_values`. It drops the fields' validity without looking at it, so
  // `check_packed_fields` must have passed first. Blocks that are no struct go through unchanged.
  DataBlock* block = &data;
  if (auto* nullable = block->get_if<NullableDataBlock>()) block = nullable->data.get();
  auto* packed = block->get_if<StructDataBlock>();
  if (packed == nullptr) return {};
  for (DataBlock& child : packed->children) {
    if (child.kind() == DataBlockKind::Nullable) child = std::move(child).strip_validity();
    if (child.kind() != DataBlockKind::FixedWidth)
      return std::unexpected(internal::not_supported(
          "packed struct encoding currently only supports fixed-width fields."));
  }
  return {};
}

// Holds arrays in the accumulator and their level builders beside it until a page is due, then
// hands both to a task. The encoding itself happens in the task, so errors about values come from
// there and not from `accept_array`.
class StructuralPrimitiveEncoder final : public ColumnEncoder {
 public:
  StructuralPrimitiveEncoder(
      const EncoderSettings& options, std::shared_ptr<const CompressionStrategy> compression,
      uint32_t column_index, quarn_core::Field field,
      std::shared_ptr<const std::map<std::string, std::string>> root_metadata)
      : accumulator_(options.accumulation_bytes, options.keep_input_arrays, column_index),
        column_index_(column_index),
        field_(std::make_shared<const quarn_core::Field>(std::move(field))),
        root_metadata_(std::move(root_metadata)),
        compression_(std::move(compression)) {}

  Result<std::vector<PageEncodeTask>> accept_array(const columnar::ArrayRef& array,
                                                   ExternalBuffers&, LevelBuilder repdef,
                                                   uint64_t row_number,
                                                   uint64_t num_rows) override {
    // The builder arrives with the layers above the leaf; the leaf's own layers have to be added
    // last, as they are the innermost.
    record_leaf_layers(array->data(), repdef);
    // Stored before the array is added, since `add` may complete a page and `one_task` then takes
    // all the builders gathered so far.
    builders_.push_back(std::move(repdef));
    QUARN_ASSIGN_OR_RETURN(auto page, accumulator_.add(array, row_number, num_rows));
    if (!page) return std::vector<PageEncodeTask>{};
    return one_task(std::move(*page));
  }

  Result<std::vector<PageEncodeTask>> flush(ExternalBuffers&) override {
    // Gives out what is still held as a last, possibly smaller page; no task results when nothing
    // is held.
    auto page = accumulator_.flush();
    if (!page) return std::vector<PageEncodeTask>{};
    return one_task(std::move(*page));
  }

  Result<std::vector<ColumnOutput>> finish(ExternalBuffers&) override {
    // Writes only the column's description. Arrays still held are not encoded here, so `flush` has
    // to come first.
    std::vector<ColumnOutput> out(1);
    out[0].encoding.mutable_values();
    return out;
  }

  uint32_t num_columns() const override { return 1; }

 private:
  std::vector<PageEncodeTask> one_task(PageAccumulator::Page page) {
    std::vector<PageEncodeTask> out;
    // Exchanging the builders for an empty list starts the next page fresh. The task owns its
    // arrays and builders and shares the field, metadata and strategy, so it does not refer back
    // to the encoder.
    out.push_back(
        start_page_encode([arrays = std::move(page.arrays), builders = std::exchange(builders_, {}),
                           first_row = page.row_number, num_rows = page.num_rows,
                           column = column_index_, field = field_, metadata = root_metadata_,
                           compression = compression_]() mutable -> Result<PageOutput> {
          return encode_structural_page(std::move(arrays), std::move(builders), first_row, num_rows,
                                        column, *field, *metadata, *compression);
        }));
    return out;
  }

  PageAccumulator accumulator_;
  // One builder for each array accepted since the last page, in the same order.
  std::vector<LevelBuilder> builders_;
  uint32_t column_index_;
  std::shared_ptr<const quarn_core::Field> field_;
  std::shared_ptr<const std::map<std::string, std::string>> root_metadata_;
  std::shared_ptr<const CompressionStrategy> compression_;
};

}  // namespace

Result<PageOutput> encode_structural_page(std::vector<columnar::ArrayRef> arrays,
                                          std::vector<LevelBuilder> builders, uint64_t first_row,
                                          uint64_t num_rows, uint32_t column_index,
                                          const quarn_core::Field& field,
                                          const std::map<std::string, std::string>& root_metadata,
                                          const CompressionStrategy& compression) {
  // Both counts are in rows of the leaf arrays, where a fixed-size list counts as one, and not in
  // rows of the page or in innermost values.
  uint64_t n = 0, nulls = 0;
  for (const auto& array : arrays) {
    n += uint64_t(array->length());
    nulls += null_count(array);
  }
  if (n > 0 && nulls == n) {
    bool simple = true;
    // The short form can tell only that items are null. One item layer per builder means there is
    // no struct or list above whose state would be lost.
    for (const auto& builder : builders)
      simple &= builder.layers().size() == 1 &&
                std::holds_alternative<ItemLayer>(builder.layers().front());
    if (simple) {
      base::log_debug(kTarget, "Encoding column {} with {} items using simple-null layout",
                      column_index, n);
      return simple_all_null_page(first_row, num_rows, column_index);
    }
  }
  QUARN_ASSIGN_OR_RETURN(PageLevels levels, build_page_levels(builders));
  // No values does not mean no rows: a page of empty lists has n of 0, and its levels still have
  // to be stored.
  if (n == 0 || nulls == n) return complex_all_null_page(levels, first_row, num_rows, column_index);
  // Values lying under a null list have no level, so they must leave the arrays before values and
  // levels are matched up.
  if (!levels.dropped_values.empty()) {
    const uint64_t per_row = arrays.empty() ? 1 : items_per_row(arrays.front()->type());
    QUARN_ASSIGN_OR_RETURN(arrays,
                           without_dropped(std::move(arrays), levels.dropped_values, per_row));
    // Counted again, as the dropped values may have been the only valid ones: a null list hiding 5
    // and 6, followed by a list with one null, goes from 3 values with 1 null to 1 value with 1
    // null.
    n = uint64_t(arrays.front()->length());
    nulls = null_count(arrays.front());
    if (n == 0 || nulls == n)
      return complex_all_null_page(levels, first_row, num_rows, column_index);
  }
  // Fixed-size lists whose items are all null have no values to store either (their value
  // block would hold no data to strip the validity from).
  if (std::all_of(arrays.begin(), arrays.end(), no_valid_value))
    return complex_all_null_page(levels, first_row, num_rows, column_index);

  // Has to run while the arrays still carry the fields' validity; `strip_packed_fields` removes it
  // from the block further down.
  QUARN_TRY(check_packed_fields(arrays));
  QUARN_ASSIGN_OR_RETURN(DataBlock data, block_from_arrays(arrays, n));
  // A validity buffer without a null carries nothing the levels do not already say.
  if (nulls == 0 && data.kind() == DataBlockKind::Nullable) data = std::move(data).strip_validity();
  QUARN_TRY(strip_packed_fields(data));
  if (wants_dictionary(data, n)) {
    // When the estimate was wrong and no dictionary comes back, `data` has not been consumed and
    // goes on to the plain layouts.
    if (auto dictionary = dictionary_encode(data)) {
      QUARN_ASSIGN_OR_RETURN(auto page,
                             mini_block_page(levels, std::move(data), std::move(dictionary), field,
                                             compression, first_row, num_rows, column_index));
      if (page) return std::move(*page);
      // The declined attempt has consumed `data`, so the block is built again from the arrays and
      // brought to the same state as before.
      QUARN_ASSIGN_OR_RETURN(data, block_from_arrays(arrays, n));
      if (nulls == 0 && data.kind() == DataBlockKind::Nullable)
        data = std::move(data).strip_validity();
    }
  }
  QUARN_ASSIGN_OR_RETURN(Layout layout, choose_layout(data, field, root_metadata));
  const bool only_mini_block = mini_block_only(data);
  // Overrides even an explicit request for full-zip, since these values cannot be written that
  // way.
  if (only_mini_block) layout = Layout::MiniBlock;
  if (layout == Layout::MiniBlock) {
    // A fresh block for each try: the mini-block writer consumes its block. Values that
    // have no full-zip form try smaller chunks, whose level slices are shorter, before the
    // page is refused.
    std::vector<std::optional<uint8_t>> tries = {std::nullopt};
    // The exponents stand for chunks of at most 256, 32, 4 and 1 values. The strategy's own
    // compressor goes first, and smaller chunks follow only when the larger ones do not fit.
    if (only_mini_block) tries.insert(tries.end(), {8, 5, 2, 0});
    for (const std::optional<uint8_t>& small_chunks : tries) {
      QUARN_ASSIGN_OR_RETURN(
          auto page, mini_block_page(levels, data.shallow_clone(), std::nullopt, field, compression,
                                     first_row, num_rows, column_index, small_chunks));
      if (page) {
        base::log_debug(kTarget, "Encoding column {} with {} items using mini-block layout",
                        column_index, n);
        return std::move(*page);
      }
    }
    // Even chunks of one value did not fit, and there is no other layout to turn to.
    if (only_mini_block)
      return std::unexpected(internal::not_supported("assertion failed: chunk_bytes <= 16 * 1024"));
  }
  base::log_debug(kTarget, "Encoding column {} with {} items using full-zip layout", column_index,
                  n);
  // Also reached when mini-block was chosen or requested but a value or chunk was too large.
  // `data` is still intact, as the tries above worked on clones.
  return full_zip_page(levels, std::move(data), field, compression, first_row, num_rows,
                       column_index);
}

Result<std::unique_ptr<ColumnEncoder>> make_structural_primitive_encoder(
    const EncoderSettings& options, std::shared_ptr<const CompressionStrategy> compression,
    uint32_t column_index, quarn_core::Field field,
    std::shared_ptr<const std::map<std::string, std::string>> root_metadata) {
  // The page tasks dereference the metadata without a check, so a missing map becomes an empty
  // one, which means no layout request.
  if (!root_metadata) root_metadata = std::make_shared<const std::map<std::string, std::string>>();
  return std::make_unique<StructuralPrimitiveEncoder>(options, std::move(compression), column_index,
                                                      std::move(field), std::move(root_metadata));
}

}  // namespace quarn_encoding
