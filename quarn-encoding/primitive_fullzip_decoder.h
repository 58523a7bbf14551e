#pragma once

// Reading full-zip pages (layout: primitive_fullzip.h): the scheduler turns requested rows
// into byte ranges (at a fixed stride, or through the repetition index with a second
// request), and the decoders cut the loaded bytes into drains of whole rows.
//
// Fixed-width decoders keep the loaded buffers and walk them drain by drain; their tasks
// unzip levels and values. Variable-width pages are unzipped once when they arrive; drains
// then slice the unzipped offsets and levels by the row markers and share the value bytes.
//
// Every byte of a page is input: damaged words, lengths or index entries give errors. The
// scheduler and `FullZipDecodeDetails` are immutable and shared; a decoder is used by one
// thread at a time.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quarn-encoding/decoder.h"
#include "quarn-encoding/primitive_fullzip.h"
#include "quarn-encoding/structural_compression.h"
#include "quarn-encoding/structural_page.h"

namespace quarn_encoding {

struct FullZipDecodeDetails {
  std::variant<std::shared_ptr<const FixedWidthPerValueDecompressor>,
               std::shared_ptr<const PerValueDecompressor>>
      value_decompressor;
  std::vector<LayerKind> def_meaning;
  FullZipItems items;  // control word kind, max_rep, max_visible_def
  uint64_t items_per_row = 1;

  bool is_fixed() const { return value_decompressor.index() == 0; }
};

struct FullZipRepIndexDetails {
  uint64_t buf_position = 0;
  uint64_t bytes_per_value = 0;
};

class FullZipScheduler : public std::enable_shared_from_this<FullZipScheduler> {
 public:
  // `buffers`: the page's buffer table; `rows_in_page`: the page's rows.
  static Result<std::shared_ptr<const FullZipScheduler>> create(
      const pb::FullZipLayout& layout, std::span<const BufferSpan> buffers, uint64_t rows_in_page,
      uint64_t priority, uint64_t items_per_row, const DecompressorStrategy& strategy);

  std::string debug() const;
  // `ranges`: page-relative rows, ascending. Submits the first request now; the wait
  // builds the decoder and needs `io` to outlive it.
  Result<Deferred<std::unique_ptr<StructuralPageDecoder>>> schedule_ranges(
      const std::vector<U64Range>& ranges, EncodingsIo& io) const;

  const FullZipDecodeDetails& details() const { return *details_; }
  const std::optional<FullZipRepIndexDetails>& rep_index() const { return rep_index_; }

 private:
  FullZipScheduler() = default;
  Result<std::unique_ptr<StructuralPageDecoder>> decoder_for(std::vector<objstore::Bytes> loaded,
                                                             uint64_t rows) const;

  uint64_t data_buf_position_ = 0;
  uint64_t data_buf_size_ = 0;
  std::optional<FullZipRepIndexDetails> rep_index_;
  uint64_t priority_ = 0;
  uint64_t rows_in_page_ = 0;
  uint32_t bits_per_offset_ = 32;
  std::shared_ptr<const FullZipDecodeDetails> details_;
};

class FixedFullZipDecoder final : public StructuralPageDecoder {
 public:
  FixedFullZipDecoder(std::shared_ptr<const FullZipDecodeDetails> details,
                      std::deque<QuarnBuffer> data, uint64_t num_rows);
  std::string debug() const override;
  Result<std::unique_ptr<DecodePageTask>> drain(uint64_t num_rows) override;
  uint64_t num_rows() const override { return num_rows_; }

 private:
  std::shared_ptr<const FullZipDecodeDetails> details_;
  std::deque<QuarnBuffer> data_;
  uint64_t offset_in_current_ = 0;
  uint64_t bytes_per_value_;
  uint64_t num_rows_;
  uint64_t rows_drained_ = 0;
};

class VariableFullZipDecoder final : public StructuralPageDecoder {
 public:
  // Refuses an unzip whose row markers do not count `num_rows` rows.
  static Result<std::unique_ptr<VariableFullZipDecoder>> create(
      std::shared_ptr<const FullZipDecodeDetails> details, VariableUnzip unzipped,
      uint64_t num_rows);
  std::string debug() const override;
  Result<std::unique_ptr<DecodePageTask>> drain(uint64_t num_rows) override;
  uint64_t num_rows() const override { return num_rows_; }

 private:
  std::shared_ptr<const FullZipDecodeDetails> details_;
  std::shared_ptr<const VariableUnzip> unzipped_;
  columnar::Buffer data_;
  uint64_t current_idx_ = 0;
  uint64_t num_rows_ = 0;

  VariableFullZipDecoder() = default;
};

}  // namespace quarn_encoding
