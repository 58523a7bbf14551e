/*
 * Packs and unpacks integers in chunks of 1024 values, in two forms. In a page, all chunks share
 * one width: the encoder packs at it, and the scheduler fetches whole chunks, unpacks them in its
 * deferred step and gives the decoder just the wanted rows to slice. In mini-blocks, each chunk
 * starts with a word that holds its own width, which the decompressor checks before unpacking. The
 * kernels work on whole chunks, so a short last chunk is filled with zeros and the real value
 * count travels separately.
 */
#include "quarn-encoding/encodings/physical/bitpack_fastlanes.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/log.h"
#include "quarn-encoding/bitpack_kernels.h"
#include "quarn-encoding/internal/contract.h"

namespace quarn_encoding {
namespace {

using quarn_core::QuarnError;

constexpr std::string_view kTarget = "quarn_encoding::encodings::physical::bitpack_fastlanes";
constexpr std::string_view kIntegerTypesOnly =
    "BitpackedForNonNegArrayEncoder only supports data types of UInt8, Int8, UInt16, Int16, "
    "UInt32, Int32, UInt64, Int64";
constexpr uint64_t kChunk = ELEMS_PER_CHUNK;

QuarnError refused(std::string message) {
  return quarn_core::invalid_input_error_owned(std::move(message));
}

// Runs `f` with a value of the unsigned type of `bits` bits; false for other widths.
template <class F>
bool with_unsigned(uint64_t bits, F&& f) {
  // The argument carries just its type, which the callers' generic lambdas deduce as T. For a
  // width that matches no case f does not run, so whatever result the caller had preset stays in
  // place.
  switch (bits) {
    case 8:
      f(uint8_t{});
      return true;
    case 16:
      f(uint16_t{});
      return true;
    case 32:
      f(uint32_t{});
      return true;
    case 64:
      f(uint64_t{});
      return true;
    default:
      return false;
  }
}

// T of the eight integer types, 0 for any other type.
uint64_t integer_width(const columnar::DataType& type) {
  return type.is_integer() ? uint64_t(type.bit_width().value_or(0)) : 0;
}

QuarnError kernel_refused(const BitpackError& error) {
  return refused(error.message());
}

// ---- the page bit width ----

// Bits of the OR of the valid values. The validity is read 64 slots at a time.
template <class A>
uint64_t array_bit_width(const columnar::Array& array) {
  // The caller picks A from the first array's type, so a null here means that a later array has a
  // different type.
  const auto* typed = columnar::as<A>(array);
  if (typed == nullptr)
    internal::contract_stop("the arrays of a bit-packed page share the first array's type");
  using U = std::make_unsigned_t<typename A::CType>;
  // Also true for an empty array. The 0 means that no value needs any bits; non_neg_bit_width
  // raises it to 1 if nothing wider turns up.
  if (array.null_count() == array.length()) return 0;
  const auto values = typed->values();
  // The highest set bit of the OR is the highest bit set in any value: 5 and 8 fold to 13, which
  // needs 4 bits. A negative value becomes unsigned with its top bit set and so forces the full
  // width.
  U folded = 0;
  const auto nulls = array.nulls();
  if (!nulls) {
    for (auto v : values) folded |= U(v);
  } else {
    const int64_t n = array.length();
    const int64_t end_bit = nulls->offset() + n;
    // The validity may begin at any bit of its buffer, so words are loaded by bit position, offset
    // included. The last run is cut to the slots that are left.
    for (int64_t start = 0; start < n; start += 64) {
      const uint64_t valid =
          columnar::bit_util::load_word(nulls->data(), nulls->offset() + start, end_bit);
      const int64_t run = std::min<int64_t>(64, n - start);
      // The subtraction gives all ones for a valid slot and 0 for a null one, so a null slot's
      // leftover value cannot widen the page, and the loop needs no branch.
      for (int64_t j = 0; j < run; ++j) folded |= U(values[start + j]) & U(0 - U((valid >> j) & 1));
    }
  }
  // For 8-bit values folded to 13 there are 4 leading zeros, and 8 - 4 gives 4. A fold of 0 has as
  // many leading zeros as bits and gives 0.
  return uint64_t(8 * sizeof(U)) - uint64_t(std::countl_zero(folded));
}

// The id is the first array's, not this array's own; array_bit_width stops if the two disagree.
uint64_t one_array_bit_width(columnar::TypeId id, const columnar::Array& array) {
  switch (id) {
    case columnar::TypeId::Int8:
      return array_bit_width<columnar::Int8Array>(array);
    case columnar::TypeId::UInt8:
      return array_bit_width<columnar::UInt8Array>(array);
    case columnar::TypeId::Int16:
      return array_bit_width<columnar::Int16Array>(array);
    case columnar::TypeId::UInt16:
      return array_bit_width<columnar::UInt16Array>(array);
    case columnar::TypeId::Int32:
      return array_bit_width<columnar::Int32Array>(array);
    case columnar::TypeId::UInt32:
      return array_bit_width<columnar::UInt32Array>(array);
    case columnar::TypeId::Int64:
      return array_bit_width<columnar::Int64Array>(array);
    case columnar::TypeId::UInt64:
      return array_bit_width<columnar::UInt64Array>(array);
    default:
      internal::contract_stop(kIntegerTypesOnly);
  }
}

// ---- the page encoder ----

// The n T-bit values of `block` in ceil(n / 1024) chunks packed at `width`, a short last
// chunk zero-filled.
template <class T>
Result<QuarnBuffer> pack_page(FixedWidthDataBlock& block, uint64_t width) {
  const uint64_t n = block.num_values;
  // Dividing the size, instead of multiplying n, means that n * sizeof(T) below is known not to
  // wrap.
  if (block.bits_per_value != 8 * sizeof(T) || block.data.size() / sizeof(T) < n)
    return std::unexpected(refused(fmt::format(
        "a bit-packed page of {} values of {} bits was given a block of {} bits in {} bytes", n,
        8 * sizeof(T), block.bits_per_value, block.data.size())));
  // Extra bytes after the n values are cut off, so that the typed view has exactly n entries. When
  // the size is already right the buffer is moved out, so block.data is spent after this call; the
  // caller still reads block.num_values, which is left alone.
  QuarnBuffer exact = block.data.size() == n * sizeof(T) ? std::move(block.data)
                                                         : block.data.slice_bytes(0, n * sizeof(T));
  const auto typed = exact.borrow_to_typed_slice<T>();
  const std::span<const T> values = typed.values();
  const uint64_t words = packed_words<T>(width);
  // 2500 values give 3 chunks: 2 full ones, and a rest of 452 that goes through the scratch chunk.
  // No values give no chunks and an empty buffer.
  const uint64_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<T> out(chunks * words);
  const uint64_t full = n / kChunk;
  for (uint64_t i = 0; i < full; ++i) {
    auto done = pack_chunk(width, values.subspan(i * kChunk, kChunk),
                           std::span(out).subspan(i * words, words));
    if (!done) return std::unexpected(kernel_refused(done.error()));
  }
  // The kernel takes a whole chunk, and reading 1024 values from here would run past the end of
  // the input.
  if (const uint64_t rest = n % kChunk; rest != 0) {
    std::vector<T> scratch(kChunk, 0);
    std::copy_n(values.begin() + (n - rest), rest, scratch.begin());
    auto done =
        pack_chunk(width, std::span<const T>(scratch), std::span(out).subspan(full * words, words));
    if (!done) return std::unexpected(kernel_refused(done.error()));
  }
  return QuarnBuffer::buffer_from_vec(std::move(out));
}

pb::ArrayEncoding non_neg_description(uint64_t width, uint64_t value_width, uint32_t index) {
  pb::ArrayEncoding out;
  auto* packed = out.mutable_bitpacked_for_non_neg();
  packed->set_compressed_bits_per_value(width);
  packed->set_uncompressed_bits_per_value(value_width);
  packed->mutable_buffer()->set_buffer_index(index);
  packed->mutable_buffer()->set_buffer_type(pb::Buffer::Page);
  return out;
}

// The width is fixed at construction and used for the whole page, so it must be wide enough for
// the largest valid value. non_neg_bit_width computes such a width.
class BitpackedForNonNegArrayEncoder final : public ArrayEncoder {
 public:
  BitpackedForNonNegArrayEncoder(uint64_t width, columnar::DataType original)
      : compressed_bit_width_(width), original_data_type_(std::move(original)) {}

