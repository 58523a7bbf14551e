/*
 * Turns the stored mini-block chunks of a page into decoded values with optional repetition and
 * definition levels. The layout becomes a MiniBlockPageDecoding, and the metadata, repetition
 * index and dictionary become a MiniBlockCacheableState; both are shared through pointers to
 * const. schedule_mini_block_ranges maps row ranges to chunk reads and returns a deferred step
 * that waits for the bytes and builds a MiniBlockDecoder. Each drain of that decoder continues
 * where the last one stopped and yields a DecodeMiniBlockTask, which shares ownership of the
 * loaded bytes. The task's decode takes levels and value ranges chunk by chunk, then decompresses
 * all values into one output.
 */
#include "quarn-encoding/primitive_miniblock_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/columnar/buffer.h"
#include "quarn-encoding/data_builder.h"
#include "quarn-encoding/internal/gather.h"
#include "quarn-encoding/internal/structural_common.h"

namespace quarn_encoding {

namespace {

using internal::damaged;
using internal::not_supported;

// Values reach the decompressors at this alignment (chunk values start at multiples of 8).
constexpr uint64_t kChunkValueAlignment = 8;

quarn_core::QuarnError page_damaged(std::string message) {
  return damaged("mini-block page: " + std::move(message));
}

// A chunk's levels of one kind from their stored bytes: none when the chunk stores the
// constant 0.
Result<std::optional<std::vector<uint16_t>>> chunk_levels(const BlockDecompressor& decompressor,
                                                          QuarnBuffer bytes) {
  // The stored form decides the result: a constant block means one level for the whole chunk, a
  // fixed-width block holds one 16-bit level per entry, and other kinds of block are refused.
  QUARN_ASSIGN_OR_RETURN(DataBlock block, decompressor.decompress(std::move(bytes)));
  if (const auto* constant = block.get_if<ConstantDataBlock>()) {
    if (constant->data.size() != 2) {
      return std::unexpected(
          page_damaged(fmt::format("constant levels of {} bytes, not 2", constant->data.size())));
    }
    // Only the constant 0 can be expressed as "no levels", which extend_levels later fills in as
    // zeros if another chunk has some. A nonzero constant has no such form here and is refused.
    if (constant->data.data()[0] != 0 || constant->data.data()[1] != 0) {
      return std::unexpected(not_supported("not yet implemented"));
    }
    return std::optional<std::vector<uint16_t>>();
  }
  const auto* fixed = block.get_if<FixedWidthDataBlock>();
  if (!fixed || fixed->bits_per_value != 16 || fixed->data.size() < 2 * fixed->num_values) {
    return std::unexpected(page_damaged("levels that are not 16-bit values"));
  }
  // The buffer may be longer than its values need, so only the first 2 * num_values bytes are
  // read. The size check above makes that cut valid.
  QUARN_ASSIGN_OR_RETURN(std::vector<uint16_t> levels,
                         read_levels(fixed->data.bytes().first(2 * fixed->num_values)));
  return std::optional(std::move(levels));
}

// Extends `out` by the range of `chunk` (zeros when the chunk has none of this kind but
// earlier chunks had), creating it with `level_offset` zeros on the first chunk that has.
void extend_levels(std::optional<std::vector<uint16_t>>& out,
                   const std::optional<std::vector<uint16_t>>& chunk, RowRange64 range,
                   uint64_t level_offset) {
  if (chunk) {
    // Earlier chunks without levels left no trace in `out`, so their share is written now as
    // zeros. If they gave 5 levels and this chunk gives range 1..4, `out` becomes 5 zeros followed
    // by 3 stored levels, 8 in all.
    if (!out) out.emplace(level_offset, 0);
    out->insert(out->end(), chunk->begin() + range.start, chunk->begin() + range.end);
  } else if (out) {
    out->insert(out->end(), range.end - range.start, 0);
  }
}

quarn_core::QuarnError index_past(uint8_t index, uint64_t entries) {
  return page_damaged(fmt::format("dictionary index {} of a dictionary of {}", index, entries));
}

// Strings of a dictionary whose offsets rise inside its bytes, gathered by index: the ends
// first, so that the bytes are allocated once, then each entry's bytes. None where the
// entries or their total break those bounds: the builder then refuses them as it always has.
Result<std::optional<DataBlock>> gather_strings(const uint8_t* index, uint64_t count,
                                                const VariableWidthBlock& dictionary) {
  const uint64_t entries = dictionary.num_values;
  // A dictionary of n entries needs n + 1 offsets, since each entry ends where the next one
  // starts. With 3 entries, 12 bytes hold only 3 offsets and are turned down, while 16 bytes pass.
  if (dictionary.bits_per_offset != 32 || dictionary.offsets.size() / 4 <= entries)
    return std::nullopt;
  std::vector<uint32_t> starts(entries + 1);
  std::memcpy(starts.data(), dictionary.offsets.data(), 4 * (entries + 1));
  for (uint64_t e = 0; e < entries; ++e)
    if (starts[e] > starts[e + 1]) return std::nullopt;
  // The starts have been checked to rise, so the last one bounds all the others. This single
  // comparison therefore keeps every entry inside the dictionary's bytes.
  if (starts[entries] > dictionary.data.size()) return std::nullopt;
  auto offsets = columnar::MutableBuffer::for_overwrite(int64_t(4 * (count + 1)));
  uint32_t* ends = offsets.typed_data<uint32_t>();
  ends[0] = 0;
  // The running total is 64 bits wide although the stored ends are 32. An end may be cut short
  // inside the loop, but the check after it sees the true total and drops the result before the
  // ends are used for copying.
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (index[i] >= entries) return std::unexpected(index_past(index[i], entries));
    total += starts[index[i] + 1] - starts[index[i]];
    ends[i + 1] = uint32_t(total);
  }
  if (total > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  auto data = columnar::MutableBuffer::for_overwrite(int64_t(total));
  uint8_t* out = data.data();
  const uint8_t* from = dictionary.data.data();
  const uint64_t from_size = dictionary.data.size();
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t start = starts[index[i]];
    // Entry i is written at ends[i], where the entry before it stopped. Entries of 3 and 5 bytes
    // picked by indices 1, 0, 1 have ends 0, 5, 8, 13, so the copies land at 0, 5 and 8.
    internal::copy_entry(out, ends[i], total, from, start, from_size, starts[index[i] + 1] - start);
  }
  return std::optional(DataBlock(VariableWidthBlock{QuarnBuffer::borrowed(data.freeze()),
                                                    QuarnBuffer::borrowed(offsets.freeze()), 32,
                                                    count, new_block_info()}));
}

// Whole-byte values of a dictionary that holds all its entries, gathered by index.
Result<std::optional<DataBlock>> gather_values(const uint8_t* index, uint64_t count,
                                               const FixedWidthDataBlock& dictionary) {
  // Widths that are not whole bytes cannot be copied with memcpy, so they are left to the builder
  // in apply_dictionary.
  if (dictionary.bits_per_value == 0 || dictionary.bits_per_value % 8 != 0) return std::nullopt;
  const uint64_t width = dictionary.bits_per_value / 8;
  // Dividing the size by the width, rather than multiplying the entries by it, keeps the
  // comparison free of overflow.
  if (dictionary.data.size() / width < dictionary.num_values) return std::nullopt;
  // All indices are checked before anything is allocated or copied, so the copy loops below need
  // no test per value.
  for (uint64_t i = 0; i < count; ++i)
    if (index[i] >= dictionary.num_values)
      return std::unexpected(index_past(index[i], dictionary.num_values));
  std::vector<uint8_t> out(count * width);
  const uint8_t* from = dictionary.data.data();
  // The 16-byte case has its own loop because a memcpy of constant size can be compiled to plain
  // moves, while a width known only at run time may need a call for each value.
  if (width == 16) {
    for (uint64_t i = 0; i < count; ++i) std::memcpy(out.data() + 16 * i, from + 16 * index[i], 16);
  } else {
    for (uint64_t i = 0; i < count; ++i)
      std::memcpy(out.data() + width * i, from + width * index[i], width);
  }
  return std::optional(DataBlock(FixedWidthDataBlock{
      QuarnBuffer::owned(std::move(out)), dictionary.bits_per_value, count, new_block_info()}));
}

// Replaces 1-byte indices by the dictionary's entries.
Result<DataBlock> apply_dictionary(DataBlock indices, const DataBlock& dictionary) {
  const auto* fixed = indices.get_if<FixedWidthDataBlock>();
  // Blocks that are not fixed-width pass through unchanged; only fixed-width blocks are treated as
  // indices.
  if (!fixed) return indices;
  if (fixed->bits_per_value != 8) {
    return std::unexpected(
        page_damaged(fmt::format("dictionary indices of {} bits", fixed->bits_per_value)));
  }
  uint64_t entries = dictionary.num_values();
  // Besides having nothing to look up, an empty dictionary would make the size estimate below
  // divide by zero.
  if (entries == 0) return std::unexpected(page_damaged("an empty dictionary"));
  uint64_t count = fixed->num_values;
  const uint8_t* index = fixed->data.data();
  // Stays empty when no gather function fits the dictionary's kind or when the one tried declines
  // it. A bad index is different: it is an error and returns at once, without trying the builder.
  std::optional<DataBlock> gathered;
  if (const auto* strings = dictionary.get_if<VariableWidthBlock>()) {
    QUARN_ASSIGN_OR_RETURN(gathered, gather_strings(index, count, *strings));
  } else if (const auto* values = dictionary.get_if<FixedWidthDataBlock>()) {
    QUARN_ASSIGN_OR_RETURN(gathered, gather_values(index, count, *values));
  }
  if (gathered) return std::move(*gathered);
  // The size estimate scales the dictionary's bytes by the number of indices, with some room on
  // top. For 100 bytes in 10 entries and 25 indices it is 100 * 34 / 10 = 340, where 25 average
  // entries would take 250.
  DataBlockBuilder builder(dictionary.data_size() * (count + entries - 1) / entries);
  for (uint64_t i = 0; i < count; ++i) {
    if (index[i] >= entries) return std::unexpected(index_past(index[i], entries));
    QUARN_TRY(builder.append(dictionary, {index[i], uint64_t(index[i]) + 1}));
  }
  // With no indices the loop appends nothing, so an empty range is appended to show the builder
  // the dictionary's block before it finishes.
  if (count == 0) QUARN_TRY(builder.append(dictionary, {0, 0}));
  return std::move(builder).finish();
}

}  // namespace

