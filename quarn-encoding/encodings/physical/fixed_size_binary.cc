/*
 * Stores binary values of one fixed width as bare bytes, without their offsets, and makes the
 * offsets anew when reading. The encoder packs the values so that value i starts at i * width and
 * hands them to a child encoder as single bytes. To the child one row is one byte, so the
 * scheduler and the page decoder multiply row numbers by the width before passing them on. The
 * width is kept in the page's encoding, and the offset size is chosen by whoever creates the
 * scheduler.
 */
#include "quarn-encoding/encodings/physical/fixed_size_binary.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <vector>

namespace quarn_encoding {
namespace {

// Returns n * width bytes with value i at i * width; T is the block's offset type. The first loop
// checks each length and finds out whether the bytes already lie that way, in which case a slice
// is enough. Otherwise they are copied into a zeroed buffer.
template <class T>
Result<QuarnBuffer> fixed_bytes(const VariableWidthBlock& block, uint64_t width) {
  const auto* offsets = reinterpret_cast<const T*>(block.offsets.data());
  const uint64_t n = block.num_values;
  // n values need n + 1 offsets, and the loop below reads the last one.
  if (block.offsets.size() < (n + 1) * sizeof(T))
    return std::unexpected(quarn_core::QuarnError::internal(
        "FixedSizeBinaryEncoder got a variable-width block with too few offsets"));
  // Stays true while each value spans exactly width bytes.
  bool exact = true;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t length = uint64_t(offsets[i + 1]) - uint64_t(offsets[i]);
    // A null entry may span no bytes; it still takes its `width` bytes below, so that value
    // i stays at i * width.
    if (length == 0) {
      exact = false;
    } else if (length != width) {
      return std::unexpected(quarn_core::QuarnError::internal(fmt::format(
          "FixedSizeBinaryEncoder of width {} got a value of {} bytes", width, length)));
    }
  }
  // The first offset need not be 0. With width 4 and offsets 8, 12, 16 the slice begins at byte 8
  // and is 8 bytes long.
  const uint64_t start = n == 0 ? 0 : uint64_t(offsets[0]);
  if (exact) return block.data.slice_bytes(start, n * width);
  // With width 4 and offsets 0, 4, 4, 8 this is 12 bytes: value 0 at 0, zeros for the empty value
  // 1, and value 2 at 8.
  std::vector<uint8_t> bytes(n * width, 0);
  for (uint64_t i = 0; i < n; ++i)
    if (offsets[i + 1] != offsets[i])
      std::memcpy(bytes.data() + i * width, block.data.data() + offsets[i], width);
  return QuarnBuffer::owned(std::move(bytes));
}

// Drops the offsets and lets the child encode the packed bytes; the result carries the child's
// data under a description that adds the width.
class FixedSizeBinaryEncoder final : public ArrayEncoder {
 public:
  FixedSizeBinaryEncoder(std::unique_ptr<ArrayEncoder> bytes, uint64_t byte_width)
      : bytes_(std::move(bytes)), byte_width_(byte_width) {}
  std::string debug() const override {
    return fmt::format("FixedSizeBinaryEncoder {{ bytes_encoder: {}, byte_width: {} }}",
                       bytes_->debug(), byte_width_);
  }

  Result<EncodedBlock> encode(DataBlock data, const columnar::DataType&,
                              uint32_t& buffer_index) const override {
    const auto* variable = data.get_if<VariableWidthBlock>();
    if (variable == nullptr || byte_width_ == 0)
      return std::unexpected(quarn_core::QuarnError::internal(
          fmt::format("FixedSizeBinaryEncoder of width {} cannot encode a {} block", byte_width_,
                      data_block_name(data))));
    // Offsets are read as 64-bit when the block says so and as 32-bit otherwise.
    Result<QuarnBuffer> bytes = variable->bits_per_offset == 64
                                    ? fixed_bytes<int64_t>(*variable, byte_width_)
                                    : fixed_bytes<int32_t>(*variable, byte_width_);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    FixedWidthDataBlock fixed;
    fixed.data = std::move(*bytes);
    // The child sees single bytes, not whole values: 3 values of width 4 become 12 values of 8
    // bits.
    fixed.bits_per_value = 8;
    fixed.num_values = variable->num_values * byte_width_;
    QUARN_ASSIGN_OR_RETURN(
        auto encoded,
        bytes_->encode(DataBlock(std::move(fixed)),
                       columnar::DataType::fixed_size_binary(static_cast<int32_t>(byte_width_)),
                       buffer_index));
    EncodedBlock out;
    auto* fsb = out.encoding.mutable_fixed_size_binary();
    *fsb->mutable_bytes() = std::move(encoded.encoding);
    // Needed for reading, as the child's encoding describes only a run of bytes.
    fsb->set_byte_width(static_cast<uint32_t>(byte_width_));
    out.data = std::move(encoded.data);
    return out;
  }