  std::string debug() const override {
    return fmt::format(
        "BitpackedForNonNegArrayEncoder {{ compressed_bit_width: {}, original_data_type: {} }}",
        compressed_bit_width_, original_data_type_.debug());
  }

  Result<EncodedBlock> encode(DataBlock data, const columnar::DataType& data_type,
                              uint32_t& buffer_index) const override {
    // A page of nulls has no values to pack, so it takes no buffer number. It is handled before
    // the type check, and data_type does not matter for it.
    if (data.get_if<AllNullDataBlock>() != nullptr) {
      EncodedBlock out;
      out.encoding.mutable_nullable()->mutable_all_nulls();
      out.data = std::move(data);
      return out;
    }
    const uint64_t value_width = integer_width(data_type);
    if (value_width == 0)
      internal::contract_stop(
          fmt::format("internal error: entered unreachable code: {}", kIntegerTypesOnly));
    if (auto* nullable = data.get_if<NullableDataBlock>()) {
      // Numbers are handed out as validity first, then values. If buffer_index comes in as 4, the
      // validity is buffer 4, the packed values are buffer 5, and the caller is left with 6.
      const uint32_t validity_index = buffer_index++;
      auto* inner = nullable->data ? nullable->data->get_if<FixedWidthDataBlock>() : nullptr;
      if (inner == nullptr) return std::unexpected(not_fixed_width());
      QUARN_ASSIGN_OR_RETURN(FixedWidthDataBlock packed, pack(*inner, value_width));
      const uint32_t values_index = buffer_index++;
      EncodedBlock out;
      auto* some = out.encoding.mutable_nullable()->mutable_some_nulls();
      *some->mutable_validity() = flat_encoding_with_compression(1, validity_index, std::nullopt);
      *some->mutable_values() =
          non_neg_description(compressed_bit_width_, value_width, values_index);
      // Just the values are packed. The null bitmap moves across unchanged and is described as
      // flat data of 1 bit.
      NullableDataBlock block;
      block.data = std::make_unique<DataBlock>(std::move(packed));
      block.nulls = std::move(nullable->nulls);
      out.data = DataBlock(std::move(block));
      return out;
    }
    auto* fixed = data.get_if<FixedWidthDataBlock>();
    if (fixed == nullptr) return std::unexpected(not_fixed_width());
    QUARN_ASSIGN_OR_RETURN(FixedWidthDataBlock packed, pack(*fixed, value_width));
    EncodedBlock out;
    // Without nulls the page takes a single buffer number, and it is taken after packing has
    // succeeded.
    out.encoding = non_neg_description(compressed_bit_width_, value_width, buffer_index++);
    out.data = DataBlock(std::move(packed));
    return out;
  }

