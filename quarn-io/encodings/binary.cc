/*
 * Writes and reads pages of variable-length values: the value bytes back to back, then a table of
 * 64-bit file positions with one entry more than there are rows. Row i occupies the bytes from
 * position i to position i + 1. The encoder returns where the table starts, and the decoder needs
 * that position and the row count to find anything. Reads load the needed part of the table first,
 * then fetch the bytes and rebuild Arrow offsets from the differences. The page holds no validity
 * bitmap, so a nullable column reads zero-length values as null.
 */
#include "quarn-io/encodings/binary.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/base/result.h"
#include "platform/columnar/bitmap.h"
#include "quarn-io/encodings/page_util.h"
#include "quarn-io/encodings/plain.h"

namespace quarn_io {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::TypeId;

namespace {

bool is_binary_page_type(const DataType& type) {
  switch (type.id()) {
    case TypeId::Binary:
    case TypeId::Utf8:
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
      return true;
    default:
      return false;
  }
}

bool has_large_offsets(const DataType& type) {
  return type.id() == TypeId::LargeBinary || type.id() == TypeId::LargeUtf8;
}

// The Arrow offsets of a binary array, widened, and its value bytes.
struct OffsetsView {
  std::vector<int64_t> offsets;
  // Borrowed from the array, so the view must not outlive it.
  const uint8_t* bytes;
};

template <class A>
OffsetsView offsets_of(const columnar::Array& array) {
  const auto& typed = *columnar::as<A>(array);
  auto offsets = typed.value_offsets();
  OffsetsView view{std::vector<int64_t>(offsets.begin(), offsets.end()), typed.value_data().data()};
  // Guarantees at least one offset, so that `front()` and `back()` are valid and an array without
  // offsets counts as zero rows.
  if (view.offsets.empty()) view.offsets.push_back(0);
  return view;
}

OffsetsView offsets_of(const columnar::Array& array) {
  switch (array.type().id()) {
    case TypeId::Binary:
      return offsets_of<columnar::BinaryArray>(array);
    case TypeId::Utf8:
      return offsets_of<columnar::StringArray>(array);
    case TypeId::LargeBinary:
      return offsets_of<columnar::LargeBinaryArray>(array);
    // Stands for LargeUtf8: the encoder has already refused types that are not binary or string.
    default:
      return offsets_of<columnar::LargeStringArray>(array);
  }
}

// The most a take reserves up front; corrupt positions must not make it allocate more.
constexpr int64_t kMaxReserve = int64_t{64} << 20;

QuarnError corrupt_table(int64_t from, int64_t to) {
  return QuarnError::arrow(
      fmt::format("Compute error: binary page positions go backwards: {} then {}", from, to));
}

}  // namespace

Result<uint64_t> LegacyBinaryEncoder::encode(std::span<const ArrayRef> arrays) {
  if (arrays.empty())
    return std::unexpected(QuarnError::internal("assertion failed: !arrs.is_empty()"));
  const DataType& type = arrays.front()->type();
  if (!is_binary_page_type(type))
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("Binary encoder does not support {}", type.debug())));
  // Starts at one for the opening position, which precedes the end position of each row.
  size_t total = 1;
  for (const ArrayRef& array : arrays) {
    if (!(array->type() == type))
      return std::unexpected(quarn_core::io_error_from_message(fmt::format(
          "Binary encoder given mixed types: {} and {}", type.debug(), array->type().debug())));
    total += static_cast<size_t>(array->length());
  }
  std::vector<int64_t> positions;
  positions.reserve(total);
  QUARN_ASSIGN_OR_RETURN(uint64_t start, writer_.tell());
  positions.push_back(static_cast<int64_t>(start));
  int64_t last = static_cast<int64_t>(start);
  for (const ArrayRef& array : arrays) {
    OffsetsView view = offsets_of(*array);
    // A sliced array's offsets need not start at zero. Only the bytes between its first and last
    // offset are written, and `o0` is subtracted from each position.
    const int64_t o0 = view.offsets.front();
    const int64_t on = view.offsets.back();
    QUARN_TRY(
        write_all(writer_, std::span<const char>(reinterpret_cast<const char*>(view.bytes) + o0,
                                                 static_cast<size_t>(on - o0))));
    // Appends the end of each row as a file position. Starting at 100, the values "ab", "" and
    // "cde" give 100, 102, 102, 105. If a next array has offsets 5, 7, 10, then `last` is 105 and
    // it adds 107 and 110.
    for (size_t k = 1; k < view.offsets.size(); ++k)
      positions.push_back(last + view.offsets[k] - o0);
    last = positions.back();
  }
  // With all values written, the writer stands where the table begins. This is the position the
  // decoder must be given.
  QUARN_ASSIGN_OR_RETURN(uint64_t table, writer_.tell());
  QUARN_TRY(
      write_all(writer_, std::span<const char>(reinterpret_cast<const char*>(positions.data()),
                                               positions.size() * sizeof(int64_t))));
  return table;
}

