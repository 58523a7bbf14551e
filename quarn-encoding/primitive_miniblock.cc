/*
 * Turns the stored bytes of a mini-block page into read plans, and builds the same bytes for
 * writing. Chunk metadata gives each chunk's size and value count; those chunks and the repetition
 * index become blocks that say which rows start where. The planner turns row ranges into per-chunk
 * instructions, and the drainer hands these out in batches, keeping its place between calls. A
 * loaded chunk is then split into levels and values, and a row range inside it is mapped to item
 * and level ranges. Rows that cross chunks tie the steps together: a trailer taken from one chunk
 * obliges the next chunk's preamble to be taken too.
 */
#include "quarn-encoding/primitive_miniblock.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace quarn_encoding {

namespace {

quarn_core::QuarnError damaged(std::string message) {
  return quarn_core::invalid_input_error_owned("mini-block page: " + std::move(message));
}

// Assembles the word byte by byte, so the pointer may have any alignment and the result does not
// depend on the host's byte order.
uint16_t load_u16(const uint8_t* p) {
  return uint16_t(p[0] | (uint16_t(p[1]) << 8));
}

uint64_t load_u64(const uint8_t* p) {
  uint64_t value = 0;
  for (int b = 0; b < 8; ++b) value |= uint64_t(p[b]) << (8 * b);
  return value;
}

// `to` must not be zero. With `to` 8, 14 gives 16 and 16 stays 16.
uint64_t round_up(uint64_t value, uint64_t to) {
  return (value + to - 1) / to * to;
}

}  // namespace

// Size 16 with `log_values` 3 gives (16 / 8 - 1) << 4 | 3 = 19; parsing 19 gives back (1 + 1) * 8
// = 16 bytes and 1 << 3 = 8 values.
uint16_t chunk_metadata_word(uint64_t size_bytes, uint8_t log_values) {
  return uint16_t(((size_bytes / 8 - 1) << 4) | (log_values & 0xF));
}

// Chunks lie back to back from `data_position`, so each offset is the sum of the sizes before it.
// An empty list is accepted only for a page of zero items.
Result<std::vector<ChunkMeta>> parse_chunk_metadata(std::span<const uint8_t> meta_bytes,
                                                    uint64_t num_items, uint64_t data_position) {
  if (meta_bytes.size() % 2 != 0) {
    return std::unexpected(damaged("assertion failed: meta_bytes.len() % 2 == 0"));
  }
  size_t count = meta_bytes.size() / 2;
  if (count == 0 && num_items != 0) {
    return std::unexpected(damaged(fmt::format("no chunks hold the page's {} items", num_items)));
  }
  std::vector<ChunkMeta> chunks;
  chunks.reserve(count);
  uint64_t offset = data_position;
  uint64_t values_so_far = 0;
  for (size_t k = 0; k < count; ++k) {
    uint16_t word = load_u16(meta_bytes.data() + 2 * k);
    ChunkMeta meta;
    if (k + 1 < count) {
      meta.num_values = uint64_t(1) << (word & 0xF);
    } else {
      // The last chunk's count comes from a subtraction, which would wrap if the earlier chunks
      // already claimed more than `num_items`. With 20 items and earlier chunks of 8 and 8, the
      // last one holds 4.
      if (values_so_far > num_items) {
        return std::unexpected(damaged(fmt::format("the chunks hold {} values but the page only {}",
                                                   values_so_far, num_items)));
      }
      meta.num_values = num_items - values_so_far;
    }
    meta.chunk_size_bytes = (uint64_t(word >> 4) + 1) * 8;
    meta.offset_bytes = offset;
    if (__builtin_add_overflow(offset, meta.chunk_size_bytes, &offset)) {
      return std::unexpected(damaged("chunk positions pass the end of the address range"));
    }
    values_so_far += meta.num_values;
    chunks.push_back(meta);
  }
  return chunks;
}