 private:
  static QuarnError not_fixed_width() {
    return quarn_core::invalid_input_error(
        "Bitpacking only supports fixed width data blocks or a nullable data block with fixed "
        "width data block inside or a all null data block");
  }

  Result<FixedWidthDataBlock> pack(FixedWidthDataBlock& block, uint64_t value_width) const {
    // The preset error stands only if with_unsigned matches no width; otherwise the result of
    // pack_page, good or bad, replaces it.
    Result<QuarnBuffer> packed = std::unexpected(QuarnError::internal("unreachable"));
    with_unsigned(value_width,
                  [&]<class T>(T) { packed = pack_page<T>(block, compressed_bit_width_); });
    if (!packed) return std::unexpected(std::move(packed.error()));
    FixedWidthDataBlock out;
    out.data = std::move(*packed);
    // The block now reports the packed width, while num_values stays the real count. The buffer
    // can hold more than that: 1025 values fill two whole packed chunks.
    out.bits_per_value = compressed_bit_width_;
    out.num_values = block.num_values;
    return out;
  }

  uint64_t compressed_bit_width_;
  columnar::DataType original_data_type_;
};

// ---- the page reader ----

// One byte range of the page buffer and the row ranges it serves, in order.
struct ChunkGroup {
  // The bytes span whole chunks, from the one with the first row to the one with the last. The
  // rows are never empty, ascend without overlap and are counted from the start of the page.
  U64Range bytes;
  std::vector<U64Range> rows;
};

// The page's rows, gathered; immutable.
class BitpackedForNonNegPageDecoder final : public PageValueDecoder {
 public:
  BitpackedForNonNegPageDecoder(QuarnBuffer data, uint64_t value_width, uint64_t num_rows)
      : data_(std::move(data)), uncompressed_bits_per_value_(value_width), num_rows_(num_rows) {}

  // The values were already unpacked by the deferred step, so this just cuts out a window. Rows
  // count from the first row kept, not from the start of the page.
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    // Subtracting keeps the test right even where rows_to_skip + num_rows would wrap.
    if (rows_to_skip > num_rows_ || num_rows > num_rows_ - rows_to_skip)
      return std::unexpected(
          refused(fmt::format("rows {}..{} asked of a bit-packed page read that kept {} rows",
                              rows_to_skip, rows_to_skip + num_rows, num_rows_)));
    const uint64_t bytes = uncompressed_bits_per_value_ / 8;
    FixedWidthDataBlock block;
    block.data = data_.slice_bytes(rows_to_skip * bytes, num_rows * bytes);
    block.bits_per_value = uncompressed_bits_per_value_;
    block.num_values = num_rows;
    return DataBlock(std::move(block));
  }

