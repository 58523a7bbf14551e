/*
 * Reads pages that store one bit per row. The scheduler turns row ranges into byte ranges of the
 * page buffer, requests them together and returns a deferred step that joins the fetched buffers
 * with the bit offset and length saved for each range. The decoder then walks those chunks in
 * order and copies the wanted bits into a new block that starts at bit 0. Buffers and ranges are
 * matched by position, so the reply must keep the request's order.
 */
#include "quarn-encoding/encodings/physical/bitmap.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/columnar/bitmap.h"

namespace quarn_encoding {
namespace {

struct BitmapChunk {
  objstore::Bytes data;
  uint64_t bit_offset = 0;
  uint64_t length = 0;
};

class DenseBitmapDecoder final : public PageValueDecoder {
 public:
  explicit DenseBitmapDecoder(std::vector<BitmapChunk> chunks) : chunks_(std::move(chunks)) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    std::vector<uint8_t> bits((num_rows + 7) / 8, 0);
    uint64_t skip = rows_to_skip;
    uint64_t out = 0;
    for (const auto& chunk : chunks_) {
      if (out == num_rows) break;
      // A chunk wholly inside the skipped rows is passed over. With chunks of 5 and 10 rows and a
      // skip of 7, the first leaves a skip of 2 and copying starts at row 2 of the second.
      if (chunk.length <= skip) {
        skip -= chunk.length;
        continue;
      }
      const uint64_t take = std::min(num_rows - out, chunk.length - skip);
      const uint64_t first = chunk.bit_offset + skip;
      // The copy has no bounds check of its own here, so a buffer shorter than the last bit needed
      // must be refused first.
      if ((first + take + 7) / 8 > chunk.data.size())
        return std::unexpected(quarn_core::invalid_input_error_owned(
            fmt::format("a bitmap page holds {} bytes where {} bits were requested",
                        chunk.data.size(), first + take)));
      const auto* src = reinterpret_cast<const uint8_t*>(chunk.data.data());
      columnar::bit_util::copy_bits(src, int64_t(first), int64_t(take), bits.data(), int64_t(out));
      out += take;
      skip = 0;
    }
    if (out != num_rows)
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("a bitmap page decoder holds {} of the {} rows asked for", out, num_rows)));
    FixedWidthDataBlock block;
    block.data = QuarnBuffer::owned(std::move(bits));
    block.bits_per_value = 1;
    block.num_values = num_rows;
    return DataBlock(std::move(block));
  }
  bool is_light(uint64_t, uint64_t) const override { return true; }

 private:
  std::vector<BitmapChunk> chunks_;
};

class DenseBitmapScheduler final : public PageScheduler {
 public:
  explicit DenseBitmapScheduler(uint64_t buffer_offset) : buffer_offset_(buffer_offset) {}

  std::string debug() const override {
    return fmt::format("DenseBitmapScheduler {{ buffer_offset: {} }}", buffer_offset_);
  }

  Deferred<std::unique_ptr<PageValueDecoder>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                              EncodingsIo& io,
                                                              uint64_t priority) const override {
    std::vector<U64Range> bytes;
    std::vector<BitmapChunk> chunks;
    for (const auto& range : ranges) {
      // The start rounds down and the end rounds up to whole bytes: rows 10..20 fetch bytes 1..3,
      // and the chunk keeps bit offset 2 and length 10.
      bytes.push_back({buffer_offset_ + range.start / 8, buffer_offset_ + (range.end + 7) / 8});
      chunks.push_back({{}, range.start % 8, range.end - range.start});
    }
    auto pending = io.request_ranges(std::move(bytes), priority);
    return [pending = std::move(pending),
            chunks = std::move(chunks)]() mutable -> Result<std::unique_ptr<PageValueDecoder>> {
      QUARN_ASSIGN_OR_RETURN(auto buffers, pending());
      // The loop below indexes both lists with one counter, so their sizes must agree.
      if (buffers.size() != chunks.size())
        return std::unexpected(quarn_core::QuarnError::internal("bitmap request lost a range"));
      for (size_t i = 0; i < chunks.size(); ++i) chunks[i].data = std::move(buffers[i]);
      return std::make_unique<DenseBitmapDecoder>(std::move(chunks));
    };
  }

 private:
  uint64_t buffer_offset_;
};

}  // namespace

std::unique_ptr<PageScheduler> make_dense_bitmap_scheduler(uint64_t buffer_offset) {
  return std::make_unique<DenseBitmapScheduler>(buffer_offset);
}

}  // namespace quarn_encoding
