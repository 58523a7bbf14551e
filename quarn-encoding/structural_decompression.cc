// The decompressors of the 2.1 layout and the strategy that builds them from descriptions.
// Descriptions and bytes come from files: every check returns an error.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "platform/columnar/bitmap.h"
#include "quarn-encoding/encodings/physical/bitpack_fastlanes.h"
#include "quarn-encoding/internal/structural_common.h"
#include "quarn-encoding/structural_compression.h"

namespace quarn_encoding {

namespace {

using internal::damaged;
using internal::load_u32;
using internal::not_supported;
using internal::store_u32;

// Testing `first` before subtracting keeps `num_values - first` from wrapping below zero. With 10
// values, first 8 and count 3 are refused because 3 > 2, while first 10 with count 0 passes as an
// empty range.
Result<void> check_taken(uint64_t first, uint64_t count, uint64_t num_values) {
  if (first > num_values || count > num_values - first) {
    return std::unexpected(damaged(
        fmt::format("values {}..+{} asked of a chunk of {} values", first, count, num_values)));
  }
  return {};
}

// Flat values need no decoding, so one class serves mini-block chunks, blocks and per-value data.
// The `decompress` forms move the buffer they are given into the block; `decompress_into` is the
// form that copies.
class ValueDecompressor final : public MiniBlockDecompressor,
                                public BlockDecompressor,
                                public FixedWidthPerValueDecompressor {
 public:
  // `bytes_per_value` must not be 0, since the size checks divide by it. `value_decompressor`
  // refuses such descriptions before it builds one.
  explicit ValueDecompressor(uint64_t bytes_per_value) : bytes_per_value_(bytes_per_value) {}
  std::string debug() const override {
    return fmt::format("ValueDecompressor {{ bytes_per_value: {} }}", bytes_per_value_);
  }
  Result<DataBlock> decompress(QuarnBuffer bytes, uint64_t num_values) const override {
    // The division comes first because it bounds `num_values` by the real byte count, so the
    // product in the second test cannot overflow. The second test then demands an exact fit: 12
    // bytes of 4-byte values pass for 3 values, but not for 2 or 4.
    if (bytes.size() / bytes_per_value_ < num_values ||
        bytes.size() != num_values * bytes_per_value_) {
      return std::unexpected(damaged(fmt::format("a value chunk of {} bytes for {} values of {}",
                                                 bytes.size(), num_values, bytes_per_value_)));
    }
    return block(std::move(bytes), num_values);
  }
  Result<DataBlock> decompress(QuarnBuffer bytes) const override {
    // A block arrives without a count, so the count is derived from the length. It has to be read
    // here, before the next line moves `bytes` away.
    uint64_t n = bytes.size() / bytes_per_value_;
    return block(std::move(bytes), n);
  }
  uint64_t bits_per_value_into() const override { return 8 * bytes_per_value_; }
  bool copies_values() const override { return true; }
  // `first`, `count` and `at` count values, not bytes. With 4-byte values, first 2, count 3 and at
  // 5 copy 12 bytes from byte 8 of the chunk to byte 20 of `out`, which must already have room for
  // `at + count` values.
  Result<void> decompress_into(std::span<const uint8_t> bytes, uint64_t num_values, uint64_t first,
                               uint64_t count, uint8_t* out, uint64_t at) const override {
    if (bytes.size() / bytes_per_value_ < num_values ||
        bytes.size() != num_values * bytes_per_value_) {
      return std::unexpected(damaged(fmt::format("a value chunk of {} bytes for {} values of {}",
                                                 bytes.size(), num_values, bytes_per_value_)));
    }
    // This relies on the size check above: once `num_values` is tied to the chunk's length, a
    // range inside `num_values` is also inside the bytes that `memcpy` reads.
    QUARN_TRY(check_taken(first, count, num_values));
    std::memcpy(out + at * bytes_per_value_, bytes.data() + first * bytes_per_value_,
                count * bytes_per_value_);
    return {};
  }
  // Per-value data already has the shape of the result, so the block passes through with its own
  // width and count.
  Result<DataBlock> decompress(FixedWidthDataBlock values) const override {
    return DataBlock(std::move(values));
  }
  uint64_t bits_per_value() const override { return 8 * bytes_per_value_; }

 private:
  DataBlock block(QuarnBuffer bytes, uint64_t n) const {
    FixedWidthDataBlock out;
    out.data = std::move(bytes);
    out.bits_per_value = 8 * bytes_per_value_;
    out.num_values = n;
    return DataBlock(std::move(out));
  }
  uint64_t bytes_per_value_;
};

// Boolean chunks: the values' bits, least significant first, in whole bytes.
class BitDecompressor final : public MiniBlockDecompressor {
 public:
  std::string debug() const override { return "BitDecompressor"; }
  Result<DataBlock> decompress(QuarnBuffer bytes, uint64_t num_values) const override {
    // The last byte may be partly used, so the count is rounded up to whole bytes: 10 values need
    // exactly 2 bytes, and 17 need 3.
    if (bytes.size() != (num_values + 7) / 8) {
      return std::unexpected(
          damaged(fmt::format("a bit chunk of {} bytes for {} values", bytes.size(), num_values)));
    }
    FixedWidthDataBlock out;
    out.data = std::move(bytes);
    out.bits_per_value = 1;
    out.num_values = num_values;
    return DataBlock(std::move(out));
  }
  // With one bit per value, the `at` of `decompress_into` is a bit position in `out`, not a byte
  // position.
  uint64_t bits_per_value_into() const override { return 1; }
  Result<void> decompress_into(std::span<const uint8_t> bytes, uint64_t num_values, uint64_t first,
                               uint64_t count, uint8_t* out, uint64_t at) const override {
    if (bytes.size() != (num_values + 7) / 8) {
      return std::unexpected(
          damaged(fmt::format("a bit chunk of {} bytes for {} values", bytes.size(), num_values)));
    }
    QUARN_TRY(check_taken(first, count, num_values));
    // A copy by bits is needed because `first` and `at` can each fall in the middle of a byte, for
    // example bit 3 of the chunk going to bit 5 of `out`.
    columnar::bit_util::copy_bits(bytes.data(), int64_t(first), int64_t(count), out, int64_t(at));
    return {};
  }
};

// Offsets rebased to 0 (a fresh buffer) and the bytes they cover, shared with `source`
// when it is borrowed. The offsets start at byte `offsets_at` of `source` and count from
// byte `data_at`.
Result<DataBlock> variable_block(const QuarnBuffer& source, uint64_t offsets_at,
                                 uint64_t num_values, uint64_t data_at, const char* what) {
  // Callers must have checked that `num_values + 1` offsets lie inside `source` and that `data_at`
  // is not past its end; the reads and the subtraction below depend on both.
  const uint8_t* offsets = source.data() + offsets_at;
  const uint64_t data_len = source.size() - data_at;
  // The buffer starts without defined contents, so it may be frozen only after the loop has filled
  // all `num_values + 1` slots. An early error return drops it instead.
  auto out_offsets = columnar::MutableBuffer::for_overwrite(int64_t(4 * (num_values + 1)));
  uint32_t* rebased = out_offsets.typed_data<uint32_t>();
  const uint32_t first = load_u32(offsets);
  uint32_t prev = first;
  // N values have N + 1 offsets, hence `<=`. For three values with offsets 16, 19, 19, 24 and
  // `data_at` 0, the rebased offsets are 0, 3, 3, 8, and the equal pair is an empty value.
  for (uint64_t i = 0; i <= num_values; ++i) {
    const uint32_t o = load_u32(offsets + 4 * i);
    // `prev` starts as the first offset, so the first pass tests just the upper bound. Later
    // passes also demand that offsets do not fall, which keeps `o - first` from wrapping.
    if (o < prev || o > data_len) {
      return std::unexpected(damaged(fmt::format(
          "{}: offset {} of {} is out of order or past {} bytes", what, o, i, data_len)));
    }
    prev = o;
    rebased[i] = o - first;
  }
  VariableWidthBlock block;
  // After the loop `prev` is the last offset, so the slice covers exactly the bytes of these
  // values: 8 bytes from byte 16 in the example above. The offset table before them and any
  // padding after them stay out.
  block.data = source.slice_bytes(data_at + first, prev - first);
  block.offsets = QuarnBuffer::borrowed(out_offsets.freeze());
  block.bits_per_offset = 32;
  block.num_values = num_values;
  return DataBlock(std::move(block));
}

// Makes sure the offset table fits, so that offsets 0 to `num_values` can be read; a 16-byte chunk
// has room for 4 offsets and so for at most 3 values. The offsets themselves are not judged here,
// which is left to the callers.
Result<void> check_binary_chunk(std::span<const uint8_t> bytes, uint64_t num_values) {
  if (bytes.size() < 8) return std::unexpected(damaged("assertion failed: data.len() >= 8"));
  if (bytes.size() % 4 != 0 || (num_values + 1) > bytes.size() / 4) {
    return std::unexpected(damaged("casting buffer failed during BinaryMiniBlock decompression"));
  }
  return {};
}

// Hands `each` the offsets of a binary chunk's values [first, first + count] (count + 1,
// counted from the chunk's start) with their index from 0, after checking that they rise
// and stay inside the chunk; a refused chunk may have handed some.
template <class Each>
Result<void> walk_binary_offsets(std::span<const uint8_t> bytes, uint64_t num_values,
                                 uint64_t first, uint64_t count, Each&& each) {
  // The two checks together make the loop's reads valid: the table holds `num_values + 1` offsets,
  // and `first + count` is at most `num_values`, the index of the last one.
  QUARN_TRY(check_binary_chunk(bytes, num_values));
  QUARN_TRY(check_taken(first, count, num_values));
  uint32_t previous = 0;
  for (uint64_t i = 0; i <= count; ++i) {
    const uint32_t o = load_u32(bytes.data() + 4 * (first + i));
    // An offset equal to the chunk's size is accepted, because the last value may end exactly at
    // the end of the chunk.
    if ((i > 0 && o < previous) || o > bytes.size()) {
      return std::unexpected(
          damaged(fmt::format("binary chunk: offset {} of {} is out of order or past {} bytes", o,
                              first + i, bytes.size())));
    }
    each(i, o);
    previous = o;
  }
  return {};
}

// Offsets in a chunk count from the chunk's own start, so they include the offset table. A chunk
// can be turned into a block of its own, or read into the caller's buffers in two steps:
// `variable_ends_into` writes the end offsets and returns the byte size, and
// `variable_values_into` copies the bytes if given that same size for the same range.
class BinaryMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  std::string debug() const override { return "BinaryMiniBlockDecompressor"; }
  Result<DataBlock> decompress(QuarnBuffer bytes, uint64_t num_values) const override {
    QUARN_TRY(check_binary_chunk(bytes.bytes(), num_values));
    // Both positions are 0: the table opens the chunk, and the offsets are measured from that same
    // byte.
    return variable_block(bytes, 0, num_values, 0, "binary chunk");
  }
  bool variable_into() const override { return true; }
  Result<uint64_t> variable_ends_into(std::span<const uint8_t> bytes, uint64_t num_values,
                                      uint64_t first, uint64_t count, uint32_t* ends,
                                      uint64_t base) const override {
    // `start` takes the offset before the first wanted value, and each later offset becomes an end
    // relative to it, moved up by `base`. For chunk offsets 16, 19, 19, 24 with first 1, count 2
    // and base 100, `start` is 19, the ends written are 100 and 105, and the returned size is 5.
    uint32_t start = 0;
    QUARN_TRY(walk_binary_offsets(bytes, num_values, first, count, [&](uint64_t i, uint32_t o) {
      if (i == 0)
        start = o;
      else
        ends[i - 1] = uint32_t(base + (o - start));
    }));
    // The walk has already accepted this offset as in range and not below `start`, so the
    // difference cannot wrap. A count of 0 writes no ends and gives size 0.
    const uint64_t size = load_u32(bytes.data() + 4 * (first + count)) - start;
    // The sum is taken in 64 bits, while the ends above were narrowed to 32. Since the ends do not
    // fall, testing the last one covers them all, but it happens after the writes, so `ends` may
    // be used only when this call succeeds.
    if (base + size > std::numeric_limits<uint32_t>::max())
      return std::unexpected(damaged(fmt::format("values of more than {} bytes for 32-bit offsets",
                                                 std::numeric_limits<uint32_t>::max())));
    return size;
  }
  Result<void> variable_values_into(std::span<const uint8_t> bytes, uint64_t num_values,
                                    uint64_t first, uint64_t count, uint8_t* out,
                                    uint64_t size) const override {
    // This call repeats the bounds checks rather than relying on an earlier `variable_ends_into`.
    // It looks at just the two outer offsets and does not check the order of those between them.
    QUARN_TRY(check_binary_chunk(bytes, num_values));
    QUARN_TRY(check_taken(first, count, num_values));
    const uint32_t start = load_u32(bytes.data() + 4 * first);
    const uint32_t end = load_u32(bytes.data() + 4 * (first + count));
    // `start > end` is tested first so that `end - start` cannot wrap. Demanding exactly `size`
    // keeps the copy within the room the caller set aside in `out`.
    if (start > end || end > bytes.size() || end - start != size)
      return std::unexpected(damaged(fmt::format("binary chunk: values {}..{} of {} bytes, not {}",
                                                 start, end, bytes.size(), size)));
    std::memcpy(out, bytes.data() + start, size);
    return {};
  }
};

// Per-value variable data arrives with its offsets and bytes already separated, so there is
// nothing to decode and the block is handed on by move.
class VariableDecoder final : public PerValueDecompressor {
 public:
  std::string debug() const override { return "VariableDecoder"; }
  Result<DataBlock> decompress(VariableWidthBlock block) const override {
    return DataBlock(std::move(block));
  }
};

// Unlike a mini-block chunk, this block describes itself: a 32-bit value count, the 32-bit
// position where the value bytes begin, the offsets, then the bytes.
class BinaryBlockDecompressor final : public BlockDecompressor {
 public:
  std::string debug() const override { return "BinaryBlockDecompressor"; }
  Result<DataBlock> decompress(QuarnBuffer bytes) const override {
    if (bytes.size() < 8) return std::unexpected(damaged("a binary block of fewer than 8 bytes"));
    uint64_t n = load_u32(bytes.data());
    uint64_t s = load_u32(bytes.data() + 4);
    // The offsets must fill the space between the 8-byte header and `s` exactly. Two values have 3
    // offsets, so `s` must be 8 + 12 = 20. `s < 8` is tested before the subtractions, which would
    // wrap otherwise, and `n` is held in 64 bits so that `n + 1` cannot overflow.
    if (s > bytes.size() || s < 8 || (s - 8) % 4 != 0 || (s - 8) / 4 != n + 1) {
      return std::unexpected(
          damaged(fmt::format("a binary block of {} values with offsets to {}", n, s)));
    }
    // Here the offsets count from `s`, the start of the value bytes, so the first value normally
    // has offset 0; in a binary chunk they count from the chunk's start.
    return variable_block(bytes, 8, n, s, "binary block");
  }
};

// The value and the count both come from the description, so the buffer passed to `decompress` is
// ignored.
class ConstantDecompressor final : public BlockDecompressor {
 public:
  ConstantDecompressor(std::string scalar, uint64_t num_values)
      : scalar_(std::move(scalar)), num_values_(num_values) {}
  std::string debug() const override {
    return fmt::format("ConstantDecompressor {{ scalar: {} bytes, num_values: {} }}",
                       scalar_.size(), num_values_);
  }
  Result<DataBlock> decompress(QuarnBuffer) const override {
    ConstantDataBlock out;
    // The scalar is copied so that the block owns its bytes and the decompressor can be used
    // again.
    out.data = QuarnBuffer::owned(std::vector<uint8_t>(scalar_.begin(), scalar_.end()));
    out.num_values = num_values_;
    return DataBlock(std::move(out));
  }