 private:
  QuarnBuffer data_;
  uint64_t uncompressed_bits_per_value_;
  uint64_t num_rows_;
};

// Unpacks the fetched chunks and keeps the rows of each group's ranges, in order.
template <class T>
Result<QuarnBuffer> bitpacked_for_non_neg_decode(uint64_t width,
                                                 const std::vector<objstore::Bytes>& buffers,
                                                 const std::vector<ChunkGroup>& groups,
                                                 uint64_t num_rows) {
  if (buffers.size() != groups.size())
    return std::unexpected(refused(fmt::format("{} buffers came back for {} bit-packed byte ranges",
                                               buffers.size(), groups.size())));
  // The loops below read chunk_bytes at a time without looking at the size again. Requiring the
  // exact length asked for means that each buffer is made of whole chunks.
  for (size_t i = 0; i < groups.size(); ++i) {
    if (buffers[i].size() != groups[i].bytes.size())
      return std::unexpected(
          refused(fmt::format("a bit-packed page holds {} bytes at {} where {} were asked for",
                              buffers[i].size(), groups[i].bytes.start, groups[i].bytes.size())));
  }
  const uint64_t chunk_bytes = packed_bytes(width);
  const uint64_t words = packed_words<T>(width);
  std::vector<T> out;
  out.reserve(num_rows);
  std::vector<T> scratch(kChunk, 0);
  std::vector<T> aligned;  // the packed words of a chunk whose bytes are misaligned
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffers[i].data());
    const std::vector<U64Range>& rows = groups[i].rows;
    // curr is the next wanted row, counted from the start of the page; j is its range and k the
    // chunk within this buffer. The buffer starts at the chunk that holds the first row, so curr
    // always lies in chunk k.
    uint64_t curr = rows.front().start;
    size_t j = 0;
    for (uint64_t k = 0; k * chunk_bytes < buffers[i].size() && j < rows.size(); ++k) {
      const uint8_t* chunk = bytes + k * chunk_bytes;
      std::span<const T> packed;
      // The kernel reads words of type T, and fetched bytes can start at any address. Reading T
      // through a misaligned pointer is undefined, so such a chunk is copied first.
      if (reinterpret_cast<uintptr_t>(chunk) % alignof(T) == 0) {
        packed = {reinterpret_cast<const T*>(chunk), words};
      } else {
        aligned.resize(words);
        std::memcpy(aligned.data(), chunk, chunk_bytes);
        packed = aligned;
      }
      auto done = unpack_chunk(width, packed, std::span<T>(scratch));
      if (!done) return std::unexpected(kernel_refused(done.error()));
      // Takes from this chunk all that the group wants. For rows 1000..1030 and 1040..1050, the
      // first chunk gives 24 rows and sets curr to 1024. The second gives rows 1024..1030, then
      // jumps to 1040 and gives 10 more, 40 in all.
      while (j < rows.size()) {
        const uint64_t o = curr % kChunk;
        const uint64_t next_chunk = curr - o + kChunk;
        // A range that ends exactly on the boundary comes here too and leaves j where it is. This
        // works because such a range is the last of its group: group_ranges adds a range only when
        // it starts in the chunk that holds the previous range's last row.
        if (rows[j].end >= next_chunk) {
          out.insert(out.end(), scratch.begin() + o, scratch.end());
          curr = next_chunk;
          break;
        }
        out.insert(out.end(), scratch.begin() + o, scratch.begin() + o + (rows[j].end - curr));
        if (++j < rows.size()) curr = rows[j].start;
      }
    }
  }
  // The decoder slices by row count, so a total that differs from num_rows must not get through.
  if (out.size() != num_rows)
    return std::unexpected(refused(fmt::format(
        "a bit-packed page read gave {} rows where {} were asked for", out.size(), num_rows)));
  return QuarnBuffer::buffer_from_vec(std::move(out));
}