// Checks the layout once and collects what every later step of the page reads: the decompressors,
// the meaning of the layers, the level limits and the optional dictionary encoding. The result is
// returned as const, so decoders and tasks can share it.
Result<std::shared_ptr<const MiniBlockPageDecoding>> mini_block_page_decoding(
    const pb::MiniBlockLayout& layout, const DecompressorStrategy& strategy,
    uint64_t items_per_row) {
  if (!layout.has_rep_compression() || !layout.has_def_compression() ||
      !layout.has_value_compression()) {
    return std::unexpected(page_damaged("a layout without one of its three compressions"));
  }
  auto page = std::make_shared<MiniBlockPageDecoding>();
  QUARN_ASSIGN_OR_RETURN(page->rep_decompressor, strategy.for_block(layout.rep_compression()));
  QUARN_ASSIGN_OR_RETURN(page->def_decompressor, strategy.for_block(layout.def_compression()));
  QUARN_ASSIGN_OR_RETURN(page->value_decompressor,
                         strategy.for_mini_block(layout.value_compression()));
  bool list_seen = false;
  bool owns_levels = false;
  // Layers are taken in stored order. Each list layer adds one to max_rep, and only the levels
  // owned by layers before the first list add to max_visible_level. Layers owning 1 and 1 levels,
  // then a list, then a layer owning 1, give max_rep 1 and max_visible_level 2.
  for (int layer : layout.layers()) {
    if (layer == pb::RepdefUnspecified) {
      return std::unexpected(page_damaged("Unspecified repdef layer"));
    }
    QUARN_ASSIGN_OR_RETURN(LayerKind kind, layer_kind_from_stored(uint32_t(layer)));
    page->def_meaning.push_back(kind);
    owns_levels = owns_levels || layer_owned_levels(kind) != 0;
    if (layer_is_list(kind)) {
      ++page->max_rep;
      list_seen = true;
    } else if (!list_seen) {
      page->max_visible_level += layer_owned_levels(kind);
    }
  }
  // Without a list there is no level to hide, so the limit is the largest 16-bit value and every
  // level that can be stored passes it.
  if (!list_seen) page->max_visible_level = 65535;
  if (layout.has_dictionary()) {
    const pb::ArrayEncoding& dictionary = layout.dictionary();
    if (!dictionary.has_flat() && !dictionary.has_variable()) {
      return std::unexpected(not_supported(
          "internal error: entered unreachable code: Currently only encodings `BinaryBlock` and "
          "`Flat` used for encoding MiniBlock dictionary."));
    }
    page->dictionary = dictionary;
  }
  // Tries the decompressor on an empty buffer to learn whether a chunk without level bytes means
  // "no levels". An error counts as false here and does not fail the page; the task then decodes
  // such a chunk itself and reports any error there.
  auto none_without_bytes = [](const BlockDecompressor& decompressor) {
    auto levels = chunk_levels(decompressor, QuarnBuffer());
    return levels && !*levels;
  };
  page->no_rep_without_bytes = none_without_bytes(*page->rep_decompressor);
  page->no_def_without_bytes = none_without_bytes(*page->def_decompressor);
  // Row ranges are multiplied by this number to become item ranges, so 0 would turn every request
  // into an empty one.
  if (items_per_row == 0) return std::unexpected(page_damaged("0 items per row"));
  page->items_per_row = items_per_row;
  page->num_items = layout.num_items();
  page->repetition_index_depth = layout.repetition_index_depth();
  // Holds only when nothing but copying is left to do: the values need no dictionary lookup, there
  // are no lists, and no layer owns a level.
  page->copies_only = page->value_decompressor->copies_values() && !page->dictionary &&
                      page->max_rep == 0 && !owns_levels;
  return std::shared_ptr<const MiniBlockPageDecoding>(std::move(page));
}