// Groups ascending rows `r` into spans that are each fetched with one read. A span is contiguous
// when its rows follow one another without gap or repeat, so its bytes can be copied in one piece.
// Expects `r` to be non-empty: an empty one would yield a span without indices, and `take` returns
// before that can happen.
std::vector<TakeSpan> split_take_spans(std::span<const int64_t> p, std::span<const uint32_t> r) {
  std::vector<TakeSpan> spans;
  size_t span_start = 0;
  int64_t previous = -1;
  bool contiguous = true;
  auto close = [&](size_t end) {
    spans.push_back(TakeSpan{std::vector<uint32_t>(r.begin() + static_cast<ptrdiff_t>(span_start),
                                                   r.begin() + static_cast<ptrdiff_t>(end)),
                             contiguous});
  };
  for (size_t i = 0; i < r.size(); ++i) {
    const int64_t current = r[i];
    const bool consecutive = current - previous == 1;
    // Only a break in the row sequence can end a span, and only if the row starts more than
    // `kTakeCoalesceBytes` after the span's start. For rows 0, 1, 2, 5, a distant row 5 gives two
    // contiguous spans; a near one gives a single span that is not contiguous. Consecutive rows
    // stay together however large they are.
    if (!consecutive && p[r[i]] - p[r[span_start]] > kTakeCoalesceBytes) {
      close(i);
      span_start = i;
      contiguous = true;
    } else {
      contiguous = contiguous && consecutive;
    }
    previous = current;
  }
  close(r.size());
  return spans;
}

Result<LegacyBinaryDecoder> LegacyBinaryDecoder::create(ReaderPtr reader, DataType type,
                                                        uint64_t position, uint64_t length,
                                                        bool nullable) {
  if (!is_binary_page_type(type))
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("Unsupported binary type: {}", type.to_string())));
  return LegacyBinaryDecoder(std::move(reader), std::move(type), position, length, nullable);
}

Result<ArrayRef> LegacyBinaryDecoder::get(const quarn_core::ReadBatchParams& params) {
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

// Loads table entries a to b, both included, which are the bounds of rows a to b - 1. Callers must
// ensure a <= b.
Result<std::vector<int64_t>> LegacyBinaryDecoder::load_positions(uint64_t a, uint64_t b) const {
  // The extra entry is the end of the last row. The largest length is kept as it is, since adding
  // one would wrap to zero.
  const uint64_t entries = length_ == std::numeric_limits<uint64_t>::max() ? length_ : length_ + 1;
  // Three rows have four entries, so b may be at most 3. Passing this check also means that `b +
  // 1` below cannot overflow.
  if (b >= entries)
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("PlainDecoder: request([{}..{}]) out of range: [0..{}]", a, b + 1, entries)));
  LegacyPlainDecoder table(reader_, DataType::int64(), position_, entries);
  QUARN_ASSIGN_OR_RETURN(ArrayRef loaded, table.get_range(a, b + 1));
  auto values = columnar::as<columnar::Int64Array>(*loaded)->values();
  // Stored positions are file offsets: a negative one is corrupt, and ruling them out keeps
  // every later difference of two positions within 64 bits.
  for (int64_t v : values)
    if (v < 0) return std::unexpected(corrupt_table(0, v));
  return std::vector<int64_t>(values.begin(), values.end());
}