 private:
  std::unique_ptr<ArrayEncoder> bytes_;
  uint64_t byte_width_;
};

// Offsets for rows of equal width, one more than there are rows: 3 rows of width 4 give 0, 4, 8,
// 12. The cast relies on the range check at the top of decode.
template <class T>
QuarnBuffer even_offsets(uint64_t num_rows, uint64_t width) {
  std::vector<T> offsets(num_rows + 1);
  for (uint64_t i = 0; i <= num_rows; ++i) offsets[i] = static_cast<T>(i * width);
  return QuarnBuffer::buffer_from_vec(std::move(offsets));
}

// Decodes a byte range through the child and puts computed offsets over it, so the rows come back
// as a variable-width block.
class FixedSizeBinaryPageDecoder final : public PageValueDecoder {
 public:
  FixedSizeBinaryPageDecoder(std::unique_ptr<PageValueDecoder> bytes, uint64_t byte_width,
                             uint32_t bytes_per_offset)
      : bytes_(std::move(bytes)), byte_width_(byte_width), bytes_per_offset_(bytes_per_offset) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    // Tested before anything is decoded. At width 1024, 2097151 rows fit, while one more makes
    // 2147483648 bytes, one past the largest int32_t.
    if (bytes_per_offset_ == 4 &&
        num_rows * byte_width_ > uint64_t(std::numeric_limits<int32_t>::max()))
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("{} values of {} bytes do not fit 32-bit offsets", num_rows, byte_width_)));
    // Rows become bytes: skipping 2 rows and taking 3 at width 4 skips 8 bytes and takes 12.
    QUARN_ASSIGN_OR_RETURN(auto bytes,
                           bytes_->decode(rows_to_skip * byte_width_, num_rows * byte_width_));
    auto* fixed = bytes.get_if<FixedWidthDataBlock>();
    // Another element width would mean the child's rows are not bytes, and the offsets made below
    // would not fit them.
    if (fixed == nullptr || fixed->bits_per_value != 8)
      return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
          "the bytes of a fixed-size binary page decoded as {}", data_block_name(bytes))));
    VariableWidthBlock block;
    block.data = std::move(fixed->data);
    block.offsets = bytes_per_offset_ == 4 ? even_offsets<int32_t>(num_rows, byte_width_)
                                           : even_offsets<int64_t>(num_rows, byte_width_);
    block.bits_per_offset = static_cast<uint8_t>(8 * bytes_per_offset_);
    block.num_values = num_rows;
    return DataBlock(std::move(block));
  }

 private:
  std::unique_ptr<PageValueDecoder> bytes_;
  uint64_t byte_width_;
  // 4 gives int32_t offsets and other values take the int64_t path, so 8 is the one other value
  // for which bits_per_offset agrees with the buffer.
  uint32_t bytes_per_offset_;
};

// Translates row ranges into byte ranges for the child and wraps the child's decoder once it is
// awaited.
class FixedSizeBinaryPageScheduler final : public PageScheduler {
 public:
  FixedSizeBinaryPageScheduler(std::unique_ptr<PageScheduler> bytes, uint32_t byte_width,
                               uint32_t bytes_per_offset)
      : bytes_(std::move(bytes)), byte_width_(byte_width), bytes_per_offset_(bytes_per_offset) {}
  std::string debug() const override {
    return fmt::format(
        "FixedSizeBinaryPageScheduler {{ bytes_scheduler: {}, byte_width: {}, bytes_per_offset: "
        "{} }}",
        bytes_->debug(), byte_width_, bytes_per_offset_);
  }
  Deferred<std::unique_ptr<PageValueDecoder>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                              EncodingsIo& io,
                                                              uint64_t priority) const override {
    const uint64_t w = byte_width_;
    std::vector<U64Range> bytes;
    bytes.reserve(ranges.size());
    // At width 4, rows {2, 5} become bytes {8, 20}. The ranges keep their order, so the decoder
    // can count rows across them by the same factor.
    for (const auto& r : ranges) bytes.push_back({r.start * w, r.end * w});
    auto pending = bytes_->schedule_ranges(bytes, io, priority);
    // Takes the width and offset size by value, so the closure does not read this scheduler's
    // fields later.
    return [pending = std::move(pending), w,
            per_offset = bytes_per_offset_]() mutable -> Result<std::unique_ptr<PageValueDecoder>> {
      QUARN_ASSIGN_OR_RETURN(auto bytes_decoder, pending());
      return std::make_unique<FixedSizeBinaryPageDecoder>(std::move(bytes_decoder), w, per_offset);
    };
  }

 private:
  std::unique_ptr<PageScheduler> bytes_;
  uint32_t byte_width_;
  uint32_t bytes_per_offset_;
};

}  // namespace

// byte_width must not be 0, and the values must be that long or empty; encode returns an internal
// error otherwise.
std::unique_ptr<ArrayEncoder> make_fixed_size_binary_encoder(
    std::unique_ptr<ArrayEncoder> bytes_encoder, uint64_t byte_width) {
  return std::make_unique<FixedSizeBinaryEncoder>(std::move(bytes_encoder), byte_width);
}

// byte_width has to be the one stored with the page, since both the byte ranges and the rebuilt
// offsets are computed from it.
std::unique_ptr<PageScheduler> make_fixed_size_binary_scheduler(
    std::unique_ptr<PageScheduler> bytes_scheduler, uint32_t byte_width,
    uint32_t bytes_per_offset) {
  return std::make_unique<FixedSizeBinaryPageScheduler>(std::move(bytes_scheduler), byte_width,
                                                        bytes_per_offset);
}

}  // namespace quarn_encoding