// Assigns the page's buffers to their roles by position: metadata first, chunk data second, then
// the dictionary if the layout has one, and the repetition index last. With an index but no
// dictionary, three buffers are needed and the index is the third.
Result<MiniBlockPageBuffers> mini_block_page_buffers(const MiniBlockPageDecoding& page,
                                                     std::span<const BufferSpan> buffers) {
  size_t needed = 2 + (page.dictionary ? 1 : 0) + (page.repetition_index_depth > 0 ? 1 : 0);
  if (buffers.size() < needed) {
    return std::unexpected(
        page_damaged(fmt::format("{} buffers where the layout needs {}", buffers.size(), needed)));
  }
  MiniBlockPageBuffers out;
  out.metadata = buffers[0];
  // Only the position of the chunk data is kept, because its bytes are read later, chunk by chunk.
  // parse_chunk_metadata uses it to give offsets that schedule_mini_block_ranges requests as they
  // are.
  out.data_position = buffers[1].first;
  if (page.dictionary) out.dictionary = buffers[2];
  if (page.repetition_index_depth > 0) out.repetition_index = buffers.back();
  return out;
}

// Builds the part of a page that depends on loaded bytes but not on the rows asked for, so one
// state can serve many schedules. The chunk metadata must be parsed first, because the repetition
// index is built from it.
Result<MiniBlockCacheableState> parse_mini_block_state(
    const MiniBlockPageDecoding& page, const MiniBlockPageBuffers& buffers,
    std::span<const uint8_t> metadata, std::optional<std::span<const uint8_t>> repetition_index,
    std::optional<objstore::Bytes> dictionary, const DecompressorStrategy& strategy) {
  MiniBlockCacheableState state;
  QUARN_ASSIGN_OR_RETURN(state.chunk_meta,
                         parse_chunk_metadata(metadata, page.num_items, buffers.data_position));
  // A depth of 0 means the page stores no repetition index, so whatever the caller passed is
  // ignored and the index is built from the chunk metadata alone.
  QUARN_ASSIGN_OR_RETURN(
      state.rep_index,
      build_repetition_index(page.repetition_index_depth > 0 ? repetition_index : std::nullopt,
                             page.repetition_index_depth, state.chunk_meta));
  if (page.dictionary) {
    if (!dictionary) return std::unexpected(page_damaged("the dictionary was not loaded"));
    uint64_t alignment = page.dictionary->has_flat() ? 16 : 4;
    QUARN_ASSIGN_OR_RETURN(auto decompressor, strategy.for_block(*page.dictionary));
    QUARN_ASSIGN_OR_RETURN(DataBlock entries, decompressor->decompress(
                                                  QuarnBuffer::from_bytes(*dictionary, alignment)));
    if (entries.num_values() == 0) return std::unexpected(page_damaged("an empty dictionary"));
    // Held by a shared pointer, so decoders and their tasks can go on using the decoded entries
    // after the state itself is gone.
    state.dictionary = std::make_shared<const DataBlock>(std::move(entries));
  }
  return state;
}