// a + b and a * b of stored positions, or none when they pass 2^64.
std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}
// Gives the byte just past the numbered chunk. With offset 100, chunk 2 and 384 bytes per chunk,
// that is 100 + 3 * 384 = 1252. The callers derive chunk from a row number divided by 1024, so
// chunk + 1 cannot wrap.
std::optional<uint64_t> checked_chunk_end(uint64_t offset, uint64_t chunk, uint64_t chunk_bytes) {
  uint64_t at;
  if (__builtin_mul_overflow(chunk + 1, chunk_bytes, &at)) return std::nullopt;
  return checked_add(offset, at);
}

class BitpackedForNonNegScheduler final : public PageScheduler {
 public:
  BitpackedForNonNegScheduler(uint64_t width, uint64_t value_width, uint64_t buffer_offset)
      : compressed_bit_width_(width),
        uncompressed_bits_per_value_(value_width),
        buffer_offset_(buffer_offset) {}

  std::string debug() const override {
    return fmt::format(
        "BitpackedForNonNegScheduler {{ compressed_bit_width: {}, uncompressed_bits_per_value: "
        "{}, buffer_offset: {} }}",
        compressed_bit_width_, uncompressed_bits_per_value_, buffer_offset_);
  }

  Deferred<std::unique_ptr<PageValueDecoder>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                              EncodingsIo& io,
                                                              uint64_t priority) const override {
    using Out = Result<std::unique_ptr<PageValueDecoder>>;
    // Passing no ranges at all breaks the contract and stops. A list that holds just empty ranges
    // is allowed and ends in the zero-row decoder below.
    if (ranges.empty()) internal::contract_stop("assertion failed: !ranges.is_empty()");
    auto failed = deferred_error<std::unique_ptr<PageValueDecoder>>;
    const uint64_t value_width = uncompressed_bits_per_value_;
    const uint64_t width = compressed_bit_width_;
    // These are the widths that with_unsigned knows, so the deferred step is certain to find a
    // matching type.
    if (value_width != 8 && value_width != 16 && value_width != 32 && value_width != 64)
      return failed(quarn_core::invalid_input_error(
          "BitpackedForNonNegPageDecoder should only has uncompressed_bits_per_value of 8, 16, "
          "32, or 64"));
    // Must come before group_ranges, which computes chunk sizes from the width.
    if (width == 0 || width > value_width)
      return failed(refused(fmt::format("a bit-packed page of {}-bit values stored at width {}",
                                        value_width, width)));
    auto groups = group_ranges(ranges);
    if (!groups) return failed(std::move(groups.error()));
    uint64_t num_rows = 0;
    std::vector<U64Range> bytes;
    for (const ChunkGroup& group : *groups) {
      bytes.push_back(group.bytes);
      for (const U64Range& range : group.rows) num_rows += range.size();
    }
    // With no rows wanted there is nothing to fetch, so no request is made and the decoder gets an
    // empty buffer.
    if (bytes.empty()) {
      return [value_width]() -> Out {
        return std::make_unique<BitpackedForNonNegPageDecoder>(QuarnBuffer(), value_width, 0);
      };
    }
    base::log_trace(kTarget, "Scheduling I/O for {} ranges spread across byte range {}..{}",
                    bytes.size(), bytes.front().start, bytes.back().end);
    auto pending = io.request_ranges(std::move(bytes), priority);
    // Byte ranges were pushed in group order, so buffer i belongs to group i. The groups move into
    // the step, which holds no pointer to this scheduler.
    return [pending = std::move(pending), groups = std::move(*groups), width, value_width,
            num_rows]() mutable -> Out {
      QUARN_ASSIGN_OR_RETURN(auto buffers, pending());
      Result<QuarnBuffer> values = std::unexpected(QuarnError::internal("unreachable"));
      with_unsigned(value_width, [&]<class T>(T) {
        values = bitpacked_for_non_neg_decode<T>(width, buffers, groups, num_rows);
      });
      if (!values) return std::unexpected(std::move(values.error()));
      return std::make_unique<BitpackedForNonNegPageDecoder>(std::move(*values), value_width,
                                                             num_rows);
    };
  }

 private:
  // Ranges that start in the chunk where the previous one ends share its byte range; empty
  // ranges hold no rows and are left out.
  Result<std::vector<ChunkGroup>> group_ranges(const std::vector<U64Range>& ranges) const {
    const uint64_t chunk_bytes = packed_bytes(compressed_bit_width_);
    std::vector<ChunkGroup> groups;
    uint64_t previous_end = 0;
    for (const U64Range& range : ranges) {
      // Skipping empty ranges here also keeps range.end - 1 below, and previous_end - 1 for the
      // next range, from wrapping at 0.
      if (range.start >= range.end) continue;
      if (range.start < previous_end)
        return std::unexpected(refused(fmt::format(
            "bit-packed row ranges overlap or go backwards at {}..{}", range.start, range.end)));
      // With 384 bytes per chunk and offset 0, rows 0..10 and 20..1500 both start in chunk 0 and
      // share bytes 0..768. Rows 3000..3100 start in chunk 2, while row 1499 was in chunk 1, so
      // they open a new group at bytes 768..1536, even though the two byte ranges touch.
      const uint64_t first = range.start / kChunk;
      const uint64_t last = (range.end - 1) / kChunk;
      const auto end = checked_chunk_end(buffer_offset_, last, chunk_bytes);
      if (!end)
        return std::unexpected(refused(
            fmt::format("bit-packed rows up to {} lie past the end of any file", range.end)));
      // Sharing the group means that a chunk used by two ranges is fetched and unpacked once. If
      // the new range reaches further, the byte range grows with it.
      if (!groups.empty() && first == (previous_end - 1) / kChunk) {
        groups.back().bytes.end = *end;
        groups.back().rows.push_back(range);
      } else {
        // The start needs no overflow check of its own: first is at most last, and the end of
        // chunk last was just shown to fit.
        groups.push_back({{buffer_offset_ + first * chunk_bytes, *end}, {range}});
      }
      previous_end = range.end;
    }
    return groups;
  }

  uint64_t compressed_bit_width_;
  uint64_t uncompressed_bits_per_value_;
  uint64_t buffer_offset_;
};