 private:
  std::string scalar_;
  uint64_t num_values_;
};

// Splits packed rows back into one fixed-width child per field.
class PackedStructFixedWidthMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  // `bits_per_values` lists the fields in the order they lie in a row, each a non-zero multiple of
  // 8, as `for_mini_block` checks. The class does not override `decompress_into`, so that call
  // ends in the base class's NotSupported error.
  PackedStructFixedWidthMiniBlockDecompressor(std::vector<uint32_t> bits_per_values,
                                              std::unique_ptr<MiniBlockDecompressor> rows)
      : bits_per_values_(std::move(bits_per_values)), rows_(std::move(rows)) {}
  std::string debug() const override {
    return fmt::format(
        "PackedStructFixedWidthMiniBlockDecompressor {{ bits_per_values: [{}], array_encoding: "
        "{} }}",
        fmt::join(bits_per_values_, ", "), rows_->debug());
  }
  Result<DataBlock> decompress(QuarnBuffer bytes, uint64_t num_values) const override {
    // A whole row is one wide value to `rows_`, so its own check already ties the chunk's length
    // to `num_values` rows.
    QUARN_ASSIGN_OR_RETURN(DataBlock inner, rows_->decompress(std::move(bytes), num_values));
    auto* fixed = inner.get_if<FixedWidthDataBlock>();
    if (!fixed) {
      return std::unexpected(damaged("ValueDecompressor should output FixedWidth DataBlock"));
    }
    if (fixed->bits_per_value % 8 != 0) {
      return std::unexpected(
          damaged("assertion failed: encoded_data_block.bits_per_value % 8 == 0"));
    }
    // `stride` is the distance in bytes from one row to the next, which may exceed the sum of the
    // field widths; bytes left over at the end of a row are skipped.
    uint64_t stride = fixed->bits_per_value / 8;
    uint64_t fields = 0;
    for (uint32_t bits : bits_per_values_) fields += bits / 8;
    // Besides keeping the copies below inside the data, this bounds each child's allocation: a
    // field is no wider than a row, and the rows are known to be present. The `max` keeps the
    // divisor from being 0.
    if (fields > stride || fixed->data.size() / std::max<uint64_t>(stride, 1) < num_values) {
      return std::unexpected(damaged(
          fmt::format("packed rows of {} bytes cannot hold fields of {} bytes", stride, fields)));
    }
    StructDataBlock out;
    uint64_t offset = 0;
    // Turns rows into columns, one field at a time. With fields of 32 and 64 bits and a stride of
    // 12, the second field has `offset` 4, so its value in row 2 is read from byte 2 * 12 + 4 = 28
    // and written to byte 16 of its child.
    for (uint32_t bits : bits_per_values_) {
      uint64_t width = bits / 8;
      std::vector<uint8_t> child(width * num_values);
      const uint8_t* src = fixed->data.data() + offset;
      for (uint64_t r = 0; r < num_values; ++r) {
        std::memcpy(child.data() + r * width, src + r * stride, width);
      }
      FixedWidthDataBlock column;
      column.data = QuarnBuffer::owned(std::move(child));
      column.bits_per_value = bits;
      column.num_values = num_values;
      out.children.emplace_back(std::move(column));
      // Fields are packed with no gaps between them, so the next one starts where this one ends.
      offset += width;
    }
    return DataBlock(std::move(out));
  }