// Carries the trailer flag from chunk to chunk to derive each block's first row. Groups (1, 2) and
// (1, 0) give a first block with rows 0 and 1 starting in it and a trailer, then a block with a
// preamble, first row 2 and no row starts of its own.
Result<std::vector<RepIndexBlock>> build_repetition_index(
    std::optional<std::span<const uint8_t>> rep_index_bytes, uint64_t depth,
    std::span<const ChunkMeta> chunks) {
  std::vector<std::pair<uint64_t, uint64_t>> groups;
  groups.reserve(chunks.size());
  if (rep_index_bytes && depth > 0) {
    if (rep_index_bytes->size() % 8 != 0) {
      return std::unexpected(damaged("assertion failed: rep_index_data.len() % 8 == 0"));
    }
    uint64_t words = rep_index_bytes->size() / 8;
    uint64_t stride = depth + 1;
    // `depth > words` must be tested first: at the largest depth `depth + 1` wraps to zero, and
    // the division after it would divide by zero. Passing both tests also keeps every group read
    // below inside the buffer.
    if (depth > words || words / stride < chunks.size()) {
      return std::unexpected(
          damaged(fmt::format("a repetition index of {} words at depth {} does not cover {} chunks",
                              words, depth, chunks.size())));
    }
    for (size_t k = 0; k < chunks.size(); ++k) {
      const uint8_t* group = rep_index_bytes->data() + k * stride * 8;
      groups.emplace_back(load_u64(group), load_u64(group + 8));
    }
  } else {
    // Without an index each value is a row of its own, so a chunk ends as many rows as it has
    // values and nothing continues.
    for (const ChunkMeta& chunk : chunks) groups.emplace_back(chunk.num_values, 0);
  }
  std::vector<RepIndexBlock> blocks;
  blocks.reserve(chunks.size());
  bool carry = false;
  uint64_t first_row = 0;
  for (size_t k = 0; k < groups.size(); ++k) {
    auto [ends, partial] = groups[k];
    RepIndexBlock block;
    block.first_row = first_row;
    block.has_trailer = partial > 0;
    block.has_preamble = carry;
    // A row that continues into the next chunk still starts or passes here, so it counts once
    // more; the row carried in from the previous chunk started earlier and is taken off again
    // below.
    uint64_t starts = ends + (block.has_trailer ? 1 : 0);
    // The first test catches the sum wrapping at 2^64. The second catches a chunk whose carried-in
    // row neither ends there nor continues, which would make the subtraction below wrap.
    if (starts < ends || starts < (carry ? 1 : 0)) {
      return std::unexpected(damaged(fmt::format("chunk {} ends no row of its preamble", k)));
    }
    block.starts_including_trailer = starts - (carry ? 1 : 0);
    if (block.has_trailer && k + 1 == groups.size()) {
      return std::unexpected(damaged("the last chunk has a trailer"));
    }
    if (__builtin_add_overflow(first_row, block.starts_including_trailer, &first_row)) {
      return std::unexpected(damaged("the repetition index counts more than 2^64 rows"));
    }
    carry = block.has_trailer;
    blocks.push_back(block);
  }
  return blocks;
}

// A row's end is only known when the next row start is seen, so a chunk's words are first written
// as if its last row continued and are corrected when the next chunk opens with a new row. With
// `max_rep` 1, chunks {1,0,1,0} and {1,0} first give (1, 2), which becomes (2, 0), followed by (1,
// 0).
std::vector<uint64_t> write_repetition_index(
    std::span<const std::vector<uint16_t>> chunk_rep_levels, uint16_t max_rep) {
  std::vector<uint64_t> words;
  words.reserve(chunk_rep_levels.size() * 2);
  for (size_t k = 0; k < chunk_rep_levels.size(); ++k) {
    const std::vector<uint16_t>& levels = chunk_rep_levels[k];
    bool last = k + 1 == chunk_rep_levels.size();
    uint64_t ends = 0;
    std::optional<size_t> last_start;
    for (size_t j = 0; j < levels.size(); ++j) {
      if (levels[j] != max_rep) continue;
      // A start at position 0 closes no row of this chunk; it can only close the last row of the
      // previous one.
      if (j > 0) ++ends;
      last_start = j;
    }
    uint64_t partial = 0;
    if (last) {
      ends += 1;
    } else {
      // A chunk without a row start lies wholly inside one row, so all its entries count as
      // continuing.
      partial = last_start ? levels.size() - *last_start : levels.size();
    }
    if (k > 0 && !levels.empty() && levels[0] == max_rep && words.back() != 0) {
      words[words.size() - 2] += 1;
      words.back() = 0;
    }
    words.push_back(ends);
    words.push_back(partial);
  }
  return words;
}