MiniBlockDecoder::MiniBlockDecoder(std::shared_ptr<const MiniBlockPageDecoding> page,
                                   std::shared_ptr<const DataBlock> dictionary,
                                   std::shared_ptr<const LoadedChunks> loaded_chunks,
                                   std::vector<ChunkInstructions> instructions, uint64_t num_rows)
    : page_(std::move(page)),
      dictionary_(std::move(dictionary)),
      loaded_chunks_(std::move(loaded_chunks)),
      instructions_(std::move(instructions)),
      num_rows_(num_rows) {}

// The chunk count starts at the cursor, so it includes the chunk the last drain stopped in, even
// if all of its rows have been taken.
std::string MiniBlockDecoder::debug() const {
  return fmt::format("MiniBlockDecoder {{ num_rows: {}, items_per_row: {}, loaded_chunks: {} }}",
                     num_rows_, page_->items_per_row, loaded_chunks_->chunks.size() - next_chunk_);
}

// Takes the next `num_rows` rows and returns a task for them without decompressing anything. The
// task gets its own copies of the pieces and shares the page, dictionary and loaded bytes, so it
// can outlive this decoder.
Result<std::unique_ptr<DecodePageTask>> MiniBlockDecoder::drain(uint64_t num_rows) {
  // Compares with the rows that remain instead of adding to rows_drained_, since that sum could
  // wrap around for a huge request.
  if (num_rows > num_rows_ - rows_drained_) {
    return std::unexpected(page_damaged(
        fmt::format("a drain of {} rows where {} remain", num_rows, num_rows_ - rows_drained_)));
  }
  QUARN_ASSIGN_OR_RETURN(std::vector<ChunkDrainInstructions> drained,
                         instructions_.drain(num_rows * page_->items_per_row));
  std::vector<DecodeMiniBlockTask::Piece> pieces;
  pieces.reserve(drained.size());
  const std::vector<LoadedChunk>& chunks = loaded_chunks_->chunks;
  for (ChunkDrainInstructions& piece : drained) {
    // The cursor only moves forward, so pieces must name chunks in the order they were loaded. It
    // stays on a matching chunk instead of stepping past it, because the next piece or drain may
    // take further rows from the same one.
    size_t idx = piece.chunk_instructions.chunk_idx;
    while (next_chunk_ < chunks.size() && chunks[next_chunk_].chunk_idx != idx) ++next_chunk_;
    if (next_chunk_ == chunks.size()) {
      return std::unexpected(page_damaged(fmt::format("chunk {} was not loaded", idx)));
    }
    pieces.push_back({piece, chunks[next_chunk_]});
  }
  rows_drained_ += num_rows;
  return std::make_unique<DecodeMiniBlockTask>(page_, dictionary_, loaded_chunks_,
                                               std::move(pieces));
}

