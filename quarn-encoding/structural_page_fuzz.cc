// Arbitrary bytes as mini-block and full-zip pages: the readers must return rows or an
// error, never crash. The first bytes choose the page's shape, the rest are its buffers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quarn-encoding/internal/fuzz_input.h"
#include "quarn-encoding/page_assembler.h"
#include "quarn-encoding/primitive_fullzip.h"
#include "quarn-encoding/primitive_fullzip_decoder.h"
#include "quarn-encoding/primitive_miniblock.h"
#include "quarn-encoding/primitive_miniblock_decoder.h"
#include "quarn-encoding/repdef.h"

namespace {

using namespace quarn_encoding;

using Input = internal::FuzzInput;

// Takes one byte for a count of 1 to 4, then one byte per layer. Numbers that name no kind are
// dropped, so the result can be shorter than the count or even empty.
std::vector<LayerKind> layers(Input& in) {
  std::vector<LayerKind> out;
  size_t count = 1 + in.byte() % 4;
  for (size_t i = 0; i < count; ++i) {
    auto kind = layer_kind_from_stored(in.byte() % 8);
    if (kind) out.push_back(*kind);
  }
  return out;
}

// Pops one layer after another in the order of `meaning`, offsets for a list kind and validity for
// any other, and ends at the first refusal. The popped values are discarded.
void unravel(std::optional<std::vector<uint16_t>> rep, std::optional<std::vector<uint16_t>> def,
             const std::vector<LayerKind>& meaning, uint64_t items) {
  auto page = LevelUnraveler::create(std::move(rep), std::move(def), meaning, items);
  if (!page) return;
  std::vector<LevelUnraveler> pages;
  pages.push_back(std::move(*page));
  CompositeLevelUnraveler unraveler(std::move(pages));
  for (LayerKind kind : meaning) {
    if (layer_is_list(kind)) {
      if (!unraveler.pop_list_offsets(32)) return;
    } else if (!unraveler.pop_validity(items)) {
      return;
    }
  }
}

// Calls the mini-block helpers one by one, without a page decoder: each stage works on what the
// one before it returned. A refusal up to the read plan ends the case, while a chunk that cannot
// be split or read is only skipped.
void mini_block(Input& in) {
  std::vector<LayerKind> meaning = layers(in);
  uint16_t max_rep = 0;
  // One repetition level for each list layer, so at most 4.
  for (LayerKind kind : meaning) max_rep += layer_is_list(kind) ? 1 : 0;
  uint64_t num_items = in.byte() | (uint64_t(in.byte()) << 8);
  uint64_t depth = in.byte() % 3;
  auto meta = in.take(in.byte());
  auto index = in.take(in.byte());
  auto data = in.bytes;
  auto chunks = parse_chunk_metadata(meta, num_items, 0);
  if (!chunks) return;
  // Depth 0 passes no index at all; depths 1 and 2 pass whatever bytes were taken, even none.
  auto blocks = build_repetition_index(depth ? std::optional(index) : std::nullopt, depth, *chunks);
  if (!blocks) return;
  uint64_t rows =
      blocks->empty() ? 0 : blocks->back().first_row + blocks->back().starts_including_trailer;
  // The ranges leave a gap: 10 rows give 0 to 5 and 6 to 10, without row 5. With 0 rows the second
  // is {1, 0}, whose start lies past its end, and the plan gets that too.
  std::vector<RowRange64> ranges{{0, rows / 2}, {rows / 2 + 1, rows}};
  auto plan = plan_chunk_reads(*blocks, ranges);
  if (!plan) return;
  ChunkDrainer drainer(*plan);
  while (!drainer.done()) {
    // The added 1 keeps the step above zero when there are fewer than 3 rows; 10 rows give steps
    // of 4.
    auto drained = drainer.drain(1 + rows / 3);
    if (!drained) break;
    for (const ChunkDrainInstructions& piece : *drained) {
      const ChunkMeta& chunk = (*chunks)[piece.chunk_instructions.chunk_idx];
      // The metadata can place a chunk past the data or make it longer than what is left, and
      // `subspan` requires both offset and count to fit. The first is skipped, the second cut: 100
      // bytes at offset 60 of 80 become 20.
      if (chunk.offset_bytes >= data.size()) continue;
      auto bytes = data.subspan(
          chunk.offset_bytes,
          std::min<uint64_t>(chunk.chunk_size_bytes, data.size() - chunk.offset_bytes));
      auto parts = split_chunk(bytes);
      if (!parts) continue;
      auto rep = read_levels(parts->rep);
      auto def = read_levels(parts->def);
      if (!rep || !def) continue;
      ChunkLevels levels;
      // Empty levels stay absent here and in the call of `unravel` below, instead of being passed
      // as a present list of length zero.
      if (!rep->empty()) levels.rep = *rep;
      if (!def->empty()) levels.def = *def;
      levels.max_rep = max_rep;
      levels.num_values = chunk.num_values;
      // The two skips add up: 2 rows in the chunk instructions and 3 in this piece start the range
      // at row 5.
      uint64_t start = piece.chunk_instructions.rows_to_skip + piece.rows_to_skip;
      (void)map_row_range({start, start + piece.rows_to_take}, levels, piece.preamble_action);
      unravel(rep->empty() ? std::nullopt : std::optional(*rep),
              def->empty() ? std::nullopt : std::optional(*def), meaning, chunk.num_values);
    }
  }
}

// Runs the full-zip helpers over the same bytes twice, first as fixed-width and then as
// variable-width values, so neither pass depends on the other's outcome.
void full_zip(Input& in) {
  std::vector<LayerKind> meaning = layers(in);
  auto items = full_zip_items(in.byte() % 20, in.byte() % 20, meaning);
  if (!items) return;
  uint64_t bytes_per_value = in.byte() % 9;
  auto index = in.take(in.byte());
  auto data = in.bytes;
  if (auto width = full_zip_index_width(index.size(), 1 + in.byte() % 8)) {
    (void)unpack_index_entries(index, *width);
  }
  FixedUnzip fixed;
  std::span<const uint8_t> rest = data;
  while (!rest.empty()) {
    // Each call returns how many bytes it used. Stopping at 0 is what ends the loop when nothing
    // is consumed, since `rest` would otherwise never shrink.
    auto used = unzip_fixed(rest, *items, bytes_per_value, 3, fixed);
    if (!used || *used == 0) break;
    rest = rest.subspan(*used);
  }
  // The cut ignores where items end, so one may straddle the two buffers; 7 bytes split into 3 and
  // 4.
  std::vector<std::span<const uint8_t>> buffers{data.first(data.size() / 2),
                                                data.subspan(data.size() / 2)};
  auto variable = unzip_variable(buffers, *items);
  if (variable) {
    // n values have n + 1 offsets, so the item count is one less than their number. This relies on
    // a successful unzip returning at least one offset.
    unravel(variable->rep.empty() ? std::nullopt : std::optional(variable->rep),
            variable->def.empty() ? std::nullopt : std::optional(variable->def), meaning,
            variable->offsets.size() - 1);
  }
}

// An FSST table of the stored size: a header with the magic, then symbols from the input.
std::string fsst_table(Input& in) {
  std::string table(2312, '\0');
  for (int i = 0; i < 3; ++i) table[size_t(i)] = char(in.byte());
  table[3] = char(in.byte() % 2);
  // Constant instead of drawn from the input, as four arbitrary bytes would hardly ever match it.
  const char magic[] = {'T', 'S', 'S', 'F'};
  std::copy(magic, magic + 4, table.begin() + 4);
  // At most 2304 bytes, which with the 8 bytes before them exactly fill the 2312 of the table; a
  // larger modulus would let the copy run past its end. Whatever the input does not cover stays
  // zero.
  auto symbols = in.take(in.u16() % 2305);
  std::copy(symbols.begin(), symbols.end(), table.begin() + 8);
  return table;
}

// Draws an encoding with small parameters. The callers use it for levels, values and dictionaries
// alike, so an encoding can land in a slot it does not suit.
pb::ArrayEncoding description(Input& in) {
  pb::ArrayEncoding out;
  switch (in.byte() % 7) {
    case 0:
      out.mutable_flat()->set_bits_per_value(8u << (in.byte() % 4));
      break;
    case 1:
      out.mutable_variable()->set_bits_per_offset(32);
      break;
    case 2:
      out.mutable_constant()->set_value(std::string(in.byte() % 3, '\0'));
      break;
    case 3: {
      auto* packed = out.mutable_packed_struct_fixed_width_mini_block();
      packed->mutable_flat()->mutable_flat()->set_bits_per_value(8 * (1 + in.byte() % 8));
      // The bound is drawn again at each check. As it lies between 1 and 3, one to three widths
      // are added, and nothing ties their sum to the flat width above.
      for (int i = 0; i < 1 + in.byte() % 3; ++i)
        packed->add_bits_per_values(8 * (1 + in.byte() % 4));
      break;
    }
    case 4:
      out.mutable_fixed_size_list()->set_dimension(in.byte() % 4);
      out.mutable_fixed_size_list()->mutable_items()->mutable_flat()->set_bits_per_value(16);
      break;
    case 5:
      out.mutable_fsst()->mutable_binary()->mutable_variable()->set_bits_per_offset(32);
      out.mutable_fsst()->set_symbol_table(fsst_table(in));
      break;
    default:
      out.mutable_flat()->set_bits_per_value(16);
  }
  return out;
}

// Buffers of the page: spans of the rest of the input, as a file.
std::vector<BufferSpan> buffer_table(Input& in, size_t count, uint64_t file_size) {
  std::vector<BufferSpan> out;
  for (size_t i = 0; i < count; ++i) {
    uint64_t start = in.byte() | (uint64_t(in.byte()) << 8);
    uint64_t size = in.byte() | (uint64_t(in.byte()) << 8);
    // Only the start is limited to the file size; the size stays as read, so a span may still
    // reach past the end.
    out.push_back({std::min(start, file_size), size});
  }
  return out;
}

// Drains and decodes until no rows are left or an error comes up. `step` must be at least 1, or
// `left` would not shrink; both callers pass 1 + rows / 3. Validity and offsets are popped once
// each whatever the layers are, so a pop may meet a layer of the other kind.
void drain_all(StructuralPageDecoder& decoder, uint64_t step, uint64_t items) {
  uint64_t left = decoder.num_rows();
  while (left > 0) {
    // The last step is cut to the rows left, because a drain refuses more than remain: 7 rows in
    // steps of 3 go as 3, 3 and 1.
    uint64_t n = std::min(left, step);
    auto task = decoder.drain(n);
    if (!task) return;
    auto page = std::move(**task).decode();
    if (!page) return;
    std::vector<LevelUnraveler> pages;
    pages.push_back(std::move(page->repdef));
    CompositeLevelUnraveler unraveler(std::move(pages));
    (void)unraveler.pop_validity(items);
    (void)unraveler.pop_list_offsets(32);
    left -= n;
  }
}

// Takes a whole page through the reader, from layout to buffers, parsed state, scheduling and
// drains. The layout and the buffer table are read from the input first, and what remains after
// them serves as the file.
void mini_block_page(Input& in) {
  pb::MiniBlockLayout layout;
  for (LayerKind kind : layers(in)) layout.add_layers(pb::RepdefLayer(layer_kind_to_stored(kind)));
  *layout.mutable_rep_compression() = description(in);
  *layout.mutable_def_compression() = description(in);
  *layout.mutable_value_compression() = description(in);
  if (in.byte() % 3 == 0) *layout.mutable_dictionary() = description(in);
  layout.set_repetition_index_depth(in.byte() % 2);
  layout.set_num_items(in.byte() | (uint64_t(in.byte()) << 8));
  CoreDecompressorStrategy strategy;
  auto page = mini_block_page_decoding(layout, strategy, 1 + in.byte() % 2);
  if (!page) return;
  std::vector<BufferSpan> table = buffer_table(in, 2 + in.byte() % 3, in.bytes.size());
  std::string file(in.bytes.begin(), in.bytes.end());
  // Limits start and size to the file, since the table's sizes were never limited and its entries,
  // four bytes each, came out of the same input that the file is made of.
  auto slice = [&](BufferSpan span) {
    uint64_t start = std::min<uint64_t>(span.first, file.size());
    uint64_t size = std::min<uint64_t>(span.second, file.size() - start);
    return std::span(reinterpret_cast<const uint8_t*>(file.data()) + start, size);
  };
  auto buffers = mini_block_page_buffers(**page, table);
  if (!buffers) return;
  std::optional<std::span<const uint8_t>> index;
  if (buffers->repetition_index) index = slice(*buffers->repetition_index);
  std::optional<objstore::Bytes> dictionary;
  if (buffers->dictionary) {
    auto bytes = slice(*buffers->dictionary);
    dictionary = objstore::Bytes::copy_from(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  auto state = parse_mini_block_state(**page, *buffers, slice(buffers->metadata), index,
                                      std::move(dictionary), strategy);
  if (!state) return;
  auto shared = std::make_shared<const MiniBlockCacheableState>(std::move(*state));
  uint64_t rows = shared->rep_index.empty() ? 0
                                            : shared->rep_index.back().first_row +
                                                  shared->rep_index.back().starts_including_trailer;
  // The ranges below count rows, so the index's total is divided first: 10 at 2 items per row give
  // 5, split into 0 to 2 and 2 to 5 with no gap.
  rows /= (*page)->items_per_row;
  MemoryEncodingsIo io(file);
  auto wait = schedule_mini_block_ranges(*page, shared, {{0, rows / 2}, {rows / 2, rows}}, io, 0);
  if (!wait) return;
  auto decoder = (*wait)();
  if (!decoder) return;
  drain_all(**decoder, 1 + rows / 3, 0);
}

// Takes a whole full-zip page through its scheduler, with either variable-width values, optionally
// wrapped in FSST, or fixed-width ones. The row count is drawn freely and need not agree with the
// buffers.
void full_zip_page(Input& in) {
  pb::FullZipLayout layout;
  // Widths of 0 to 19 bits go past the 16 that a `uint16_t` level can hold.
  layout.set_bits_rep(in.byte() % 20);
  layout.set_bits_def(in.byte() % 20);
  bool variable = in.byte() % 2;
  if (variable) {
    layout.set_bits_per_offset(32);
    layout.mutable_value_compression()->mutable_variable()->set_bits_per_offset(32);
    if (in.byte() % 2) {
      // Built apart because the current value compression becomes its inner encoding; it has to be
      // copied in before the wrapper takes its place.
      pb::ArrayEncoding fsst;
      *fsst.mutable_fsst()->mutable_binary() = layout.value_compression();
      fsst.mutable_fsst()->set_symbol_table(fsst_table(in));
      *layout.mutable_value_compression() = std::move(fsst);
    }
  } else {
    // This width and the encoding's own are drawn separately, so 8 bits here can stand beside a
    // flat encoding of 64.
    layout.set_bits_per_value(8u << (in.byte() % 4));
    *layout.mutable_value_compression() = description(in);
  }
  for (LayerKind kind : layers(in)) layout.add_layers(pb::RepdefLayer(layer_kind_to_stored(kind)));
  uint64_t rows = in.byte();
  std::vector<BufferSpan> table = buffer_table(in, 1 + in.byte() % 2, in.bytes.size());
  auto scheduler = FullZipScheduler::create(layout, table, rows, 0, 1 + in.byte() % 2,
                                            CoreDecompressorStrategy());
  if (!scheduler) return;
  MemoryEncodingsIo io(std::string(in.bytes.begin(), in.bytes.end()));
  auto wait = (*scheduler)->schedule_ranges({{0, rows / 2}, {rows / 2 + 1, rows}}, io);
  if (!wait) return;
  auto decoder = (*wait)();
  if (!decoder) return;
  drain_all(**decoder, 1 + rows / 3, 0);
}

}  // namespace

// The first byte picks between the two helper-level cases and the two whole-page ones. The result
// is 0 whatever the readers returned, since an error is an accepted outcome and only a crash
// counts as a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{std::span(data, size)};
  switch (in.byte() % 4) {
    case 0:
      mini_block(in);
      break;
    case 1:
      full_zip(in);
      break;
    case 2:
      mini_block_page(in);
      break;
    default:
      full_zip_page(in);
  }
  return 0;
}