Result<ArrayRef> LegacyBinaryDecoder::get_range(uint64_t a, uint64_t b) {
  if (a > b) return columnar::new_empty_array(type_);
  QUARN_ASSIGN_OR_RETURN(std::vector<int64_t> p, load_positions(a, b));
  return decode_position_range(p, 0, static_cast<size_t>(b - a));
}

namespace {

// The value bytes [p[s], p[e]) in one read, none for an empty run. Positions must not go
// backwards.
Result<columnar::Buffer> fetch_values(Reader& reader, std::span<const int64_t> p, size_t s,
                                      size_t e) {
  // Covers every step in the run, including rows a take skips, so that offsets computed within the
  // fetched bytes stay inside them. Needs `p` to hold an entry at index e.
  for (size_t i = s; i < e; ++i)
    if (p[i + 1] < p[i]) return std::unexpected(corrupt_table(p[i], p[i + 1]));
  const int64_t start = p[s];
  const int64_t end = p[e];
  if (start < 0) return std::unexpected(corrupt_table(0, start));
  // An empty run returns here, without a request to the store.
  if (start == end) return columnar::Buffer();
  auto bytes =
      reader.get_range(objstore::Range{static_cast<uint64_t>(start), static_cast<uint64_t>(end)});
  if (!bytes)
    return std::unexpected(quarn_core::object_storage_error_to_quarn_error(bytes.error()));
  const auto want = static_cast<uint64_t>(end - start);
  if (bytes->size() < want) return std::unexpected(short_read_error(want, bytes->size()));
  return as_buffer(*bytes);
}

}  // namespace

Result<ArrayRef> LegacyBinaryDecoder::decode_position_range(std::span<const int64_t> p, size_t s,
                                                            size_t e) const {
  QUARN_ASSIGN_OR_RETURN(columnar::Buffer values, fetch_values(*reader_, p, s, e));
  std::vector<int64_t> offsets;
  offsets.reserve(e - s + 1);
  // Rebases file positions to the start of the fetched bytes: 100, 102, 102, 105 becomes 0, 2, 2,
  // 5.
  for (size_t i = s; i <= e; ++i) offsets.push_back(p[i] - p[s]);
  return assemble(std::move(offsets), std::move(values));
}

// Builds the array from zero-based offsets and the matching bytes. `offsets` must hold at least
// one element, since the row count is its size less one.
Result<ArrayRef> LegacyBinaryDecoder::assemble(std::vector<int64_t> offsets,
                                               columnar::Buffer values) const {
  const size_t rows = offsets.size() - 1;
  columnar::ArrayData parts;
  parts.type = type_;
  parts.length = static_cast<int64_t>(rows);
  if (has_large_offsets(type_)) {
    // Copied rather than moved, because the null scan below still reads `offsets`.
    parts.buffers.push_back(columnar::Buffer::from_vector(std::vector<int64_t>(offsets)));
  } else {
    std::vector<int32_t> narrow;
    narrow.reserve(offsets.size());
    for (int64_t o : offsets) {
      // Binary and Utf8 carry 32-bit offsets, so more than 2147483647 value bytes in one result is
      // an error, not a silent truncation.
      if (o > std::numeric_limits<int32_t>::max())
        return std::unexpected(
            QuarnError::arrow(fmt::format("Cast error: Can't cast value {} to type Int32", o)));
      narrow.push_back(static_cast<int32_t>(o));
    }
    parts.buffers.push_back(columnar::Buffer::from_vector(std::move(narrow)));
  }
  parts.buffers.push_back(std::move(values));
  if (nullable_) {
    columnar::BitmapBuilder valid(static_cast<int64_t>(rows));
    bool any_null = false;
    for (size_t i = 0; i < rows; ++i) {
      const bool empty = offsets[i] == offsets[i + 1];
      any_null = any_null || empty;
      valid.append(!empty);
    }
    // The bitmap is attached only when some row is null.
    if (any_null) parts.nulls = valid.finish();
  } else {
    parts.null_count = 0;
  }
  auto data = columnar::ArrayData::make(std::move(parts));
  if (!data) return std::unexpected(quarn_core::arrow_error_to_quarn_error(data.error()));
  return columnar::make_array(std::move(*data));
}