// ---- mini-block chunks ----

template <class T>
Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress_chunks(FixedWidthDataBlock& block,
                                                                      const StatValue& widths) {
  constexpr uint64_t kBits = 8 * sizeof(T);
  const uint64_t n = block.num_values;
  const uint64_t chunks = (n + kChunk - 1) / kChunk;
  // The width list must have one entry per chunk, since both loops below index it by chunk number.
  if (n == 0 || uint64_t(widths->length()) != chunks)
    return std::unexpected(
        refused(fmt::format("a block of {} values has {} chunk bit widths", n, widths->length())));
  if (block.data.size() / sizeof(T) < n)
    return std::unexpected(refused(fmt::format("a block of {} values of {} bits holds {} bytes", n,
                                               kBits, block.data.size())));
  // This pass checks all widths and adds up the output size before anything is written. Each chunk
  // needs its packed words plus one word for the width, and the subspans below depend on that
  // total.
  uint64_t total = 0;
  for (uint64_t i = 0; i < chunks; ++i) {
    const uint64_t w = widths->value(int64_t(i));
    if (w == 0 || w > kBits)
      return std::unexpected(
          refused(fmt::format("chunk {} of {}-bit values has the bit width {}", i, kBits, w)));
    total += packed_words<T>(w) + 1;
  }
  QuarnBuffer exact = block.data.size() == n * sizeof(T) ? std::move(block.data)
                                                         : block.data.slice_bytes(0, n * sizeof(T));
  const auto typed = exact.borrow_to_typed_slice<T>();
  const std::span<const T> values = typed.values();
  std::vector<T> out(total);
  MiniBlockOutput result;
  result.chunks.reserve(chunks);
  result.num_values = n;
  std::vector<T> last;
  uint64_t at = 0;
  for (uint64_t i = 0; i < chunks; ++i) {
    const uint64_t w = widths->value(int64_t(i));
    const uint64_t words = packed_words<T>(w);
    std::span<const T> input;
    // The last chunk goes through the zero-filled copy even when it is full, so one path covers
    // both cases. A block of 1024 values or fewer is just this chunk.
    if (i + 1 < chunks) {
      input = values.subspan(i * kChunk, kChunk);
    } else {
      last.assign(kChunk, 0);
      std::copy(values.begin() + i * kChunk, values.end(), last.begin());
      input = last;
    }
    // w is at most 64 after the check above, so it fits even when T is 8 bits wide.
    out[at] = T(w);
    auto done = pack_chunk(w, input, std::span(out).subspan(at + 1, words));
    if (!done) return std::unexpected(kernel_refused(done.error()));
    at += words + 1;
    // The size includes the width word. At the widest, 64-bit values at width 64, it is 1025 words
    // of 8 bytes or 8200, which fits in 16 bits.
    result.chunks.push_back({uint16_t((words + 1) * sizeof(T)), uint8_t(i + 1 < chunks ? 10 : 0)});
  }
  result.data = QuarnBuffer::buffer_from_vec(std::move(out));
  pb::ArrayEncoding description;
  // The description gives just the unpacked width, because the packed width can differ from chunk
  // to chunk and is stored in each one.
  description.mutable_bitpack2()->set_uncompressed_bits_per_value(kBits);
  return std::pair(std::move(result), std::move(description));
}