// Plans and requests the reads right away; the returned step waits for them and builds the
// decoder. Ranges arrive in rows, while chunk planning works in items, so both ends are scaled
// first: rows 2..5 at 4 items per row become items 8..20.
Result<Deferred<std::unique_ptr<MiniBlockDecoder>>> schedule_mini_block_ranges(
    std::shared_ptr<const MiniBlockPageDecoding> page,
    std::shared_ptr<const MiniBlockCacheableState> state, const std::vector<U64Range>& ranges,
    EncodingsIo& io, uint64_t priority) {
  std::vector<RowRange64> items;
  uint64_t rows = 0;
  for (const U64Range& range : ranges) {
    RowRange64 scaled;
    // A range that runs backwards would make its size wrap in the row count below, and an
    // overflowing product would point at unrelated items, so both are refused before any read is
    // planned.
    if (range.end < range.start ||
        __builtin_mul_overflow(range.start, page->items_per_row, &scaled.start) ||
        __builtin_mul_overflow(range.end, page->items_per_row, &scaled.end)) {
      return std::unexpected(page_damaged("a row range past the address range"));
    }
    items.push_back(scaled);
    rows += range.size();
  }
  QUARN_ASSIGN_OR_RETURN(std::vector<ChunkInstructions> instructions,
                         plan_chunk_reads(state->rep_index, items));
  std::vector<size_t> chunks = chunks_to_read(instructions);
  // Chunks that touch in the file are asked for as one range: a read of a whole page is
  // thousands of chunks, and a range each would cost the I/O path an entry, a buffer and a
  // sort step per chunk for the same bytes.
  std::vector<U64Range> runs;
  // For each chunk, the run that contains it. Chunks at bytes 100..150, 150..180 and 300..340 give
  // the runs 100..180 and 300..340 and the entries 0, 0, 1.
  std::vector<size_t> run_of;
  run_of.reserve(chunks.size());
  for (size_t idx : chunks) {
    if (idx >= state->chunk_meta.size()) {
      return std::unexpected(page_damaged("the repetition index names more chunks than exist"));
    }
    const ChunkMeta& meta = state->chunk_meta[idx];
    const U64Range range{meta.offset_bytes, meta.offset_bytes + meta.chunk_size_bytes};
    // Only the latest run is compared, so chunks merge when they follow each other both in this
    // list and in the file.
    if (!runs.empty() && runs.back().end == range.start) {
      runs.back().end = range.end;
    } else {
      runs.push_back(range);
    }
    run_of.push_back(runs.size() - 1);
  }
  auto wait = io.request_ranges(runs, priority);
  // The step owns all it captured, so the caller's arguments need not outlive this call. It moves
  // the instructions out when it builds the decoder, so it can be run only once.
  return Deferred<std::unique_ptr<MiniBlockDecoder>>(
      [page = std::move(page), state = std::move(state), instructions = std::move(instructions),
       chunks = std::move(chunks), runs = std::move(runs), run_of = std::move(run_of),
       wait = std::move(wait), rows]() mutable -> Result<std::unique_ptr<MiniBlockDecoder>> {
        QUARN_ASSIGN_OR_RETURN(std::vector<objstore::Bytes> loaded, wait());
        if (loaded.size() != runs.size()) {
          return std::unexpected(page_damaged("the read returned another number of ranges"));
        }
        for (size_t r = 0; r < runs.size(); ++r) {
          // The chunk views below are cut by offset without further checks, so a short run has to
          // be caught here.
          if (loaded[r].size() != runs[r].size()) {
            return std::unexpected(page_damaged(fmt::format("a range of chunks is {} bytes, not {}",
                                                            loaded[r].size(), runs[r].size())));
          }
        }
        auto block = std::make_shared<LoadedChunks>();
        block->chunks.reserve(chunks.size());
        for (size_t k = 0; k < chunks.size(); ++k) {
          const ChunkMeta& meta = state->chunk_meta[chunks[k]];
          const objstore::Bytes& run = loaded[run_of[k]];
          // A chunk's place in its run is its file offset less the run's start: a chunk at 150 in
          // the run 100..180 begins at byte 50.
          const auto* first = reinterpret_cast<const uint8_t*>(run.data()) +
                              (meta.offset_bytes - runs[run_of[k]].start);
          block->chunks.push_back(
              {std::span(first, meta.chunk_size_bytes), meta.num_values, chunks[k]});
        }
        // The views stay valid: moving the vector keeps every buffer where it is.
        block->bytes = std::move(loaded);
        return std::make_unique<MiniBlockDecoder>(page, state->dictionary, std::move(block),
                                                  std::move(instructions), rows);
      });
}