// For each range, finds the chunk where its first row starts and walks forward until the rows are
// covered and no trailer is left without its continuation. With blocks {first row 0, 2 starts,
// trailer} and {first row 2, 0 starts, preamble}, range [1, 2) skips one row and takes the trailer
// of chunk 0, then takes only the preamble of chunk 1.
Result<std::vector<ChunkInstructions>> plan_chunk_reads(std::span<const RepIndexBlock> blocks,
                                                        std::span<const RowRange64> ranges) {
  // Room for one instruction per chunk each range touches, sized before the first: a read
  // of a whole page plans thousands, which would otherwise regrow the list many times.
  auto first_block = [&](uint64_t row) {
    auto after =
        std::upper_bound(blocks.begin(), blocks.end(), row,
                         [](uint64_t r, const RepIndexBlock& b) { return r < b.first_row; });
    return size_t(after - blocks.begin());
  };
  size_t planned = 0;
  for (const RowRange64& range : ranges)
    if (range.end > range.start) planned += first_block(range.end) - first_block(range.start) + 2;
  std::vector<ChunkInstructions> out;
  out.reserve(std::min(planned, blocks.size() + 2 * ranges.size()));
  for (const RowRange64& range : ranges) {
    if (range.end < range.start)
      return std::unexpected(damaged("a row range ends before it starts"));
    uint64_t rows_needed = range.end - range.start;
    bool need_preamble = false;
    // Blocks in which no row starts share their first row with the block after them. Taking the
    // last block whose first row is not above `range.start` lands on the one where the row really
    // starts.
    auto after =
        std::upper_bound(blocks.begin(), blocks.end(), range.start,
                         [](uint64_t row, const RepIndexBlock& b) { return row < b.first_row; });
    if (after == blocks.begin()) return std::unexpected(damaged("the page has no chunks"));
    size_t idx = size_t(after - blocks.begin()) - 1;
    uint64_t to_skip = range.start - blocks[idx].first_row;
    if (idx + 1 == blocks.size() && to_skip >= blocks[idx].starts_including_trailer &&
        rows_needed > 0) {
      return std::unexpected(damaged(fmt::format("row {} is past the page's rows", range.start)));
    }
    // An empty range never enters this loop and plans nothing. `need_preamble` keeps it running
    // after the row count reaches zero, so a row cut by a chunk border is read to its end.
    while (rows_needed > 0 || need_preamble) {
      if (idx >= blocks.size()) {
        return std::unexpected(
            damaged(fmt::format("rows up to {} are past the page's rows", range.end)));
      }
      const RepIndexBlock& block = blocks[idx];
      uint64_t rows_avail = block.starts_including_trailer - to_skip;  // wraps by design
      uint64_t take = std::min(rows_avail, rows_needed);
      rows_needed -= take;
      ChunkInstructions instr;
      instr.chunk_idx = idx;
      instr.preamble = !block.has_preamble ? PreambleAction::Absent
                       : need_preamble     ? PreambleAction::Take
                                           : PreambleAction::Skip;
      instr.rows_to_skip = to_skip;
      // Taking all available rows includes the one that continues, which is recorded by
      // `take_trailer` instead of the count. Stopping one row earlier leaves the trailer alone and
      // ends the range in this chunk.
      if (take == rows_avail && block.has_trailer) {
        instr.take_trailer = true;
        need_preamble = true;
        instr.rows_to_take = take - 1;  // wraps for a chunk that holds only a row's middle
      } else {
        need_preamble = false;
        instr.rows_to_take = take;
      }
      out.push_back(instr);
      to_skip = 0;
      ++idx;
    }
  }
  if (ranges.size() <= 1) return out;
  std::vector<ChunkInstructions> merged;
  // Joins neighbouring pieces of one chunk when the second begins where the first stops, and keeps
  // the first piece's preamble action. If one range ends in a chunk's preamble (Take, skip 0, take
  // 0) and the next starts at that chunk's first row (Skip, skip 0, take 5), the result is Take
  // with 5 rows. A gap between the rows keeps them apart.
  for (const ChunkInstructions& instr : out) {
    if (!merged.empty()) {
      ChunkInstructions& prev = merged.back();
      if (prev.chunk_idx == instr.chunk_idx &&
          prev.rows_to_skip + prev.rows_to_take == instr.rows_to_skip) {
        prev.rows_to_take += instr.rows_to_take;
        prev.take_trailer |= instr.take_trailer;
        continue;
      }
    }
    merged.push_back(instr);
  }
  return merged;
}

// Comparing with the last entry alone is enough because ascending ranges give chunk indices that
// never go down.
std::vector<size_t> chunks_to_read(std::span<const ChunkInstructions> instructions) {
  std::vector<size_t> out;
  for (const ChunkInstructions& instr : instructions) {
    if (out.empty() || out.back() != instr.chunk_idx) out.push_back(instr.chunk_idx);
  }
  return out;
}