 private:
  std::vector<uint32_t> bits_per_values_;
  std::unique_ptr<MiniBlockDecompressor> rows_;
};

// The chunks of a fixed-size-list page hold items; the lists are rebuilt above the page.
class FixedSizeListMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  FixedSizeListMiniBlockDecompressor(uint64_t dimension,
                                     std::unique_ptr<MiniBlockDecompressor> items)
      : dimension_(dimension), items_(std::move(items)) {}
  std::string debug() const override {
    return fmt::format("FixedSizeListMiniBlockDecompressor {{ dimension: {}, items: {} }}",
                       dimension_, items_->debug());
  }
  // `num_values` counts items here, not lists: 4 lists of dimension 3 are 12 values.
  Result<DataBlock> decompress(QuarnBuffer bytes, uint64_t num_values) const override {
    return items_->decompress(std::move(bytes), num_values);
  }
  uint64_t bits_per_value_into() const override { return items_->bits_per_value_into(); }
  bool copies_values() const override { return items_->copies_values(); }
  Result<void> decompress_into(std::span<const uint8_t> bytes, uint64_t num_values, uint64_t first,
                               uint64_t count, uint8_t* out, uint64_t at) const override {
    // `first`, `count` and `at` are item positions as well, so a caller working in lists has to
    // multiply by the dimension first.
    return items_->decompress_into(bytes, num_values, first, count, out, at);
  }

 private:
  // Used for `debug` alone; no decoding step in this class depends on it.
  uint64_t dimension_;
  std::unique_ptr<MiniBlockDecompressor> items_;
};