template <class T>
class BitpackMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  Result<DataBlock> decompress(QuarnBuffer bytes, uint64_t num_values) const override {
    // Has to run first: the pointer and sizes below are within the chunk only because its length
    // was matched to the stored width.
    QUARN_ASSIGN_OR_RETURN(const uint64_t w, checked_width(bytes.bytes(), num_values));
    const uint8_t* start = bytes.data() + sizeof(T);
    std::vector<T> copy;
    std::span<const T> packed;
    if (reinterpret_cast<uintptr_t>(start) % alignof(T) == 0) {
      packed = {reinterpret_cast<const T*>(start), packed_words<T>(w)};
    } else {
      copy.resize(packed_words<T>(w));
      std::memcpy(copy.data(), start, packed_bytes(w));
      packed = copy;
    }
    // One allocation per chunk, not cleared first: the kernel writes all 1024 values.
    std::shared_ptr<T[]> values = std::make_shared_for_overwrite<T[]>(kChunk);
    auto done = unpack_chunk(w, packed, std::span<T>(values.get(), kChunk));
    if (!done) return std::unexpected(kernel_refused(done.error()));
    // Taken before the call below, which moves values away. C++ leaves the order of argument
    // evaluation open, so calling values.get() inside that call could find it already empty.
    const T* first = values.get();
    FixedWidthDataBlock out;
    // The buffer shows the first num_values entries; the unpacked filler after them stays out of
    // sight. The allocation lives on through the shared pointer handed to wrap.
    out.data = QuarnBuffer::borrowed(
        columnar::Buffer::wrap(first, int64_t(num_values * sizeof(T)), std::move(values)));
    out.bits_per_value = 8 * sizeof(T);
    out.num_values = num_values;
    return DataBlock(std::move(out));
  }

  uint64_t bits_per_value_into() const override { return 8 * sizeof(T); }

  // A whole chunk unpacks straight into `out`; part of one goes through a scratch chunk
  // that stays in the first-level cache, since the kernel always writes all 1024 values.
  Result<void> decompress_into(std::span<const uint8_t> bytes, uint64_t num_values, uint64_t first,
                               uint64_t count, uint8_t* out, uint64_t at) const override {
    QUARN_ASSIGN_OR_RETURN(const uint64_t w, checked_width(bytes, num_values));
    // Checked by subtraction so that first + count cannot wrap. num_values is at most 1024 by now,
    // so the copy from scratch stays inside it.
    if (first > num_values || count > num_values - first)
      return std::unexpected(refused(fmt::format("values {}..+{} asked of a bit-packed chunk of {}",
                                                 first, count, num_values)));
    const uint8_t* start = bytes.data() + sizeof(T);
    // A stack array avoids an allocation per call. It is big enough because the width is at most
    // that of T, so the packed words never outnumber the values.
    alignas(64) T packed_copy[kChunk];
    std::span<const T> packed;
    if (reinterpret_cast<uintptr_t>(start) % alignof(T) == 0) {
      packed = {reinterpret_cast<const T*>(start), packed_words<T>(w)};
    } else {
      std::memcpy(packed_copy, start, packed_bytes(w));
      packed = {packed_copy, packed_words<T>(w)};
    }
    // at counts values, not bytes, so the output position is at * sizeof(T) bytes into out. The
    // caller must provide room for at + count values there.
    T* target = reinterpret_cast<T*>(out) + at;
    // The kernel writes 1024 values through a T pointer, so a direct write needs both a full chunk
    // and an aligned target. A misaligned target falls through to the memcpy below, which accepts
    // any address.
    if (first == 0 && count == kChunk && reinterpret_cast<uintptr_t>(target) % alignof(T) == 0) {
      auto done = unpack_chunk(w, packed, std::span<T>(target, kChunk));
      if (!done) return std::unexpected(kernel_refused(done.error()));
      return {};
    }
    alignas(64) T scratch[kChunk];
    auto done = unpack_chunk(w, packed, std::span<T>(scratch, kChunk));
    if (!done) return std::unexpected(kernel_refused(done.error()));
    std::memcpy(target, scratch + first, count * sizeof(T));
    return {};
  }

 private:
  // The chunk's stored bit width, checked against its length and `num_values`.
  static Result<uint64_t> checked_width(std::span<const uint8_t> bytes, uint64_t num_values) {
    constexpr uint64_t kBits = 8 * sizeof(T);
    if (bytes.size() < sizeof(T))
      return std::unexpected(refused(
          fmt::format("a bit-packed chunk of {} bytes is shorter than its {}-bit width word",
                      bytes.size(), kBits)));
    T stored;
    // Copied instead of read through a pointer, since the chunk may start at an address that is
    // not aligned for T.
    std::memcpy(&stored, bytes.data(), sizeof(T));
    const uint64_t w = stored;
    if (w == 0 || w > kBits)
      return std::unexpected(
          refused(fmt::format("a bit-packed chunk of {}-bit values has the width {}", kBits, w)));
    // The length must match exactly, not just be large enough. The width is tested first because
    // packed_bytes is computed from it.
    if (bytes.size() - sizeof(T) != packed_bytes(w))
      return std::unexpected(
          refused(fmt::format("a bit-packed chunk of width {} holds {} packed bytes, not {}", w,
                              bytes.size() - sizeof(T), packed_bytes(w))));
    if (num_values > kChunk)
      return std::unexpected(
          refused(fmt::format("{} values asked of a bit-packed chunk of 1024", num_values)));
    return w;
  }
};

}  // namespace

