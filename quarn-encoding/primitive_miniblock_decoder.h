#pragma once

// Reading mini-block pages (layout: primitive_miniblock.h): the page's state parsed once
// (chunk metadata, repetition index, dictionary), chunk reads for requested rows, and the
// decoder whose drains turn loaded chunks into data blocks with their levels.
//
// Chunks come back from storage at any alignment; their values are copied to aligned
// memory before a decompressor sees them unless they already are aligned. Dictionary pages
// hold 1-byte indices, replaced by the dictionary's entries after the chunks of a drain are
// joined.
//
// Every byte of a page is input: damaged metadata, chunks, levels or indices give errors.
// `MiniBlockPageDecoding` and `MiniBlockCacheableState` are immutable and shared; a
// decoder is used by one thread at a time and its tasks share its chunks read-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/objstore/bytes.h"
#include "quarn-encoding/decoder.h"
#include "quarn-encoding/primitive_miniblock.h"
#include "quarn-encoding/repdef.h"
#include "quarn-encoding/structural_compression.h"
#include "quarn-encoding/structural_page.h"

namespace quarn_encoding {

// What the description of a page says about decoding it.
struct MiniBlockPageDecoding {
  std::shared_ptr<const BlockDecompressor> rep_decompressor;
  std::shared_ptr<const BlockDecompressor> def_decompressor;
  std::shared_ptr<const MiniBlockDecompressor> value_decompressor;
  std::vector<LayerKind> def_meaning;
  uint16_t max_rep = 0;
  uint16_t max_visible_level = 0;
  uint64_t items_per_row = 1;
  uint64_t num_items = 0;
  uint32_t repetition_index_depth = 0;
  std::optional<pb::ArrayEncoding> dictionary;
  // Whether a chunk that stores no level bytes of the kind has none of its levels: what
  // the level decompressor makes of empty input, worked out once for the page rather than
  // per chunk. False also when that decode fails, so that each chunk reports the failure.
  bool no_rep_without_bytes = false;
  bool no_def_without_bytes = false;
  // Whether decoding the page's chunks only copies their values: plain values, no
  // dictionary, and no layer that owns a level.
  bool copies_only = false;
};

// Builds the decompressors of `layout`; refuses a missing compression, a stored layer
// value outside 1 to 6 and a dictionary that is neither values nor the binary block form.
Result<std::shared_ptr<const MiniBlockPageDecoding>> mini_block_page_decoding(
    const pb::MiniBlockLayout& layout, const DecompressorStrategy& strategy,
    uint64_t items_per_row);

// The per-page state that later reads of the same page reuse.
struct MiniBlockCacheableState {
  std::vector<ChunkMeta> chunk_meta;
  std::vector<RepIndexBlock> rep_index;
  std::shared_ptr<const DataBlock> dictionary;  // null without one
};

// The buffers of a page: [metadata, data, (dictionary), (repetition index)].
struct MiniBlockPageBuffers {
  uint64_t data_position = 0;
  std::optional<BufferSpan> dictionary;
  std::optional<BufferSpan> repetition_index;
  BufferSpan metadata;
};
Result<MiniBlockPageBuffers> mini_block_page_buffers(const MiniBlockPageDecoding& page,
                                                     std::span<const BufferSpan> buffers);

// Parses the loaded metadata, repetition index and dictionary buffers.
Result<MiniBlockCacheableState> parse_mini_block_state(
    const MiniBlockPageDecoding& page, const MiniBlockPageBuffers& buffers,
    std::span<const uint8_t> metadata, std::optional<std::span<const uint8_t>> repetition_index,
    std::optional<objstore::Bytes> dictionary, const DecompressorStrategy& strategy);

// One loaded chunk: a view of its bytes (at any alignment) in the read that loaded it.
struct LoadedChunk {
  std::span<const uint8_t> data;
  uint64_t num_values = 0;
  size_t chunk_idx = 0;
};

// The chunks of one read and the loaded bytes behind them, held in one block that the
// decoder and every task drained from it share: a read holds thousands of small chunks,
// and a handle per chunk would cost an allocation and reference counts each.
struct LoadedChunks {
  std::vector<objstore::Bytes> bytes;
  std::vector<LoadedChunk> chunks;  // in read order
};

class MiniBlockDecoder final : public StructuralPageDecoder {
 public:
  MiniBlockDecoder(std::shared_ptr<const MiniBlockPageDecoding> page,
                   std::shared_ptr<const DataBlock> dictionary,
                   std::shared_ptr<const LoadedChunks> loaded_chunks,
                   std::vector<ChunkInstructions> instructions, uint64_t num_rows);
  std::string debug() const override;
  Result<std::unique_ptr<DecodePageTask>> drain(uint64_t num_rows) override;
  uint64_t num_rows() const override { return num_rows_; }

 private:
  std::shared_ptr<const MiniBlockPageDecoding> page_;
  std::shared_ptr<const DataBlock> dictionary_;
  std::shared_ptr<const LoadedChunks> loaded_chunks_;
  size_t next_chunk_ = 0;  // the first chunk a later drain may still read
  ChunkDrainer instructions_;
  uint64_t num_rows_;
  uint64_t rows_drained_ = 0;
};

// Plans the chunks of `ranges` (page-relative rows) and submits their reads as one
// request; the returned wait builds the decoder when they arrive.
Result<Deferred<std::unique_ptr<MiniBlockDecoder>>> schedule_mini_block_ranges(
    std::shared_ptr<const MiniBlockPageDecoding> page,
    std::shared_ptr<const MiniBlockCacheableState> state, const std::vector<U64Range>& ranges,
    EncodingsIo& io, uint64_t priority);

// Decodes one drained chunk piece after another into one block (the dictionary applied)
// and the levels of the pieces.
class DecodeMiniBlockTask final : public DecodePageTask {
 public:
  // A copy of the chunk's view, so that a decode reads the drain's pieces in one pass and
  // not the chunk list behind them.
  struct Piece {
    ChunkDrainInstructions drain;
    LoadedChunk chunk;
  };
  // `chunks` holds the bytes every piece views.
  DecodeMiniBlockTask(std::shared_ptr<const MiniBlockPageDecoding> page,
                      std::shared_ptr<const DataBlock> dictionary,
                      std::shared_ptr<const LoadedChunks> chunks, std::vector<Piece> pieces)
      : page_(std::move(page)),
        dictionary_(std::move(dictionary)),
        chunks_(std::move(chunks)),
        pieces_(std::move(pieces)) {}
  Result<DecodedPage> decode() && override;
  // The bytes of the chunks the pieces read.
  uint64_t input_bytes() const override;
  bool copies_only() const override { return page_->copies_only; }

 private:
  std::shared_ptr<const MiniBlockPageDecoding> page_;
  std::shared_ptr<const DataBlock> dictionary_;
  std::shared_ptr<const LoadedChunks> chunks_;
  std::vector<Piece> pieces_;
};

}  // namespace quarn_encoding