namespace {

// Loaded bytes as a buffer that keeps `owner`, which holds them, alive.
QuarnBuffer loaded_view(const std::shared_ptr<const void>& owner, std::span<const uint8_t> bytes) {
  return QuarnBuffer::borrowed(columnar::Buffer::wrap(bytes.data(), int64_t(bytes.size()), owner));
}

// The levels of one kind over the chunks of a task. A chunk that stores no level bytes of
// this kind decodes them from the same (empty) input as every other such chunk, so the
// first result serves them all: most pages have no levels, and each chunk would otherwise
// build and drop a constant block of its own.
class ChunkLevelReader {
 public:
  // `none_without_bytes`: the page knows that chunks without level bytes have no levels.
  ChunkLevelReader(const BlockDecompressor& decompressor, bool none_without_bytes)
      : decompressor_(decompressor) {
    // Sets the outer optional and leaves the inner one empty, which records the answer as known
    // and as "no levels". The first chunk without bytes then skips the decompressor too.
    if (none_without_bytes) without_bytes_.emplace();
  }

  // `bytes` lie in the loaded bytes that `owner` holds.
  Result<const std::optional<std::vector<uint16_t>>*> read(const std::shared_ptr<const void>& owner,
                                                           std::span<const uint8_t> bytes) {
    // The result points into this reader. The next read of a chunk that has bytes overwrites
    // `last_`, so the caller must be done with one chunk's levels before asking for the next.
    if (bytes.empty() && without_bytes_) return &*without_bytes_;
    auto levels = chunk_levels(decompressor_, loaded_view(owner, bytes));
    if (!levels) return std::unexpected(std::move(levels.error()));
    if (bytes.empty()) return &without_bytes_.emplace(std::move(*levels));
    last_ = std::move(*levels);
    return &last_;
  }