// Works through the front instruction until `items` rows are handed out, popping it only when used
// up. After 2 of 3 planned rows, `skip_in_chunk_` is 2 and the next call sees 1 row left. A
// refused drain does not put back the chunks it has popped.
Result<std::vector<ChunkDrainInstructions>> ChunkDrainer::drain(uint64_t items) {
  std::vector<ChunkDrainInstructions> out;
  // Chunks hold a few KiB each, so a drain often spans many: room for as many as the first
  // chunk's rows suggest, so that the list is not regrown chunk by chunk.
  if (!pending_.empty()) {
    const uint64_t per_chunk = std::max<uint64_t>(pending_.front().rows_to_take, 1);
    out.reserve(size_t(std::min<uint64_t>(pending_.size(), items / per_chunk + 2)));
  }
  bool need_preamble = false;
  // A drain that ends on a trailer goes on into the next chunk with `items` at zero. If that chunk
  // has rows of its own, it gives its preamble, takes 0 rows and stays at the front, and the next
  // drain then marks the same preamble as Skip.
  while (items > 0 || need_preamble) {
    if (pending_.empty())
      return std::unexpected(damaged("a drain asks for more rows than were planned"));
    const ChunkInstructions instr = pending_.front();
    // The trailer's row is added back because the plan leaves it out of `rows_to_take`. For a
    // chunk holding only a row's middle, 2^64 - 1 plus 1 wraps to 0 available rows, as intended.
    uint64_t rows_avail = instr.rows_to_take - skip_in_chunk_ + (instr.take_trailer ? 1 : 0);
    PreambleAction action;
    if (need_preamble) {
      if (instr.preamble == PreambleAction::Absent) {
        return std::unexpected(damaged("Need preamble but there isn't one"));
      }
      action = PreambleAction::Take;
    } else {
      action =
          instr.preamble == PreambleAction::Absent ? PreambleAction::Absent : PreambleAction::Skip;
    }
    uint64_t skip_before = skip_in_chunk_;
    uint64_t taken;
    bool consumed;
    if (items >= rows_avail) {
      taken = rows_avail;
      need_preamble = instr.take_trailer;
      items -= rows_avail;
      skip_in_chunk_ = 0;
      consumed = true;
    } else {
      taken = items;
      need_preamble = false;
      skip_in_chunk_ += items;
      items = 0;
      consumed = false;
    }
    out.push_back({instr, skip_before, taken, action});
    if (consumed) pending_.pop_front();
  }
  return out;
}

// The views point into `chunk`, so its bytes must outlive them. Lengths of 4 and 4 put the values
// at 6 + 8 = 14, rounded up to 16. The padding before the values must be present even when there
// are none; padding after them is not checked.
Result<ChunkParts> split_chunk(std::span<const uint8_t> chunk) {
  if (chunk.size() < kMiniBlockChunkHeaderBytes) {
    return std::unexpected(damaged(fmt::format("a chunk of {} bytes has no header", chunk.size())));
  }
  uint64_t r = load_u16(chunk.data());
  uint64_t d = load_u16(chunk.data() + 2);
  uint64_t v = load_u16(chunk.data() + 4);
  uint64_t values_start = round_up(kMiniBlockChunkHeaderBytes + r + d, kMiniBlockChunkAlignment);
  if (kMiniBlockChunkHeaderBytes + r + d > chunk.size() || values_start + v > chunk.size()) {
    return std::unexpected(damaged(fmt::format(
        "a chunk of {} bytes cannot hold {} level and {} value bytes", chunk.size(), r + d, v)));
  }
  ChunkParts parts;
  parts.rep = chunk.subspan(kMiniBlockChunkHeaderBytes, r);
  parts.def = chunk.subspan(kMiniBlockChunkHeaderBytes + r, d);
  parts.values = chunk.subspan(values_start, v);
  return parts;
}

