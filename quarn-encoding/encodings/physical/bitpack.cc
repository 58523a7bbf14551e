/*
 * Reads pages whose values are packed back to back at one bit width and widens them to whole
 * bytes. The scheduler checks the widths, maps each row range to the bytes it touches and notes
 * where the values begin and end inside those bytes. Once the bytes arrive, the deferred step
 * hands buffers and notes to the decoder, which treats the buffers as one run of rows. The decoder
 * works out how many values a buffer holds from its real size, so a short read shows up as missing
 * rows.
 */
#include "quarn-encoding/encodings/physical/bitpack.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/log.h"
#include "platform/columnar/bitmap.h"

namespace quarn_encoding {
namespace {

using quarn_core::QuarnError;

constexpr std::string_view kTarget = "quarn_encoding::encodings::physical::bitpack";

QuarnError refused(std::string message) {
  return quarn_core::invalid_input_error_owned(std::move(message));
}

// Where one fetched range's values start and end inside its bytes.
struct RangeBits {
  uint8_t start_bit = 0;
  std::optional<uint8_t> end_bit;  // valid bits of the last byte, when it is not whole
};

class LegacyBitpackedPageDecoder final : public PageValueDecoder {
 public:
  LegacyBitpackedPageDecoder(std::vector<objstore::Bytes> buffers, std::vector<RangeBits> bits,
                             uint64_t bits_per_value, uint64_t uncompressed_bits_per_value,
                             bool is_signed)
      : buffers_(std::move(buffers)),
        bits_(std::move(bits)),
        bits_per_value_(bits_per_value),
        uncompressed_bits_per_value_(uncompressed_bits_per_value),
        signed_(is_signed) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    uint64_t held = 0;
    for (size_t i = 0; i < buffers_.size(); ++i) held += value_count(i);
    // Written as a subtraction so that a huge rows_to_skip + num_rows cannot wrap round and pass
    // the test.
    if (rows_to_skip > held || num_rows > held - rows_to_skip)
      return std::unexpected(
          refused(fmt::format("a bit-packed page holds {} of the rows asked for, not rows {}..{}",
                              held, rows_to_skip, rows_to_skip + num_rows)));
    const uint64_t slot = uncompressed_bits_per_value_ / 8;
    std::vector<uint8_t> out(slot * num_rows, 0);
    // Shifting a 64-bit number by 64 is undefined in C++, so full width has its own case. A width
    // of 3 gives the mask 0b111.
    const uint64_t mask =
        bits_per_value_ == 64 ? ~uint64_t(0) : (uint64_t(1) << bits_per_value_) - 1;
    const bool extend = signed_ && bits_per_value_ < uncompressed_bits_per_value_;
    uint64_t skip = rows_to_skip;
    uint64_t taken = 0;
    for (size_t i = 0; i < buffers_.size() && taken < num_rows; ++i) {
      const uint64_t count = value_count(i);
      if (skip >= count) {
        skip -= count;
        continue;
      }
      const auto* bytes = reinterpret_cast<const uint8_t*>(buffers_[i].data());
      const int64_t end_bit = int64_t(8 * buffers_[i].size());
      // The first value of a buffer need not start on a byte boundary, and rows still to be
      // skipped move the position on by whole values. After the first buffer that is used, skip is
      // 0.
      uint64_t bit = bits_[i].start_bit + skip * bits_per_value_;
      const uint64_t take = std::min(count - skip, num_rows - taken);
      skip = 0;
      for (uint64_t r = 0; r < take; ++r, bit += bits_per_value_) {
        // The loaded word can also carry bits of the values that follow, which the mask removes.
        uint64_t value = columnar::bit_util::load_word(bytes, int64_t(bit), end_bit) & mask;
        // Copies the stored sign bit into the higher bits. At width 3, the stored 0b101 has bit 2
        // set, so the OR with ~mask turns it into -3.
        if (extend && (value >> (bits_per_value_ - 1)) & 1) value |= ~mask;
        // Bytes go out lowest first whatever the host's byte order; 0x0102 in a 16-bit slot
        // becomes 02 01. Sign bits above the slot are dropped.
        for (uint64_t b = 0; b < slot; ++b) out[(taken + r) * slot + b] = uint8_t(value >> (8 * b));
      }
      taken += take;
    }
    FixedWidthDataBlock block;
    block.data = QuarnBuffer::owned(std::move(out));
    block.bits_per_value = uncompressed_bits_per_value_;
    block.num_values = num_rows;
    return DataBlock(std::move(block));
  }

 private:
  // Whole values held by buffer i between its start and end bit offsets.
  uint64_t value_count(size_t i) const {
    // Rows 3..6 at 3 bits are stream bits 9..18, so bytes 1..3 are fetched with start_bit 1 and
    // end_bit 2. Of 16 bits, 1 + 6 are unused, which leaves 9 bits or 3 values. A truncated buffer
    // can hold fewer bits than are unused, and the test below then gives 0 instead of a wrapped
    // difference.
    const uint64_t bits = 8 * uint64_t(buffers_[i].size());
    const uint64_t unused =
        bits_[i].start_bit + (bits_[i].end_bit ? 8 - uint64_t(*bits_[i].end_bit) : 0);
    return bits < unused ? 0 : (bits - unused) / bits_per_value_;
  }

