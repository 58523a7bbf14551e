// Arbitrary bytes as mini-block and full-zip pages: the readers must return rows or an
// error, never crash. The first bytes choose the page's shape, the rest are its buffers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarn-encoding/internal/fuzz_input.h"
#include "quarn-encoding/primitive_fullzip.h"
#include "quarn-encoding/primitive_miniblock.h"
#include "quarn-encoding/repdef.h"

namespace {

using namespace quarn_encoding;

using Input = internal::FuzzInput;

std::vector<LayerKind> layers(Input& in) {
  std::vector<LayerKind> out;
  size_t count = 1 + in.byte() % 4;
  for (size_t i = 0; i < count; ++i) {
    auto kind = layer_kind_from_stored(in.byte() % 8);
    if (kind) out.push_back(*kind);
  }
  return out;
}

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

void mini_block(Input& in) {
  std::vector<LayerKind> meaning = layers(in);
  uint16_t max_rep = 0;
  for (LayerKind kind : meaning) max_rep += layer_is_list(kind) ? 1 : 0;
  uint64_t num_items = in.byte() | (uint64_t(in.byte()) << 8);
  uint64_t depth = in.byte() % 3;
  auto meta = in.take(in.byte());
  auto index = in.take(in.byte());
  auto data = in.bytes;
  auto chunks = parse_chunk_metadata(meta, num_items, 0);
  if (!chunks) return;
  auto blocks = build_repetition_index(depth ? std::optional(index) : std::nullopt, depth, *chunks);
  if (!blocks) return;
  uint64_t rows =
      blocks->empty() ? 0 : blocks->back().first_row + blocks->back().starts_including_trailer;
  std::vector<RowRange64> ranges{{0, rows / 2}, {rows / 2 + 1, rows}};
  auto plan = plan_chunk_reads(*blocks, ranges);
  if (!plan) return;
  ChunkDrainer drainer(*plan);
  while (!drainer.done()) {
    auto drained = drainer.drain(1 + rows / 3);
    if (!drained) break;
    for (const ChunkDrainInstructions& piece : *drained) {
      const ChunkMeta& chunk = (*chunks)[piece.chunk_instructions.chunk_idx];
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
      if (!rep->empty()) levels.rep = *rep;
      if (!def->empty()) levels.def = *def;
      levels.max_rep = max_rep;
      levels.num_values = chunk.num_values;
      uint64_t start = piece.chunk_instructions.rows_to_skip + piece.rows_to_skip;
      (void)map_row_range({start, start + piece.rows_to_take}, levels, piece.preamble_action);
      unravel(rep->empty() ? std::nullopt : std::optional(*rep),
              def->empty() ? std::nullopt : std::optional(*def), meaning, chunk.num_values);
    }
  }
}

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
    auto used = unzip_fixed(rest, *items, bytes_per_value, 3, fixed);
    if (!used || *used == 0) break;
    rest = rest.subspan(*used);
  }
  std::vector<std::span<const uint8_t>> buffers{data.first(data.size() / 2),
                                                data.subspan(data.size() / 2)};
  auto variable = unzip_variable(buffers, *items);
  if (variable) {
    unravel(variable->rep.empty() ? std::nullopt : std::optional(variable->rep),
            variable->def.empty() ? std::nullopt : std::optional(variable->def), meaning,
            variable->offsets.size() - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{std::span(data, size)};
  if (in.byte() % 2 == 0) {
    mini_block(in);
  } else {
    full_zip(in);
  }
  return 0;
}