// Refusing 0 protects the divisions in `ValueDecompressor`. One-bit values are refused here too,
// so a caller that accepts Booleans must pick them out beforehand, as `for_mini_block` does.
Result<std::unique_ptr<ValueDecompressor>> value_decompressor(const pb::Flat& flat) {
  if (flat.bits_per_value() == 0 || flat.bits_per_value() % 8 != 0) {
    return std::unexpected(damaged("assertion failed: description.bits_per_value % 8 == 0"));
  }
  return std::make_unique<ValueDecompressor>(flat.bits_per_value() / 8);
}

// An unset variant is reported as damaged data, whereas a variant that is set but has no
// decompressor is reported as not supported.
quarn_core::QuarnError no_variant() {
  return damaged("an encoding description without a variant");
}

}  // namespace

// The fallback for decompressors that can only build their own blocks. It returns an error that
// names the class through `debug()` and leaves the output buffer untouched.
Result<void> MiniBlockDecompressor::decompress_into(std::span<const uint8_t>, uint64_t, uint64_t,
                                                    uint64_t, uint8_t*, uint64_t) const {
  return std::unexpected(
      not_supported(fmt::format("{} decompresses chunks into blocks of its own only", debug())));
}

// A class that overrides this should override `variable_values_into` as well, since the sizes
// returned here are of use only to that second step; `BinaryMiniBlockDecompressor` provides both.
Result<uint64_t> MiniBlockDecompressor::variable_ends_into(std::span<const uint8_t>, uint64_t,
                                                           uint64_t, uint64_t, uint32_t*,
                                                           uint64_t) const {
  return std::unexpected(
      not_supported(fmt::format("{} decompresses chunks into blocks of its own only", debug())));
}