  std::vector<objstore::Bytes> buffers_;
  std::vector<RangeBits> bits_;
  uint64_t bits_per_value_;
  uint64_t uncompressed_bits_per_value_;
  bool signed_;
};

class BitpackedScheduler final : public PageScheduler {
 public:
  BitpackedScheduler(uint64_t bits_per_value, uint64_t uncompressed_bits_per_value,
                     uint64_t buffer_offset, bool is_signed)
      : bits_per_value_(bits_per_value),
        uncompressed_bits_per_value_(uncompressed_bits_per_value),
        buffer_offset_(buffer_offset),
        signed_(is_signed) {}

  std::string debug() const override {
    return fmt::format(
        "BitpackedScheduler {{ bits_per_value: {}, uncompressed_bits_per_value: {}, "
        "buffer_offset: {}, signed: {} }}",
        bits_per_value_, uncompressed_bits_per_value_, buffer_offset_, signed_);
  }

  Deferred<std::unique_ptr<PageValueDecoder>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                              EncodingsIo& io,
                                                              uint64_t priority) const override {
    using Out = Result<std::unique_ptr<PageValueDecoder>>;
    const uint64_t b = bits_per_value_;
    const uint64_t u = uncompressed_bits_per_value_;
    // The decoder relies on these limits: it divides by b, shifts by b - 1 and writes u / 8 bytes
    // per value into a 64-bit word's worth of slots.
    if (b == 0 || u % 8 != 0 || u == 0 || u > 64 || b > u) {
      return deferred_error<std::unique_ptr<PageValueDecoder>>(refused(fmt::format(
          "a bit-packed page of {}-bit values stored at {} bits cannot be read", u, b)));
    }
    std::vector<U64Range> bytes;
    std::vector<RangeBits> bits;
    bytes.reserve(ranges.size());
    bits.reserve(ranges.size());
    uint64_t lowest = UINT64_MAX;
    uint64_t highest = 0;
    for (const U64Range& range : ranges) {
      // Bit positions as 128-bit numbers: row numbers come from stored row counts.
      const unsigned __int128 start_bit = (unsigned __int128)range.start * b;
      const unsigned __int128 end_bit = (unsigned __int128)range.end * b;
      const unsigned __int128 first = buffer_offset_ + start_bit / 8;
      const unsigned __int128 last = buffer_offset_ + (end_bit + 7) / 8;
      // For a range that runs forward, first is at most last, so this one test covers both
      // narrowing casts below.
      if (last > UINT64_MAX || range.end < range.start) {
        return deferred_error<std::unique_ptr<PageValueDecoder>>(refused(fmt::format(
            "bit-packed rows {}..{} lie past the end of any file", range.start, range.end)));
      }
      bytes.push_back({uint64_t(first), uint64_t(last)});
      RangeBits range_bits;
      range_bits.start_bit = uint8_t(start_bit % 8);
      // When the range ends on a byte boundary end_bit stays unset, and value_count then treats
      // the last byte as fully used.
      if (end_bit % 8 != 0) range_bits.end_bit = uint8_t(end_bit % 8);
      bits.push_back(range_bits);
      lowest = std::min(lowest, uint64_t(first));
      highest = std::max(highest, uint64_t(last));
    }
    base::log_trace(kTarget, "Scheduling I/O for {} ranges spread across byte range {}..{}",
                    bytes.size(), lowest, highest);
    auto pending = io.request_ranges(std::move(bytes), priority);
    // The step captures the widths and the sign flag by value and holds no pointer to this
    // scheduler. It moves its captures into the decoder, so it is meant to run once.
    return [pending = std::move(pending), bits = std::move(bits), b, u,
            is_signed = signed_]() mutable -> Out {
      QUARN_ASSIGN_OR_RETURN(auto buffers, pending());
      if (buffers.size() != bits.size())
        return std::unexpected(refused(fmt::format(
            "{} buffers came back for {} bit-packed byte ranges", buffers.size(), bits.size())));
      return std::make_unique<LegacyBitpackedPageDecoder>(std::move(buffers), std::move(bits), b, u,
                                                          is_signed);
    };
  }

 private:
  uint64_t bits_per_value_;
  uint64_t uncompressed_bits_per_value_;
  uint64_t buffer_offset_;
  bool signed_;
};

}  // namespace

std::unique_ptr<PageScheduler> make_legacy_bitpacked_scheduler(uint64_t bits_per_value,
                                                               uint64_t uncompressed_bits_per_value,
                                                               uint64_t buffer_offset,
                                                               bool is_signed) {
  return std::make_unique<BitpackedScheduler>(bits_per_value, uncompressed_bits_per_value,
                                              buffer_offset, is_signed);
}

}  // namespace quarn_encoding
