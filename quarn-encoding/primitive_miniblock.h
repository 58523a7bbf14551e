#pragma once

// The byte layout of mini-block pages and the reader-side algorithms that depend only on it:
// the chunk metadata words, the repetition index, planning chunk reads for row ranges,
// draining planned rows, and mapping a row range inside one chunk to items and levels.
//
// Buffers of a page: [metadata, chunk data, (dictionary), (repetition index)].
//
// Chunk metadata (stored): one little-endian u16 per chunk; bits 0-3 hold log2 of the
// chunk's value count (ignored for the last chunk, which holds the rest of `num_items`),
// bits 4-15 the chunk size in 8-byte units minus one.
//
// Chunk (stored): u16 R, u16 D, u16 V (byte lengths), R bytes of repetition levels, D bytes
// of definition levels, zeros to a multiple of 8, V bytes of values, zeros to a multiple of
// 8. Levels are 16-bit words.
//
// Repetition index (stored): little-endian u64 words, `depth` + 1 per chunk; the first is
// the number of rows ending in the chunk, the second the number of level entries of a row
// that continues into the next chunk.
//
// Every function treats page bytes as input: a damaged page gives an `InvalidInput` error,
// never a stop. Plain functions and values, thread-compatible.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "quarn-core/error.h"
#include "quarn-encoding/buffer.h"

namespace quarn_encoding {

// Stored bounds of the layout.
inline constexpr uint64_t kMiniBlockMaxChunkBytes = 16 * 1024;
inline constexpr uint64_t kMiniBlockChunkHeaderBytes = 6;
inline constexpr uint64_t kMiniBlockChunkAlignment = 8;

struct ChunkMeta {
  uint64_t num_values = 0;
  uint64_t chunk_size_bytes = 0;
  uint64_t offset_bytes = 0;  // file position
  friend bool operator==(const ChunkMeta&, const ChunkMeta&) = default;
};

// `data_position`: the file position of the chunk data buffer.
Result<std::vector<ChunkMeta>> parse_chunk_metadata(std::span<const uint8_t> meta_bytes,
                                                    uint64_t num_items, uint64_t data_position);
// The metadata word of a chunk of `size_bytes` (a multiple of 8, 8 to 32768) holding
// 2^`log_values` values.
uint16_t chunk_metadata_word(uint64_t size_bytes, uint8_t log_values);

struct RepIndexBlock {
  uint64_t first_row = 0;
  uint64_t starts_including_trailer = 0;
  bool has_preamble = false;
  bool has_trailer = false;
  friend bool operator==(const RepIndexBlock&, const RepIndexBlock&) = default;
};

// `rep_index_bytes` is absent when the page has no repetition index (depth 0).
Result<std::vector<RepIndexBlock>> build_repetition_index(
    std::optional<std::span<const uint8_t>> rep_index_bytes, uint64_t depth,
    std::span<const ChunkMeta> chunks);

// The stored words (depth 1) of the chunks' repetition levels, `max_rep` being the number
// of list layers.
std::vector<uint64_t> write_repetition_index(
    std::span<const std::vector<uint16_t>> chunk_rep_levels, uint16_t max_rep);

enum class PreambleAction : uint8_t { Take, Skip, Absent };

struct ChunkInstructions {
  size_t chunk_idx = 0;
  PreambleAction preamble = PreambleAction::Absent;
  uint64_t rows_to_skip = 0;
  // Wraps modulo 2^64: a chunk that holds only the middle of a row takes 2^64 - 1.
  uint64_t rows_to_take = 0;
  bool take_trailer = false;
  friend bool operator==(const ChunkInstructions&, const ChunkInstructions&) = default;
};

struct RowRange64 {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const RowRange64&, const RowRange64&) = default;
};

// `ranges`: page-relative, ascending, non-overlapping. Refuses ranges past the page's rows.
Result<std::vector<ChunkInstructions>> plan_chunk_reads(std::span<const RepIndexBlock> blocks,
                                                        std::span<const RowRange64> ranges);

// The distinct chunks of `instructions` in order of first appearance.
std::vector<size_t> chunks_to_read(std::span<const ChunkInstructions> instructions);

struct ChunkDrainInstructions {
  ChunkInstructions chunk_instructions;
  uint64_t rows_to_skip = 0;
  uint64_t rows_to_take = 0;
  PreambleAction preamble_action = PreambleAction::Absent;
  friend bool operator==(const ChunkDrainInstructions&, const ChunkDrainInstructions&) = default;
};

// Consumes planned instructions drain by drain; `skip_in_chunk` carries over.
class ChunkDrainer {
 public:
  explicit ChunkDrainer(std::vector<ChunkInstructions> instructions)
      : pending_(instructions.begin(), instructions.end()) {}
  // The pieces of the next `items` rows (rows × items per row). Refuses a drain past the
  // planned rows and a preamble that the chunk lacks.
  Result<std::vector<ChunkDrainInstructions>> drain(uint64_t items);
  bool done() const { return pending_.empty(); }

 private:
  std::deque<ChunkInstructions> pending_;
  uint64_t skip_in_chunk_ = 0;
};

// The parts of one loaded chunk, as views into its bytes.
struct ChunkParts {
  std::span<const uint8_t> rep;
  std::span<const uint8_t> def;
  std::span<const uint8_t> values;
};
Result<ChunkParts> split_chunk(std::span<const uint8_t> chunk);
// The chunk of plain 16-bit levels (either list may be empty) and compressed values, padded
// as stored. Refuses parts whose lengths do not fit the 16-bit header fields.
Result<std::vector<uint8_t>> encode_mini_block_chunk(std::span<const uint16_t> rep,
                                                     std::span<const uint16_t> def,
                                                     std::span<const uint8_t> values);

// Levels read from `bytes` (any alignment); an odd length is refused.
Result<std::vector<uint16_t>> read_levels(std::span<const uint8_t> bytes);

// The chunk's values as a buffer whose start is aligned to `alignment`: a view of `chunk`
// when it already is, else a copy. Chunks come back from storage at any alignment, and the
// decompressors read typed words.
QuarnBuffer aligned_chunk_values(const QuarnBuffer& chunk, std::span<const uint8_t> values,
                                 uint64_t alignment);

struct ChunkRanges {
  RowRange64 items;
  RowRange64 levels;
  friend bool operator==(const ChunkRanges&, const ChunkRanges&) = default;
};

struct ChunkLevels {
  std::optional<std::span<const uint16_t>> rep;
  std::optional<std::span<const uint16_t>> def;
  uint16_t max_rep = 0;
  uint16_t max_visible = 0;
  uint64_t num_values = 0;
};

Result<ChunkRanges> map_row_range(RowRange64 range, const ChunkLevels& levels,
                                  PreambleAction preamble);

}  // namespace quarn_encoding
