/*
 * Writes arrays as headerless fixed-width pages and reads rows back by computing where their bytes
 * lie. Encoding flattens fixed-size lists to their child values, then writes the arrays one after
 * another, with Booleans packed into a single bitmap. Decoding sends ranges through `get_range`,
 * which rescales lists and fixed-size binary to child values or bytes until `get_primitive` can
 * turn the rows into one byte range. `take` groups ascending indices into chunks, reads each chunk
 * as such a range and joins the pieces in order.
 */
#include "quarn-io/encodings/plain.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "platform/base/result.h"
#include "platform/columnar/bitmap.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-arrow/array.h"
#include "quarn-io/encodings/page_util.h"

namespace quarn_io {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::TypeId;

namespace {

Result<void> write_bytes(Writer& writer, const uint8_t* data, size_t size) {
  return write_all(writer, std::span<const char>(reinterpret_cast<const char*>(data), size));
}

// Packs the rows of all arrays into one run of bits, so a later array continues in the middle of a
// byte. For {true, null} and {false, true, true} the bits are 1, 0, 0, 1, 1, which gives the
// single byte 0x19. A null becomes false whatever its value bit holds.
Result<void> write_boolean_bitmap(Writer& writer, std::span<const ArrayRef> arrays) {
  columnar::BitmapBuilder bits;
  for (const ArrayRef& array : arrays) {
    const auto* booleans = columnar::as<columnar::BooleanArray>(*array);
    if (booleans == nullptr)
      return std::unexpected(QuarnError::schema(
          fmt::format("Needed a BooleanArray but got {}", array->type().debug())));
    columnar::Bitmap values = booleans->values();
    for (int64_t i = 0; i < array->length(); ++i) bits.append(array->is_valid(i) && values.get(i));
  }
  // The length is taken before `finish` hands the bits over; rounding up keeps a last, partly
  // filled byte, so 5 bits write 1 byte.
  const int64_t length = bits.length();
  columnar::Buffer buffer = bits.finish();
  return write_bytes(writer, buffer.data(), static_cast<size_t>((length + 7) / 8));
}

// Stops at the largest value instead of wrapping, because a wrapped product would look like a
// small offset or size and could pass a bounds check.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
    return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// The bytes one value of `type` takes for chunk planning; a fixed-size list of Booleans
// has no byte width, so its lists are measured by their bit-packed size, rounded up.
uint64_t planning_width(const DataType& type) {
  if (type.id() == TypeId::FixedSizeList) {
    uint64_t inner = planning_width(type.value_field()->type());
    return saturating_mul(inner, static_cast<uint64_t>(type.list_size()));
  }
  if (type.id() == TypeId::Boolean) return 1;
  // A type without a byte width counts as one byte here. This steers only how indices are grouped,
  // not which bytes are read.
  return static_cast<uint64_t>(quarn_arrow::data_type_byte_width_opt(type).value_or(1));
}

// Groups ascending rows by bitmap block, counted from the start of the page. With 32768 rows per
// block, {0, 32767, 32768} gives the chunks [0, 2) and [2, 3), as the last row falls in block 1.
// `x` must not be empty, or the closing chunk would have no first index, and `rows_per_block` must
// not be zero.
std::vector<std::pair<size_t, size_t>> boolean_take_chunks(std::span<const uint32_t> x,
                                                           uint32_t rows_per_block) {
  std::vector<std::pair<size_t, size_t>> chunks;
  size_t s = 0;
  for (size_t j = 0; j + 1 < x.size(); ++j) {
    if (x[j + 1] / rows_per_block > x[s] / rows_per_block) {
      chunks.emplace_back(s, j + 1);
      s = j + 1;
    }
  }
  chunks.emplace_back(s, x.size());
  return chunks;
}

// Groups ascending indices by their distance in bytes from the first index of the current chunk.
// With 4-byte values and a 4096-byte block, {0, 1, 2, 5000} splits before 5000, since 20000 > 0 +
// 4096, while 1024 still joins a chunk starting at 0, since 4096 is not greater than 4096. `x`
// must not be empty.
std::vector<std::pair<size_t, size_t>> plain_take_chunks(std::span<const uint32_t> x, uint64_t w,
                                                         uint64_t block) {
  std::vector<std::pair<size_t, size_t>> chunks;
  size_t s = 0;
  for (size_t i = 0; i + 1 < x.size(); ++i) {
    // A run of consecutive rows is never split, however long, because reading it in one piece
    // fetches no unwanted bytes.
    if (uint64_t{x[i + 1]} == uint64_t{x[i]} + 1) continue;
    if (uint64_t{x[i + 1]} * w > uint64_t{x[s]} * w + block) {
      chunks.emplace_back(s, i + 1);
      s = i + 1;
    }
  }
  chunks.emplace_back(s, x.size());
  return chunks;
}

}  // namespace

Result<uint64_t> LegacyPlainEncoder::encode(std::span<const ArrayRef> arrays) {
  return encode_values(arrays, data_type_);
}

// Peels off one list level per call and recurses on the child arrays, so nested lists end up as
// their innermost values. Below the lists, the layout follows the first array's own type. The
// empty check sits after the flattening, so an empty list of arrays is refused at any depth.
Result<uint64_t> LegacyPlainEncoder::encode_values(std::span<const ArrayRef> arrays,
                                                   const DataType& type) {
  if (type.id() == TypeId::FixedSizeList) {
    std::vector<ArrayRef> children;
    children.reserve(arrays.size());
    for (const ArrayRef& array : arrays) {
      const auto* lists = columnar::as<columnar::FixedSizeListArray>(*array);
      if (lists == nullptr)
        return std::unexpected(QuarnError::schema(
            fmt::format("Needed a FixedSizeListArray but got {}", array->type().debug())));
      // The list array's own rows, not the whole child array it may be a slice of.
      const int64_t size = lists->list_size();
      children.push_back(lists->values()->slice(lists->offset() * size, lists->length() * size));
    }
    return encode_values(children, type.value_field()->type());
  }
  if (arrays.empty())
    return std::unexpected(QuarnError::internal("assertion failed: !arrays.is_empty()"));
  const DataType& own = arrays.front()->type();
  // Asked before the first write, so the result is the page's first byte and not its end.
  QUARN_ASSIGN_OR_RETURN(uint64_t position, writer_.tell());
  if (own.id() == TypeId::Boolean) {
    QUARN_TRY(write_boolean_bitmap(writer_, arrays));
    return position;
  }
  auto width = quarn_arrow::data_type_byte_width_opt(own);
  // FixedSizeList and Interval are refused by name, even if a byte width is known for them.
  if (!width || own.id() == TypeId::FixedSizeList || own.id() == TypeId::Interval)
    return std::unexpected(
        QuarnError::schema(fmt::format("Expecting fixed stride data type, found {}", own.debug())));
  for (const ArrayRef& array : arrays) {
    if (!(array->type() == own))
      return std::unexpected(QuarnError::schema(fmt::format(
          "Plain page arrays must share one type: {} and {}", own.debug(), array->type().debug())));
    // A slice shares the whole values buffer, so its offset has to be skipped by hand: offset 2
    // and length 3 of 8-byte values skip 16 bytes and write 24.
    const columnar::Buffer& values = array->data().buffers.at(0);
    const auto w = static_cast<size_t>(*width);
    QUARN_TRY(write_bytes(writer_, values.data() + static_cast<size_t>(array->offset()) * w,
                          static_cast<size_t>(array->length()) * w));
  }
  return position;
}

Result<uint64_t> write_plain_page(Writer& writer, std::span<const ArrayRef> arrays) {
  QUARN_ASSIGN_OR_RETURN(uint64_t position, writer.tell());
  // `encode` refuses an empty list, so it must be answered before an encoder is involved.
  if (arrays.empty()) return position;
  LegacyPlainEncoder encoder(writer, arrays.front()->type());
  QUARN_TRY(encoder.encode(arrays));
  return position;
}

// `offset` counts rows, which for Booleans means bits. It stays in the result as the array's
// offset, so the bitmap needs no shifting. The size check covers the skipped rows too: 10 Booleans
// from bit 3 need (10 + 3 + 7) / 8 = 2 bytes. The result carries no validity, as pages store none.
Result<ArrayRef> bytes_to_array(const DataType& type, objstore::Bytes bytes, uint64_t len,
                                uint64_t offset) {
  columnar::ArrayData parts;
  parts.type = type;
  parts.length = static_cast<int64_t>(len);
  parts.offset = static_cast<int64_t>(offset);
  parts.null_count = 0;
  const uint64_t got = bytes.size();
  if (type.id() == TypeId::Boolean) {
    const uint64_t needed = (len + offset + 7) / 8;
    if (got < needed) return std::unexpected(short_read_error(needed, got));
    parts.buffers.push_back(columnar::Buffer::copy_of(bytes.data(), static_cast<int64_t>(got)));
  } else {
    auto width = quarn_arrow::data_type_byte_width_opt(type);
    if (!width || type.id() == TypeId::FixedSizeList || type.id() == TypeId::Interval)
      return std::unexpected(QuarnError::internal(fmt::format(
          "Can only convert datatypes that require one buffer, found {}", type.debug())));
    const uint64_t needed = saturating_mul(len + offset, static_cast<uint64_t>(*width));
    // A short read would otherwise surface as rows of zeros: stored data that is gone.
    if (got < needed) return std::unexpected(short_read_error(needed, got));
    // `as_buffer` shares the fetched bytes and keeps them alive; the value width is passed on as
    // the alignment wanted.
    parts.buffers.push_back(quarn_arrow::buffer_from_bytes_aligned(as_buffer(bytes), *width));
  }
  auto data = columnar::ArrayData::make(std::move(parts));
  if (!data) return std::unexpected(quarn_core::arrow_error_to_quarn_error(data.error()));
  return columnar::make_array(std::move(*data));
}

// Maps each kind of selection to a half-open row range, or to `take` for indices. Open ends are
// filled from the page length, so a start past the end, such as 12 of 10 rows, becomes [12, 10)
// and yields an empty array.
Result<ArrayRef> LegacyPlainDecoder::get(const quarn_core::ReadBatchParams& params) {
  using Kind = quarn_core::ReadBatchParams::Kind;
  switch (params.kind()) {
    case Kind::Range:
      return get_range(params.start(), params.end());
    case Kind::RangeFull:
      return get_range(0, length_);
    case Kind::RangeTo:
      return get_range(0, params.end());
    case Kind::RangeFrom:
      return get_range(params.start(), length_);
    case Kind::Indices:
      return take(*params.indices());
  }
  return std::unexpected(QuarnError::internal("unknown read parameters"));
}

Result<ArrayRef> LegacyPlainDecoder::get_range(uint64_t a, uint64_t b) const {
  // Comes before every other check, so an empty or reversed range succeeds without a read even
  // when it lies outside the page.
  if (a >= b) return columnar::new_empty_array(data_type_);
  if (data_type_.id() == TypeId::FixedSizeList) {
    const columnar::FieldRef& child = data_type_.value_field();
    if (!is_fixed_stride_type(child->type()))
      return std::unexpected(QuarnError::schema(fmt::format(
          "Items for fixed size list should be primitives but found {}", child->type().debug())));
    const auto n = static_cast<uint64_t>(data_type_.list_size());
    // The child values start where the list page starts, so only the row numbers change: lists [2,
    // 4) of 4 items are child rows [8, 16). An out-of-range request is therefore reported in child
    // rows.
    LegacyPlainDecoder items(reader_, child->type(), position_, saturating_mul(length_, n));
    QUARN_ASSIGN_OR_RETURN(ArrayRef values,
                           items.get_range(saturating_mul(a, n), saturating_mul(b, n)));
    auto lists =
        columnar::FixedSizeListArray::make(values, data_type_.list_size(), std::nullopt, child);
    if (!lists) return std::unexpected(quarn_core::arrow_error_to_quarn_error(lists.error()));
    return ArrayRef(*lists);
  }
  if (data_type_.id() == TypeId::FixedSizeBinary) {
    const auto w = static_cast<uint64_t>(data_type_.byte_width_param());
    // A zero width would turn the request into an empty byte range and then divide by zero when
    // the row count is worked out.
    if (w == 0)
      return std::unexpected(QuarnError::schema("FixedSizeBinary of width 0 cannot be paged"));
    LegacyPlainDecoder bytes(reader_, DataType::uint8(), position_, saturating_mul(length_, w));
    QUARN_ASSIGN_OR_RETURN(ArrayRef raw,
                           bytes.get_range(saturating_mul(a, w), saturating_mul(b, w)));
    const auto* u8 = columnar::as<columnar::UInt8Array>(*raw);
    if (u8 == nullptr)
      return std::unexpected(
          QuarnError::schema("Could not cast to UInt8Array for FixedSizeBinary"));
    // The byte array's buffer is reused as the values of the wider type. This relies on its offset
    // being 0, which holds because `get_primitive` gives only Booleans a nonzero first row. Rows
    // [1, 3) of width 16 fetch bytes [16, 48), and 32 / 16 gives 2 rows.
    columnar::ArrayData parts;
    parts.type = data_type_;
    parts.length = raw->length() / static_cast<int64_t>(w);
    parts.null_count = 0;
    parts.buffers.push_back(u8->values_buffer());
    auto data = columnar::ArrayData::make(std::move(parts));
    if (!data) return std::unexpected(quarn_core::arrow_error_to_quarn_error(data.error()));
    return columnar::make_array(std::move(*data));
  }
  return get_primitive(a, b);
}

// Turns rows into bytes within the page and issues one read. Expects a < b, which `get_range`
// ensures. Boolean rows [3, 13) need bytes [0, 2) with the first row at bit 3; 4-byte rows [2, 5)
// need bytes [8, 20).
Result<ArrayRef> LegacyPlainDecoder::get_primitive(uint64_t a, uint64_t b) const {
  if (b > length_)
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("PlainDecoder: request([{}..{}]) out of range: [0..{}]", a, b, length_)));
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t first_bit = 0;
  if (data_type_.id() == TypeId::Boolean) {
    start = a / 8;
    end = (b + 7) / 8;
    first_bit = a % 8;
  } else {
    auto width = quarn_arrow::data_type_byte_width_opt(data_type_);
    if (!width)
      return std::unexpected(QuarnError::schema(
          fmt::format("Expecting fixed stride data type, found {}", data_type_.debug())));
    start = saturating_mul(a, static_cast<uint64_t>(*width));
    end = saturating_mul(b, static_cast<uint64_t>(*width));
  }
  // Keeps the additions below from wrapping; `start` is not above `end`, so testing `end` covers
  // both.
  if (end > std::numeric_limits<uint64_t>::max() - position_)
    return std::unexpected(quarn_core::io_error_from_message(fmt::format(
        "PlainDecoder: page at {} of {} bytes runs past the largest offset", position_, end)));
  auto bytes = reader_->get_range(objstore::Range{position_ + start, position_ + end});
  if (!bytes)
    return std::unexpected(quarn_core::object_storage_error_to_quarn_error(bytes.error()));
  return bytes_to_array(data_type_, std::move(*bytes), b - a, first_bit);
}