uint64_t non_neg_bit_width(std::span<const columnar::ArrayRef> arrays) {
  if (arrays.empty()) internal::contract_stop("a bit-packed page has at least one array");
  const columnar::TypeId id = arrays.front()->type().id();
  if (integer_width(arrays.front()->type()) == 0) internal::contract_stop(kIntegerTypesOnly);
  uint64_t width = 0;
  // The width is the largest over all arrays, since the page is packed at a single one. Arrays
  // without valid values add 0.
  for (const auto& array : arrays) width = std::max(width, one_array_bit_width(id, *array));
  // Pages that hold just zeros or nulls would come out at 0, a width that the scheduler refuses,
  // so the result is at least 1.
  return std::max<uint64_t>(width, 1);
}

std::unique_ptr<ArrayEncoder> make_bitpacked_for_non_neg_encoder(
    uint64_t compressed_bit_width, columnar::DataType original_data_type) {
  return std::make_unique<BitpackedForNonNegArrayEncoder>(compressed_bit_width,
                                                          std::move(original_data_type));
}

std::unique_ptr<PageScheduler> make_bitpacked_for_non_neg_scheduler(
    uint64_t compressed_bit_width, uint64_t uncompressed_bits_per_value, uint64_t buffer_offset) {
  return std::make_unique<BitpackedForNonNegScheduler>(compressed_bit_width,
                                                       uncompressed_bits_per_value, buffer_offset);
}

Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress_bitpack_mini_block(DataBlock block) {
  auto* fixed = block.get_if<FixedWidthDataBlock>();
  if (fixed == nullptr)
    return std::unexpected(
        refused(fmt::format("Cannot compress a data block of type {} with BitpackMiniBlockEncoder",
                            data_block_name(block))));
  if (fixed->bits_per_value % 8 != 0)
    return std::unexpected(refused("assertion failed: data.bits_per_value % 8 == 0"));
  // Fetched while the block is still whole; compress_chunks may move the values out through fixed,
  // which points into this same block.
  const StatValue widths = require_stat(block, Stat::BitWidth);
  // This preset error is what the caller gets for a width such as 24, which passes the
  // multiple-of-8 test but matches no case of with_unsigned.
  Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> out = std::unexpected(refused(
      fmt::format("bit-packed chunks of {}-bit values are not supported", fixed->bits_per_value)));
  with_unsigned(fixed->bits_per_value,
                [&]<class T>(T) { out = compress_chunks<T>(*fixed, widths); });
  return out;
}

Result<std::unique_ptr<MiniBlockDecompressor>> make_bitpack_mini_block_decompressor(
    uint64_t uncompressed_bit_width) {
  // Stays null when the width is not 8, 16, 32 or 64, and the test below turns that into an error.
  std::unique_ptr<MiniBlockDecompressor> out;
  with_unsigned(uncompressed_bit_width,
                [&]<class T>(T) { out = std::make_unique<BitpackMiniBlockDecompressor<T>>(); });
  if (!out)
    return std::unexpected(refused(
        fmt::format("bit-packed chunks of {}-bit values cannot be read", uncompressed_bit_width)));
  return out;
}

}  // namespace quarn_encoding