 private:
  const BlockDecompressor& decompressor_;
  // The outer optional tells whether the result for empty input is known yet; the inner one is
  // that result, where empty means no levels.
  std::optional<std::optional<std::vector<uint16_t>>> without_bytes_;
  std::optional<std::vector<uint16_t>> last_;
};

// The bytes that `rows` of a decompressed block take once appended, where the block says
// so cheaply; nullopt otherwise.
std::optional<uint64_t> appended_bytes(const DataBlock& block, RowRange rows) {
  if (const auto* fixed = block.get_if<FixedWidthDataBlock>()) {
    // Sub-byte values share bytes with their neighbours, so their size cannot be worked out as a
    // whole number of bytes per row.
    if (fixed->bits_per_value % 8 != 0) return std::nullopt;
    return (rows.end - rows.start) * (fixed->bits_per_value / 8);
  }
  if (const auto* variable = block.get_if<VariableWidthBlock>()) {
    // The bytes between the range's first and last offsets, where the offsets hold them;
    // the append checks them again.
    const uint64_t width = variable->bits_per_offset / 8;
    // Reading the offset at rows.end takes rows.end + 1 offsets. With 40 bytes of 4-byte offsets
    // there are 10, so rows.end may be at most 9.
    if ((width != 4 && width != 8) || variable->offsets.size() / width <= rows.end)
      return std::nullopt;
    auto offset = [&](uint64_t i) {
      if (width == 4) {
        uint32_t v;
        std::memcpy(&v, variable->offsets.data() + 4 * i, 4);
        return uint64_t(v);
      }
      uint64_t v;
      std::memcpy(&v, variable->offsets.data() + 8 * i, 8);
      return v;
    };
    const uint64_t first = offset(rows.start), last = offset(rows.end);
    if (last < first || last > variable->data.size()) return std::nullopt;
    return last - first;
  }
  return std::nullopt;
}

// The values a drain takes of one chunk: still compressed until the output is sized.
struct TakenValues {
  // Points at the chunk inside one of the task's pieces, so the pieces must stay in place while
  // this is in use.
  const LoadedChunk* chunk = nullptr;
  std::span<const uint8_t> values;
  // Counted from the chunk's first value, not from the start of the page or the output.
  RowRange items;
};

// Values that decompress straight into place: one buffer sized from the items taken, each
// chunk's part written at its position, no copy of a decompressed chunk in between.
Result<DataBlock> decompress_taken_into(const MiniBlockDecompressor& decompressor,
                                        std::span<const TakenValues> taken, uint64_t total_items,
                                        uint64_t bits_per_value) {
  uint64_t bytes = 0;
  if (bits_per_value == 1) {
    // Rounds up to whole bytes without adding 7 first, which could overflow: 13 bits take 1 + 1 =
    // 2 bytes, and 16 bits take 2 + 0.
    bytes = total_items / 8 + (total_items % 8 != 0 ? 1 : 0);
  } else if (__builtin_mul_overflow(total_items, bits_per_value / 8, &bytes) ||
             bytes > uint64_t(std::numeric_limits<int64_t>::max())) {
    return std::unexpected(
        page_damaged(fmt::format("{} values past the address range", total_items)));
  }
  auto out = columnar::MutableBuffer::for_overwrite(int64_t(bytes));
  // Bits are set into place, so the bytes they land in start cleared.
  if (bits_per_value == 1) std::memset(out.data(), 0, bytes);
  // Counts values, not bytes, so the same position works for 1-bit output, where a part may begin
  // in the middle of a byte that the part before it filled halfway.
  uint64_t at = 0;
  for (const TakenValues& part : taken) {
    const uint64_t count = part.items.end - part.items.start;
    QUARN_TRY(decompressor.decompress_into(part.values, part.chunk->num_values, part.items.start,
                                           count, out.data(), at));
    at += count;
  }
  return DataBlock(FixedWidthDataBlock{QuarnBuffer::borrowed(out.freeze()), bits_per_value,
                                       total_items, new_block_info()});
}

// Variable-width values that decompress straight into place: the ends of every part first,
// so that the bytes are allocated once at their total, then the bytes.
Result<DataBlock> decompress_taken_variable(const MiniBlockDecompressor& decompressor,
                                            std::span<const TakenValues> taken,
                                            uint64_t total_items) {
  // Keeps 4 * (total_items + 1), the size of the offsets buffer, within the signed 64-bit size
  // that the allocation takes.
  if (total_items >= uint64_t(std::numeric_limits<int64_t>::max()) / 4)
    return std::unexpected(
        page_damaged(fmt::format("{} values past the address range", total_items)));
  auto offsets = columnar::MutableBuffer::for_overwrite(int64_t(4 * (total_items + 1)));
  uint32_t* ends = offsets.typed_data<uint32_t>();
  ends[0] = 0;
  std::vector<uint64_t> sizes;
  sizes.reserve(taken.size());
  uint64_t at = 0, bytes = 0;
  for (const TakenValues& part : taken) {
    const uint64_t count = part.items.end - part.items.start;
    // Each part's ends go right after those already written and continue from the bytes so far.
    // Parts with values of 3 and 4 bytes, then 5 bytes, give the ends 0, 3, 7, 12; the second part
    // writes at ends + 3 with 7 as its base.
    QUARN_ASSIGN_OR_RETURN(uint64_t size, decompressor.variable_ends_into(
                                              part.values, part.chunk->num_values, part.items.start,
                                              count, ends + 1 + at, bytes));
    sizes.push_back(size);
    bytes += size;
    at += count;
  }
  auto data = columnar::MutableBuffer::for_overwrite(int64_t(bytes));
  uint64_t written = 0;
  // Must visit the parts in the same order as the first pass, since the ends already written fix
  // where each part's bytes belong. In the example above, the second part is written at byte 7
  // with size 5.
  for (size_t k = 0; k < taken.size(); ++k) {
    const TakenValues& part = taken[k];
    QUARN_TRY(decompressor.variable_values_into(part.values, part.chunk->num_values,
                                                part.items.start, part.items.end - part.items.start,
                                                data.data() + written, sizes[k]));
    written += sizes[k];
  }
  return DataBlock(VariableWidthBlock{QuarnBuffer::borrowed(data.freeze()),
                                      QuarnBuffer::borrowed(offsets.freeze()), 32, total_items,
                                      new_block_info()});
}

// Values that only decompress into blocks of their own (variable-width, structs): each
// chunk's block, then the taken rows of every block copied once into one output sized from
// them where the blocks say how much that is.
Result<DataBlock> decompress_taken_apart(const MiniBlockDecompressor& decompressor,
                                         const std::shared_ptr<const void>& owner,
                                         std::span<const TakenValues> taken) {
  std::vector<DataBlock> blocks;
  blocks.reserve(taken.size());
  uint64_t chunk_bytes = 0;
  std::optional<uint64_t> exact_bytes = 0;
  for (const TakenValues& part : taken) {
    const QuarnBuffer chunk = loaded_view(owner, part.chunk->data);
    chunk_bytes += chunk.size();
    // The whole chunk is decompressed even if only some of its rows are taken; the append below
    // picks out the rows.
    QUARN_ASSIGN_OR_RETURN(
        DataBlock values,
        decompressor.decompress(aligned_chunk_values(chunk, part.values, kChunkValueAlignment),
                                part.chunk->num_values));
    // The sum is exact only while every block can tell its size. The first one that cannot clears
    // it for good, and twice the stored chunk bytes is used as the estimate instead.
    if (exact_bytes) {
      const auto bytes = appended_bytes(values, part.items);
      exact_bytes = bytes ? std::optional(*exact_bytes + *bytes) : std::nullopt;
    }
    blocks.push_back(std::move(values));
  }
  DataBlockBuilder builder(exact_bytes ? *exact_bytes : 2 * chunk_bytes);
  for (size_t k = 0; k < blocks.size(); ++k) QUARN_TRY(builder.append(blocks[k], taken[k].items));
  return std::move(builder).finish();
}

}  // namespace

// Counts whole chunks, whatever share of their rows is taken, so a chunk split between two tasks
// counts in both.
uint64_t DecodeMiniBlockTask::input_bytes() const {
  uint64_t out = 0;
  for (const Piece& piece : pieces_) out += piece.chunk.data.size();
  return out;
}