// Reads the table once for the whole stretch from the first to the last index, plans spans over
// it, fetches them in parallel and stitches the rows together. Indices 10, 11, 14 load entries 10
// to 15 and become the relative rows 0, 1, 4.
Result<ArrayRef> LegacyBinaryDecoder::take(const columnar::UInt32Array& indices) {
  std::span<const uint32_t> x = indices.values();
  if (x.empty()) return columnar::new_empty_array(type_);
  QUARN_TRY(check_ascending(x));
  const uint32_t first = x.front();
  const uint32_t last = x.back();
  if (last < first)
    return std::unexpected(QuarnError::arrow(
        fmt::format("Compute error: Overflow happened on: {} - {}", last, first)));
  // Widened before adding, so that the largest 32-bit index does not wrap to zero.
  QUARN_ASSIGN_OR_RETURN(std::vector<int64_t> p, load_positions(first, uint64_t{last} + 1));
  std::vector<uint32_t> r;
  r.reserve(x.size());
  int64_t planned = 0;
  for (uint32_t xi : x) {
    // Without this check the unsigned subtraction below would wrap and index far outside `p`.
    if (xi < first)
      return std::unexpected(QuarnError::arrow(
          fmt::format("Compute error: Overflow happened on: {} - {}", xi, first)));
    const uint32_t k = xi - first;
    if (p[k + 1] < p[k]) return std::unexpected(corrupt_table(p[k], p[k + 1]));
    // Both the row size and the running sum are capped, so the sum cannot overflow. This is just
    // the initial reservation; the values may grow past it.
    planned = std::min(planned + std::min(p[k + 1] - p[k], kMaxReserve), kMaxReserve);
    r.push_back(k);
  }
  auto spans = std::make_shared<const std::vector<TakeSpan>>(split_take_spans(p, r));
  // The spans must be computed before this move empties `p`; later code reads the positions
  // through `q`.
  auto positions = std::make_shared<const std::vector<int64_t>>(std::move(p));
  // Each span read owns what it touches: an abandoned read may outlive the take.
  auto read_span = [reader = reader_, spans, positions](size_t i) -> Result<columnar::Buffer> {
    const TakeSpan& span = (*spans)[i];
    return fetch_values(*reader, *positions, span.indices.front(), size_t{span.indices.back()} + 1);
  };
  QUARN_ASSIGN_OR_RETURN(std::vector<columnar::Buffer> fetched,
                         read_in_order<columnar::Buffer>(spans->size(), reader_->io_parallelism(),
                                                         std::move(read_span)));
  const std::vector<int64_t>& q = *positions;
  columnar::MutableBuffer values(planned);
  std::vector<int64_t> offsets;
  offsets.reserve(x.size() + 1);
  offsets.push_back(0);
  for (size_t i = 0; i < spans->size(); ++i) {
    const TakeSpan& span = (*spans)[i];
    const size_t s = span.indices.front();
    // A contiguous span's bytes are exactly its rows' values in order, so they are appended once
    // and the loop below adds only offsets.
    if (span.contiguous) values.append(fetched[i].data(), fetched[i].size());
    for (uint32_t k : span.indices) {
      const int64_t size = q[k + 1] - q[k];
      // Picks each row out of the span's bytes. With positions 100, 103, 105, 110, 112, 116 and
      // rows 0, 1, 4, the read covers 16 bytes. It copies 3 bytes from 0, 2 from 3 and 4 from 12,
      // giving the offsets 0, 3, 5, 9.
      if (!span.contiguous) values.append(fetched[i].data() + (q[k] - q[s]), size);
      offsets.push_back(offsets.back() + size);
    }
  }
  return assemble(std::move(offsets), values.freeze());
}

}  // namespace quarn_io