// Padding is counted from the start of the chunk, as `split_chunk` expects. One repetition level,
// one definition level and 3 value bytes make 6 + 4 = 10, padded to 16, then 19, padded to 24.
Result<std::vector<uint8_t>> encode_mini_block_chunk(std::span<const uint16_t> rep,
                                                     std::span<const uint16_t> def,
                                                     std::span<const uint8_t> values) {
  uint64_t r = 2 * rep.size(), d = 2 * def.size(), v = values.size();
  if (r >= 65535 || d >= 65535 || v >= 65535) {
    return std::unexpected(damaged(
        fmt::format("a chunk of {} level and {} value bytes does not fit its header", r + d, v)));
  }
  std::vector<uint8_t> out;
  auto put16 = [&](uint64_t x) {
    out.push_back(uint8_t(x));
    out.push_back(uint8_t(x >> 8));
  };
  put16(r);
  put16(d);
  put16(v);
  for (uint16_t level : rep) put16(level);
  for (uint16_t level : def) put16(level);
  out.resize(round_up(out.size(), kMiniBlockChunkAlignment), 0);
  out.insert(out.end(), values.begin(), values.end());
  out.resize(round_up(out.size(), kMiniBlockChunkAlignment), 0);
  return out;
}

Result<std::vector<uint16_t>> read_levels(std::span<const uint8_t> bytes) {
  if (bytes.size() % 2 != 0) {
    return std::unexpected(damaged(fmt::format("{} bytes of 16-bit levels", bytes.size())));
  }
  std::vector<uint16_t> levels(bytes.size() / 2);
  for (size_t j = 0; j < levels.size(); ++j) levels[j] = load_u16(bytes.data() + 2 * j);
  return levels;
}

// `values` must be a view into `chunk`, since the slice offset is the distance between the two
// pointers. Testing `alignment <= 1` first also keeps a zero out of the modulo.
QuarnBuffer aligned_chunk_values(const QuarnBuffer& chunk, std::span<const uint8_t> values,
                                 uint64_t alignment) {
  if (alignment <= 1 || reinterpret_cast<uintptr_t>(values.data()) % alignment == 0) {
    return chunk.slice_bytes(uint64_t(values.data() - chunk.data()), values.size());
  }
  // Fresh vectors are aligned for every value width the decompressors read.
  return QuarnBuffer::owned(std::vector<uint8_t>(values.begin(), values.end()));
}

namespace {

// A view of one chunk's levels, or of the part after its preamble. An entry whose repetition level
// equals `max_rep` opens a row; an entry whose definition level is above `max_visible` has no item
// among the values, so level and item positions drift apart.
struct LevelWalk {
  std::span<const uint16_t> rep;
  std::optional<std::span<const uint16_t>> def;
  uint16_t max_rep;
  uint16_t max_visible;

  bool starts_row(size_t j) const { return rep[j] == max_rep; }
  bool invisible(size_t j) const { return def && (*def)[j] > max_visible; }
  size_t size() const { return rep.size(); }
  // The position (from 1 on) of the `row`-th row start.
  Result<size_t> row_start(uint64_t row) const {
    uint64_t rows = 0;
    for (size_t j = 1; j < size(); ++j) {
      if (starts_row(j) && ++rows == row) return j;
    }
    return std::unexpected(damaged(fmt::format("row {} is not in its chunk", row)));
  }
};

// Finds the level range by counting row starts, then subtracts the invisible entries to get items.
// With repetition 1,0,1,1,1, definition 0,1,3,2,0 and `max_visible` 1, rows [1, 4) cover levels
// [2, 5); two of those are invisible, so the items are [2, 3). The range must not be empty.
Result<ChunkRanges> map_with_def(RowRange64 range, const LevelWalk& w) {
  if (w.size() == 0) return std::unexpected(damaged("rows asked of a chunk without levels"));
  uint64_t ns = 0, nls = 0, lead = 0;
  if (range.start != 0) {
    QUARN_ASSIGN_OR_RETURN(nls, w.row_start(range.start));
    for (size_t j = 0; j < nls; ++j) lead += w.invisible(j) ? 1 : 0;
    ns = nls - lead;
  }
  uint64_t rows_seen = range.start + 1;
  uint64_t tail = w.invisible(nls) ? 1 : 0;
  for (size_t j = nls + 1; j < w.size(); ++j) {
    if (w.starts_row(j)) {
      // This start closes the last wanted row, so `j` is the end of the levels, not part of them.
      // If no such start comes, the range runs to the end of the chunk.
      if (rows_seen == range.end) return ChunkRanges{{ns, ns + (j - nls) - tail}, {nls, j}};
      ++rows_seen;
    }
    if (w.invisible(j)) ++tail;
  }
  return ChunkRanges{{ns, w.size() - lead - tail}, {nls, w.size()}};
}

// Every level has an item here, so both ranges are equal. With repetition 1,0,1,0,0,1, row range
// [1, 2) starts at position 2 and ends at the next start, position 5.
Result<ChunkRanges> map_without_def(RowRange64 range, const LevelWalk& w, uint64_t num_values) {
  uint64_t start = 0;
  if (range.start != 0) {
    QUARN_ASSIGN_OR_RETURN(start, w.row_start(range.start));
  }
  uint64_t end = w.size();
  // Each row has at least one value, so a range ending at or past the value count reaches the end
  // of the chunk and needs no search.
  if (range.end < num_values) {
    uint64_t count = range.start;
    for (size_t j = start + 1; j < w.size(); ++j) {
      if (w.starts_row(j) && ++count == range.end) {
        end = j;
        break;
      }
    }
  }
  return ChunkRanges{{start, end}, {start, end}};
}

}  // namespace

