/*
 * Compares, checks, slices, materializes and prints row selections according to their kind.
 * Slicing turns each of the range kinds into a closed Range and keeps Indices as a slice of its
 * array, so a successful result can be sliced again or turned into offsets. Bounds stay 64-bit
 * throughout; the 2^32 limit is applied in `range_offsets`, through which the range kinds become
 * offset arrays. No state is kept between calls.
 */
#include "quarn-core/read_batch_params.h"

#include <fmt/format.h>

#include <limits>

namespace quarn_core {

namespace {

// An exclusive end may equal this limit, since the last row is then 4294967295, the largest
// uint32_t.
constexpr uint64_t kOffsetLimit = uint64_t{1} << 32;

QuarnError slice_error(uint64_t offset, uint64_t length, uint64_t size,
                       SourceLocation where = SourceLocation::current()) {
  return invalid_input_error_owned(
      fmt::format("Cannot slice from {} with length {} given a selection of size {}", offset,
                  length, size),
      where);
}

// Serves the open selections, which have no size to quote, so the message prints the selection
// itself.
QuarnError overflow_error(uint64_t offset, uint64_t length, const ReadBatchParams& params,
                          SourceLocation where = SourceLocation::current()) {
  return invalid_input_error_owned(
      fmt::format("Cannot slice from {} with length {} of {}: the end lies beyond 2^64", offset,
                  length, fmt_read_batch_params(params)),
      where);
}

// [start, end) as offsets; `end` must not pass 2^32.
Result<UInt32ArrayRef> range_offsets(uint64_t start, uint64_t end, const ReadBatchParams& params,
                                     SourceLocation where = SourceLocation::current()) {
  // Runs before the limit check, so an empty range beyond 2^32 still succeeds. It also covers
  // start > end, where end - start below would wrap: 7..5 gives an empty array.
  if (start >= end) return columnar::UInt32Array::from(std::vector<uint32_t>());
  if (end > kOffsetLimit) {
    return std::unexpected(invalid_input_error_owned(
        fmt::format("{} selects rows at or beyond 2^32, which row offsets cannot hold",
                    fmt_read_batch_params(params)),
        where));
  }
  // The size can be exactly 2^32, which a 32-bit counter would never reach, hence the 64-bit `i`.
  // The cast loses nothing because start + i stays below `end`.
  std::vector<uint32_t> values(end - start);
  for (uint64_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint32_t>(start + i);
  return columnar::UInt32Array::from(std::move(values));
}

// start + offset + length, or none when it does not fit 64 bits.
std::optional<uint64_t> checked_end(uint64_t start, uint64_t offset, uint64_t length) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The offset is tested first so that the second subtraction cannot wrap. With start 2^64 - 6,
  // offset 3 and length 3, 5 is left after start and 2 after the offset, so the length does not
  // fit.
  if (offset > kMax - start || length > kMax - start - offset) return std::nullopt;
  return start + offset + length;
}

}  // namespace

bool operator==(const ReadBatchParams& a, const ReadBatchParams& b) {
  // Bounds a kind does not use are 0 from the factories and so compare equal. Range(0..5) and
  // RangeTo(5) differ although they select the same rows.
  if (a.kind() != b.kind() || a.start() != b.start() || a.end() != b.end()) return false;
  if (a.kind() != ReadBatchParams::Kind::Indices) return true;
  return *a.indices() == *b.indices();
}

bool read_batch_params_valid_for(const ReadBatchParams& params, uint64_t rows) {
  using Kind = ReadBatchParams::Kind;
  switch (params.kind()) {
    case Kind::Range:
      // Both tests are needed: 5..5 on 5 rows passes the end test but fails the start test.
      return params.start() < rows && params.end() <= rows;
    case Kind::RangeFull:
      return true;
    case Kind::RangeTo:
      return params.end() <= rows;
    case Kind::RangeFrom:
      return params.start() < rows;
    case Kind::Indices:
      break;
  }
  const columnar::UInt32Array& indices = *params.indices();
  for (int64_t i = 0; i < indices.length(); ++i) {
    // The value stored under a null is ignored. A null still needs one row to exist, because 0 >=
    // 0 fails when `rows` is 0.
    uint64_t row = indices.is_null(i) ? 0 : indices.value(i);
    if (row >= rows) return false;
  }
  return true;
}

Result<ReadBatchParams> read_batch_params_slice(const ReadBatchParams& params, uint64_t offset,
                                                uint64_t length) {
  using Kind = ReadBatchParams::Kind;
  // Within a selection of `size` rows.
  auto fits = [&](uint64_t size) {
    // Going through `checked_end` keeps a huge offset from wrapping to a small end that would seem
    // to fit.
    std::optional<uint64_t> end = checked_end(0, offset, length);
    return end && *end <= size;
  };
  // Starting at `start` of a selection without an end.
  auto open = [&](uint64_t start) -> Result<ReadBatchParams> {
    std::optional<uint64_t> end = checked_end(start, offset, length);
    if (!end) return std::unexpected(overflow_error(offset, length, params));
    // No row count is known here, so the result may lie past the actual rows: RangeFull with
    // offset 1000 and length 7 gives 1000..1007.
    return ReadBatchParams::range(start + offset, *end);
  };
  switch (params.kind()) {
    case Kind::Range: {
      // A reversed range counts as empty instead of wrapping to a huge size.
      uint64_t size = params.end() > params.start() ? params.end() - params.start() : 0;
      if (!fits(size)) return std::unexpected(slice_error(offset, length, size));
      // Cannot wrap: `fits` has shown that offset + length is at most the size, so the new end is
      // at most the old one.
      return ReadBatchParams::range(params.start() + offset, params.start() + offset + length);
    }
    case Kind::RangeFull:
      return open(0);
    case Kind::RangeTo:
      if (!fits(params.end())) return std::unexpected(slice_error(offset, length, params.end()));
      return ReadBatchParams::range(offset, offset + length);
    case Kind::RangeFrom:
      return open(params.start());
    case Kind::Indices:
      break;
  }
  const auto size = static_cast<uint64_t>(params.indices()->length());
  // Must precede the casts below: once offset and length are bounded by the array's length, both
  // fit int64_t.
  if (!fits(size)) return std::unexpected(slice_error(offset, length, size));
  return ReadBatchParams::indices(columnar::downcast<columnar::UInt32Array>(
      params.indices()->slice(static_cast<int64_t>(offset), static_cast<int64_t>(length))));
}

Result<UInt32ArrayRef> read_batch_params_to_offsets(const ReadBatchParams& params) {
  using Kind = ReadBatchParams::Kind;
  switch (params.kind()) {
    case Kind::Range:
      return range_offsets(params.start(), params.end(), params);
    case Kind::RangeFull:
      return std::unexpected(invalid_input_error("cannot materialize RangeFull"));
    case Kind::RangeTo:
      return range_offsets(0, params.end(), params);
    case Kind::RangeFrom:
      return std::unexpected(invalid_input_error("cannot materialize RangeFrom"));
    case Kind::Indices:
      break;
  }
  // Hands back the same array, so order, duplicates and nulls are kept.
  return params.indices();
}

Result<UInt32ArrayRef> read_batch_params_to_offsets_within(const ReadBatchParams& params,
                                                           uint32_t total) {
  using Kind = ReadBatchParams::Kind;
  if (params.kind() == Kind::RangeFull) return range_offsets(0, total, params);
  // A start at or past `total` yields an empty array, not an error. Closed selections ignore
  // `total` and are not clipped to it.
  if (params.kind() == Kind::RangeFrom) return range_offsets(params.start(), total, params);
  return read_batch_params_to_offsets(params);
}

namespace {

// The text of every variant but Indices, whose payload the two forms write differently.
std::string bounds_text(const ReadBatchParams& params, bool debug) {
  using Kind = ReadBatchParams::Kind;
  switch (params.kind()) {
    case Kind::Range:
      return fmt::format("Range({}..{})", params.start(), params.end());
    case Kind::RangeFull:
      return "RangeFull";
    case Kind::RangeTo:
      return fmt::format("RangeTo({}{})", debug ? ".." : "", params.end());
    case Kind::RangeFrom:
      return fmt::format("RangeFrom({}{})", params.start(), debug ? ".." : "");
    case Kind::Indices:
      break;
  }
  // Both callers handle Indices themselves before calling, so this empty text does not reach their
  // output.
  return {};
}

}  // namespace

std::string fmt_read_batch_params(const ReadBatchParams& params) {
  if (params.kind() != ReadBatchParams::Kind::Indices) return bounds_text(params, false);
  // Joins the stored values without looking at validity, so a null slot prints the number beneath
  // it.
  return fmt::format("Indices({})", fmt::join(params.indices()->values(), ","));
}

std::string debug_read_batch_params(const ReadBatchParams& params) {
  if (params.kind() != ReadBatchParams::Kind::Indices) return bounds_text(params, true);
  return fmt::format("Indices({})", params.indices()->to_string());
}

}  // namespace quarn_core