// Returns one row per index, repeats included. Rows between the wanted ones in a chunk are read as
// well and dropped by the inner `take`, trading some extra bytes for fewer requests.
Result<ArrayRef> LegacyPlainDecoder::take(const columnar::UInt32Array& indices) {
  std::span<const uint32_t> x = indices.values();
  if (x.empty()) return columnar::new_empty_array(data_type_);
  // Chunks take their first and last index as the bounds of the read, which is right only for
  // ascending input.
  QUARN_TRY(check_ascending(x));
  std::vector<std::pair<size_t, size_t>> chunks;
  if (data_type_.id() == TypeId::Boolean) {
    const uint32_t rows_per_block = static_cast<uint32_t>(reader_->block_size()) * 8u;
    // Zero would be a divisor in `boolean_take_chunks`.
    if (rows_per_block == 0)
      return std::unexpected(
          quarn_core::invalid_input_error("block size too large to plan Boolean reads"));
    chunks = boolean_take_chunks(x, rows_per_block);
  } else {
    chunks = plain_take_chunks(x, planning_width(data_type_), reader_->block_size());
  }
  // Each chunk read owns copies of what it needs: an abandoned read may still be running
  // when the take returns.
  auto plan = std::make_shared<const std::vector<uint32_t>>(x.begin(), x.end());
  auto spans = std::make_shared<const std::vector<std::pair<size_t, size_t>>>(std::move(chunks));
  auto read_chunk = [decoder = *this, plan, spans](size_t c) -> Result<ArrayRef> {
    const auto [s, e] = (*spans)[c];
    const std::vector<uint32_t>& all = *plan;
    const uint32_t first = all[s];
    // The last index is widened before adding 1, so the largest 32-bit index does not wrap to 0.
    // The chunk {2, 15} reads rows [2, 16) and picks rows 0 and 13 of the result.
    QUARN_ASSIGN_OR_RETURN(ArrayRef rows, decoder.get_range(first, uint64_t{all[e - 1]} + 1));
    std::vector<uint32_t> relative;
    relative.reserve(e - s);
    for (size_t i = s; i < e; ++i) {
      // The ascending check already rules this out; the test guards the unsigned subtraction
      // below.
      if (all[i] < first)
        return std::unexpected(QuarnError::arrow(
            fmt::format("Compute error: Overflow happened on: {} - {}", all[i], first)));
      relative.push_back(all[i] - first);
    }
    auto rel = columnar::UInt32Array::from(std::move(relative));
    auto piece = columnar::compute::take(*rows, *rel);
    if (!piece) return std::unexpected(quarn_core::arrow_error_to_quarn_error(piece.error()));
    return std::move(*piece);
  };
  // Pieces come back in chunk order whichever read ends first, so joining them restores the order
  // of the indices.
  QUARN_ASSIGN_OR_RETURN(
      std::vector<ArrayRef> pieces,
      read_in_order<ArrayRef>(spans->size(), reader_->io_parallelism(), std::move(read_chunk)));
  auto all = columnar::compute::concat(pieces);
  if (!all) return std::unexpected(quarn_core::arrow_error_to_quarn_error(all.error()));
  return std::move(*all);
}

}  // namespace quarn_io