// `range` counts the rows that start in this chunk, not the preamble. The preamble is measured
// first, the rest is mapped as if it were a chunk of its own, and the result is shifted back.
Result<ChunkRanges> map_row_range(RowRange64 range, const ChunkLevels& levels,
                                  PreambleAction preamble) {
  if (range.end < range.start) return std::unexpected(damaged("a row range ends before it starts"));
  uint64_t num_levels = levels.rep   ? levels.rep->size()
                        : levels.def ? levels.def->size()
                                     : levels.num_values;
  // Levels and the value count come from different parts of the page and may disagree, so every
  // successful result passes through this check before it can be used to index values.
  auto checked = [&](ChunkRanges out) -> Result<ChunkRanges> {
    if (out.items.start > out.items.end || out.items.end > levels.num_values ||
        out.levels.start > out.levels.end || out.levels.end > num_levels) {
      return std::unexpected(
          damaged(fmt::format("rows [{}, {}) map outside a chunk of {} values and {} levels",
                              range.start, range.end, levels.num_values, num_levels)));
    }
    return out;
  };
  if (!levels.rep) return checked({range, range});
  if (levels.def && levels.def->size() != levels.rep->size()) {
    return std::unexpected(damaged("assertion failed: rep_levels.len() == def_levels.len()"));
  }
  LevelWalk all{*levels.rep, levels.def, levels.max_rep, levels.max_visible};
  uint64_t first_row_start = 0;
  uint64_t items_in_preamble = 0;
  if (preamble != PreambleAction::Absent) {
    size_t j = 0;
    while (j < all.size() && !all.starts_row(j)) {
      if (!all.invisible(j)) ++items_in_preamble;
      ++j;
    }
    // No row starts here, so the whole chunk is the middle or end of one row. Skipping it would
    // leave nothing to read, so only Take is accepted.
    if (j == all.size()) {
      if (preamble != PreambleAction::Take) {
        return std::unexpected(
            damaged("assertion failed: preamble_action == PreambleAction::Take"));
      }
      return checked({{0, levels.num_values}, {0, all.size()}});
    }
    first_row_start = j;
  }
  // With Take and no rows, this gives just the preamble, the usual end of a row that began in an
  // earlier chunk. With no preamble both ranges are empty.
  if (range.start == range.end) return checked({{0, items_in_preamble}, {0, first_row_start}});
  LevelWalk rest{all.rep.subspan(first_row_start),
                 levels.def ? std::optional(levels.def->subspan(first_row_start)) : std::nullopt,
                 levels.max_rep, levels.max_visible};
  auto mapped =
      levels.def ? map_with_def(range, rest) : map_without_def(range, rest, levels.num_values);
  if (!mapped) return mapped;
  ChunkRanges out = *mapped;
  // Levels and items of the preamble precede the walked part by different amounts.
  uint64_t level_shift = first_row_start;
  uint64_t item_shift = levels.def ? items_in_preamble : first_row_start;
  // Skip moves both ends past the preamble, while Take starts at 0 so that preamble and rows form
  // one run. For repetition 0,0,1,0,1 without definition levels, row range [0, 1) gives [2, 4)
  // with Skip and [0, 4) with Take. Take therefore needs a range starting at row 0, which the
  // planner ensures by skipping no rows in a chunk it continues into.
  if (preamble == PreambleAction::Skip) {
    out.items = {out.items.start + item_shift, out.items.end + item_shift};
    out.levels = {out.levels.start + level_shift, out.levels.end + level_shift};
  } else if (preamble == PreambleAction::Take) {
    out.items = {0, out.items.end + item_shift};
    out.levels = {0, out.levels.end + level_shift};
  }
  return checked(out);
}

}  // namespace quarn_encoding