Result<void> MiniBlockDecompressor::variable_values_into(std::span<const uint8_t>, uint64_t,
                                                         uint64_t, uint64_t, uint8_t*,
                                                         uint64_t) const {
  return std::unexpected(
      not_supported(fmt::format("{} decompresses chunks into blocks of its own only", debug())));
}

// `out` needs `count + 1` slots. The offsets stay relative to the chunk's start instead of being
// rebased: for 16, 19, 19, 24 with first 1 and count 2, `out` receives 19, 19, 24. After an error
// it may be partly filled.
Result<void> binary_chunk_offsets(std::span<const uint8_t> bytes, uint64_t num_values,
                                  uint64_t first, uint64_t count, std::span<uint32_t> out) {
  return walk_binary_offsets(bytes, num_values, first, count,
                             [&](uint64_t i, uint32_t o) { out[i] = o; });
}

Result<std::unique_ptr<MiniBlockDecompressor>> CoreDecompressorStrategy::for_mini_block(
    const pb::ArrayEncoding& description) const {
  switch (description.array_encoding_case()) {
    case pb::ArrayEncoding::kFlat: {
      // Must come before `value_decompressor`, which accepts whole-byte widths only and would
      // refuse a Boolean chunk.
      if (description.flat().bits_per_value() == 1) return std::make_unique<BitDecompressor>();
      QUARN_ASSIGN_OR_RETURN(auto value, value_decompressor(description.flat()));
      return value;
    }
    case pb::ArrayEncoding::kVariable:
      return std::make_unique<BinaryMiniBlockDecompressor>();
    case pb::ArrayEncoding::kPackedStructFixedWidthMiniBlock: {
      const auto& packed = description.packed_struct_fixed_width_mini_block();
      if (!packed.has_flat() || !packed.flat().has_flat()) {
        return std::unexpected(damaged(
            "Currently only `ArrayEncoding::Flat` is supported in packed struct encoding in "
            "Quarn 2.1."));
      }
      // The row is described as one flat value as wide as all its packed fields, so the ordinary
      // value decompressor can deliver the rows.
      QUARN_ASSIGN_OR_RETURN(auto rows, value_decompressor(packed.flat().flat()));
      std::vector<uint32_t> bits(packed.bits_per_values().begin(), packed.bits_per_values().end());
      // Fields are split with byte copies, so each must be a whole, non-zero number of bytes.
      // Whether they fit together in a row is checked later, in `decompress`.
      for (uint32_t b : bits) {
        if (b == 0 || b % 8 != 0) {
          return std::unexpected(damaged(fmt::format("a packed field of {} bits", b)));
        }
      }
      return std::make_unique<PackedStructFixedWidthMiniBlockDecompressor>(std::move(bits),
                                                                           std::move(rows));
    }
    case pb::ArrayEncoding::kFixedSizeList: {
      const auto& list = description.fixed_size_list();
      if (list.dimension() == 0 || !list.has_items()) {
        return std::unexpected(damaged("a fixed-size list of dimension 0 or without items"));
      }
      // The items go through this same function, so they can use whatever mini-block encoding it
      // accepts, including another fixed-size list. An error in the items' description is passed
      // on unchanged.
      QUARN_ASSIGN_OR_RETURN(auto items, for_mini_block(list.items()));
      return std::make_unique<FixedSizeListMiniBlockDecompressor>(list.dimension(),
                                                                  std::move(items));
    }
    case pb::ArrayEncoding::ARRAY_ENCODING_NOT_SET:
      return std::unexpected(no_variant());
    case pb::ArrayEncoding::kBitpack2:
      return make_bitpack_mini_block_decompressor(
          description.bitpack2().uncompressed_bits_per_value());
    case pb::ArrayEncoding::kFsst:
      // A hook, when set, takes the place of the built-in FSST decompressor and receives the whole
      // description, not just its FSST part.
      if (mini_block_hook_) return mini_block_hook_(description);
      return fsst_mini_block_decompressor(description.fsst());
    default:
      return std::unexpected(not_supported(
          fmt::format("not yet implemented: mini-block decompressor for encoding case {}",
                      int(description.array_encoding_case()))));
  }
}