// Can be called only on an expiring task, because a task is meant to be decoded once. Levels are
// gathered and ranges checked for all pieces before any value is decompressed, so a chunk with bad
// ranges fails the task before the output is allocated.
Result<DecodedPage> DecodeMiniBlockTask::decode() && {
  // First the levels of every chunk and the part of its values this task takes, so that
  // the output is allocated once at its final size rather than grown or over-reserved.
  std::vector<TakenValues> taken;
  taken.reserve(pieces_.size());
  std::optional<std::vector<uint16_t>> rep;
  std::optional<std::vector<uint16_t>> def;
  // Repetition and definition levels each have their own reader, so the pointers returned for one
  // chunk are valid together.
  ChunkLevelReader rep_reader(*page_->rep_decompressor, page_->no_rep_without_bytes);
  ChunkLevelReader def_reader(*page_->def_decompressor, page_->no_def_without_bytes);
  uint64_t level_offset = 0;
  uint64_t total_items = 0;
  // Each chunk's header is the first byte of it this thread reads, most often from memory
  // that the read wrote on another core: asking for all of them at once overlaps the waits.
  for (const Piece& piece : pieces_) __builtin_prefetch(piece.chunk.data.data());
  const std::shared_ptr<const void> owner = chunks_;
  for (const Piece& piece : pieces_) {
    const LoadedChunk& chunk = piece.chunk;
    QUARN_ASSIGN_OR_RETURN(ChunkParts parts, split_chunk(chunk.data));
    QUARN_ASSIGN_OR_RETURN(const auto* chunk_rep, rep_reader.read(owner, parts.rep));
    QUARN_ASSIGN_OR_RETURN(const auto* chunk_def, def_reader.read(owner, parts.def));
    ChunkLevels levels;
    if (*chunk_rep) levels.rep = **chunk_rep;
    if (*chunk_def) levels.def = **chunk_def;
    levels.max_rep = page_->max_rep;
    levels.max_visible = page_->max_visible_level;
    levels.num_values = chunk.num_values;
    // Two skips add up: the rows of the chunk that lie before the scheduled ones, and those that
    // earlier drains already took. With skips of 10 and 5 and 20 rows to take, the range is
    // 15..35.
    uint64_t start = piece.drain.chunk_instructions.rows_to_skip + piece.drain.rows_to_skip;
    RowRange64 rows{start, start + piece.drain.rows_to_take};
    if (rows.end < rows.start) {
      return std::unexpected(page_damaged("a chunk's rows pass the end of the address range"));
    }
    // Maps the rows to two ranges, one over the chunk's levels and one over its stored values.
    // They are checked and counted separately below, since the two need not cover the same
    // positions.
    QUARN_ASSIGN_OR_RETURN(ChunkRanges ranges,
                           map_row_range(rows, levels, piece.drain.preamble_action));
    // extend_levels copies this range through iterators without checking it, so the stored levels
    // must reach its end. A chunk without levels is exempt, as it contributes only zeros.
    if ((*chunk_rep && (*chunk_rep)->size() < ranges.levels.end) ||
        (*chunk_def && (*chunk_def)->size() < ranges.levels.end)) {
      return std::unexpected(page_damaged("a chunk's levels end before its rows"));
    }
    if (ranges.items.end < ranges.items.start || ranges.items.end > chunk.num_values) {
      return std::unexpected(
          page_damaged(fmt::format("items {}..{} of a chunk of {} values", ranges.items.start,
                                   ranges.items.end, chunk.num_values)));
    }
    // Both calls must come before level_offset grows: it has to count only the levels of earlier
    // chunks, or a list of levels created here would start with too many zeros.
    extend_levels(rep, *chunk_rep, ranges.levels, level_offset);
    extend_levels(def, *chunk_def, ranges.levels, level_offset);
    level_offset += ranges.levels.end - ranges.levels.start;
    total_items += ranges.items.end - ranges.items.start;
    taken.push_back({&chunk, parts.values, RowRange{ranges.items.start, ranges.items.end}});
  }
  const MiniBlockDecompressor& decompressor = *page_->value_decompressor;
  // The decompressor's abilities choose the path: a nonzero bit width writes fixed-width values
  // straight into one buffer, variable_into does the same for variable-width ones, and the rest go
  // through a block per chunk.
  const uint64_t bits_into = decompressor.bits_per_value_into();
  DataBlock data;
  if (bits_into != 0) {
    QUARN_ASSIGN_OR_RETURN(data,
                           decompress_taken_into(decompressor, taken, total_items, bits_into));
  } else if (decompressor.variable_into()) {
    QUARN_ASSIGN_OR_RETURN(data, decompress_taken_variable(decompressor, taken, total_items));
  } else {
    QUARN_ASSIGN_OR_RETURN(data, decompress_taken_apart(decompressor, owner, taken));
  }
  taken.clear();
  // With a dictionary the values decompressed so far are indices, which are replaced only after
  // all chunks are joined, so the lookup runs once over the whole output.
  if (dictionary_) {
    QUARN_ASSIGN_OR_RETURN(data, apply_dictionary(std::move(data), *dictionary_));
  }
  // Read before the call, because the block is moved into one of its arguments and C++ does not
  // fix the order in which arguments are set up.
  uint64_t items = data.num_values();
  return decoded_page(std::move(data), std::move(rep), std::move(def), page_->def_meaning, items);
}

}  // namespace quarn_encoding