Result<std::unique_ptr<FixedWidthPerValueDecompressor>>
CoreDecompressorStrategy::for_fixed_width_values(const pb::ArrayEncoding& description) const {
  // Flat is the one encoding accepted for fixed-width per-value data, and it must have whole-byte
  // values; one-bit values have no route here.
  if (description.has_flat()) {
    QUARN_ASSIGN_OR_RETURN(auto value, value_decompressor(description.flat()));
    return value;
  }
  if (description.array_encoding_case() == pb::ArrayEncoding::ARRAY_ENCODING_NOT_SET) {
    return std::unexpected(no_variant());
  }
  return std::unexpected(not_supported(fmt::format(
      "not yet implemented: fixed-per-value decompressor for {}", description.ShortDebugString())));
}

Result<std::unique_ptr<PerValueDecompressor>> CoreDecompressorStrategy::for_variable_width_values(
    const pb::ArrayEncoding& description) const {
  if (description.has_variable()) {
    if (description.variable().bits_per_offset() >= 255) {
      return std::unexpected(
          damaged("assertion failed: variable.bits_per_offset < u8::MAX as u32"));
    }
    return std::make_unique<VariableDecoder>();
  }
  if (description.has_fsst()) {
    // As for mini-blocks, a hook that is set takes precedence over the built-in FSST decompressor.
    if (per_value_hook_) return per_value_hook_(description);
    return fsst_per_value_decompressor(description.fsst());
  }
  if (description.array_encoding_case() == pb::ArrayEncoding::ARRAY_ENCODING_NOT_SET) {
    return std::unexpected(no_variant());
  }
  return std::unexpected(
      not_supported(fmt::format("not yet implemented: variable-per-value decompressor for {}",
                                description.ShortDebugString())));
}

Result<std::unique_ptr<BlockDecompressor>> CoreDecompressorStrategy::for_block(
    const pb::ArrayEncoding& description) const {
  switch (description.array_encoding_case()) {
    case pb::ArrayEncoding::kFlat: {
      QUARN_ASSIGN_OR_RETURN(auto value, value_decompressor(description.flat()));
      return value;
    }
    // The constructor takes the scalar by value, so the decompressor keeps its own copy and does
    // not depend on `description` staying alive.
    case pb::ArrayEncoding::kConstant:
      return std::make_unique<ConstantDecompressor>(description.constant().value(),
                                                    description.constant().num_values());
    case pb::ArrayEncoding::kVariable:
      return std::make_unique<BinaryBlockDecompressor>();
    case pb::ArrayEncoding::ARRAY_ENCODING_NOT_SET:
      return std::unexpected(no_variant());
    default:
      return std::unexpected(not_supported("not yet implemented"));
  }
}

}  // namespace quarn_encoding
