#include "quarn-core/read_batch_params.h"

#include <fmt/format.h>

#include <limits>

namespace quarn_core {

namespace {

constexpr uint64_t kOffsetLimit = uint64_t{1} << 32;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

QuarnError slice_error(uint64_t offset, uint64_t length, uint64_t size,
                       std::source_location where = std::source_location::current()) {
  return invalid_input_error_owned(
      fmt::format("Cannot slice from {} with length {} given a selection of size {}", offset,
                  length, size),
      where);
}

QuarnError overflow_error(uint64_t offset, uint64_t length, const ReadBatchParams& params,
                          std::source_location where = std::source_location::current()) {
  return invalid_input_error_owned(
      fmt::format("Cannot slice from {} with length {} of {}: the end lies beyond 2^64", offset,
                  length, fmt_read_batch_params(params)),
      where);
}

// [start, end) as offsets; `end` must not pass 2^32.
Result<RowOffsets> range_offsets(uint64_t start, uint64_t end, const ReadBatchParams& params,
                                 std::source_location where = std::source_location::current()) {
  if (start >= end) return RowOffsets();
  if (end > kOffsetLimit) {
    return std::unexpected(invalid_input_error_owned(
        fmt::format("{} selects rows at or beyond 2^32, which row offsets cannot hold",
                    fmt_read_batch_params(params)),
        where));
  }
  std::vector<uint32_t> values(end - start);
  for (uint64_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint32_t>(start + i);
  return RowOffsets(std::move(values));
}

// start + offset + length, or none when it does not fit 64 bits.
std::optional<uint64_t> checked_end(uint64_t start, uint64_t offset, uint64_t length) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (offset > kMax - start || length > kMax - start - offset) return std::nullopt;
  return start + offset + length;
}

}  // namespace

RowOffsets::RowOffsets(std::vector<uint32_t> values, std::optional<std::vector<bool>> validity)
    : values_(std::make_shared<const std::vector<uint32_t>>(std::move(values))),
      offset_(0),
      length_(values_->size()) {
  if (validity) {
    validity->resize(length_, true);
    validity_ = std::make_shared<const std::vector<bool>>(std::move(*validity));
  }
}

bool RowOffsets::has_nulls() const {
  for (size_t i = 0; i < length_; ++i) {
    if (is_null(i)) return true;
  }
  return false;
}

std::span<const uint32_t> RowOffsets::values() const {
  return std::span(*values_).subspan(offset_, length_);
}

RowOffsets RowOffsets::slice(size_t offset, size_t length) const {
  RowOffsets sliced = *this;
  sliced.offset_ = offset_ + offset;
  sliced.length_ = length;
  return sliced;
}

std::string RowOffsets::debug() const {
  std::string text = "[";
  for (size_t i = 0; i < length_; ++i) {
    if (i > 0) text += ", ";
    text += is_null(i) ? "null" : std::to_string(value(i));
  }
  return text + "]";
}

bool operator==(const RowOffsets& a, const RowOffsets& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.is_null(i) != b.is_null(i)) return false;
    if (!a.is_null(i) && a.value(i) != b.value(i)) return false;
  }
  return true;
}

bool read_batch_params_valid_for(const ReadBatchParams& params, uint64_t rows) {
  return std::visit(
      Overloaded{
          [&](const ReadRange& r) { return r.start < rows && r.end <= rows; },
          [&](const ReadRangeFull&) { return true; },
          [&](const ReadRangeTo& r) { return r.end <= rows; },
          [&](const ReadRangeFrom& r) { return r.start < rows; },
          [&](const ReadIndices& r) {
            for (size_t i = 0; i < r.indices.size(); ++i) {
              uint64_t row = r.indices.is_null(i) ? 0 : r.indices.value(i);
              if (row >= rows) return false;
            }
            return true;
          },
      },
      params);
}

Result<ReadBatchParams> read_batch_params_slice(const ReadBatchParams& params, uint64_t offset,
                                                uint64_t length) {
  // Within a selection of `size` rows starting at `start`.
  auto bounded = [&](uint64_t start, uint64_t size) -> Result<ReadBatchParams> {
    std::optional<uint64_t> end = checked_end(0, offset, length);
    if (!end || *end > size) return std::unexpected(slice_error(offset, length, size));
    return ReadRange{start + offset, start + *end};
  };
  auto open = [&](uint64_t start) -> Result<ReadBatchParams> {
    std::optional<uint64_t> end = checked_end(start, offset, length);
    if (!end) return std::unexpected(overflow_error(offset, length, params));
    return ReadRange{start + offset, *end};
  };
  return std::visit(
      Overloaded{
          [&](const ReadRange& r) { return bounded(r.start, r.end > r.start ? r.end - r.start : 0); },
          [&](const ReadRangeFull&) { return open(0); },
          [&](const ReadRangeTo& r) { return bounded(0, r.end); },
          [&](const ReadRangeFrom& r) { return open(r.start); },
          [&](const ReadIndices& r) -> Result<ReadBatchParams> {
            uint64_t size = r.indices.size();
            std::optional<uint64_t> end = checked_end(0, offset, length);
            if (!end || *end > size) return std::unexpected(slice_error(offset, length, size));
            return ReadIndices{r.indices.slice(offset, length)};
          },
      },
      params);
}

Result<RowOffsets> read_batch_params_to_offsets(const ReadBatchParams& params) {
  return std::visit(
      Overloaded{
          [&](const ReadRange& r) { return range_offsets(r.start, r.end, params); },
          [&](const ReadRangeFull&) -> Result<RowOffsets> {
            return std::unexpected(invalid_input_error("cannot materialize RangeFull"));
          },
          [&](const ReadRangeTo& r) { return range_offsets(0, r.end, params); },
          [&](const ReadRangeFrom&) -> Result<RowOffsets> {
            return std::unexpected(invalid_input_error("cannot materialize RangeFrom"));
          },
          [&](const ReadIndices& r) -> Result<RowOffsets> { return r.indices; },
      },
      params);
}

Result<RowOffsets> read_batch_params_to_offsets_within(const ReadBatchParams& params,
                                                       uint32_t total) {
  if (std::holds_alternative<ReadRangeFull>(params)) return range_offsets(0, total, params);
  if (const auto* from = std::get_if<ReadRangeFrom>(&params)) {
    return range_offsets(from->start, total, params);
  }
  return read_batch_params_to_offsets(params);
}

std::string fmt_read_batch_params(const ReadBatchParams& params) {
  return std::visit(
      Overloaded{
          [](const ReadRange& r) { return fmt::format("Range({}..{})", r.start, r.end); },
          [](const ReadRangeFull&) { return std::string("RangeFull"); },
          [](const ReadRangeTo& r) { return fmt::format("RangeTo({})", r.end); },
          [](const ReadRangeFrom& r) { return fmt::format("RangeFrom({})", r.start); },
          [](const ReadIndices& r) {
            return fmt::format("Indices({})", fmt::join(r.indices.values(), ","));
          },
      },
      params);
}

std::string debug_read_batch_params(const ReadBatchParams& params) {
  return std::visit(
      Overloaded{
          [](const ReadRange& r) { return fmt::format("Range({}..{})", r.start, r.end); },
          [](const ReadRangeFull&) { return std::string("RangeFull"); },
          [](const ReadRangeTo& r) { return fmt::format("RangeTo(..{})", r.end); },
          [](const ReadRangeFrom& r) { return fmt::format("RangeFrom({}..)", r.start); },
          [](const ReadIndices& r) { return fmt::format("Indices({})", r.indices.debug()); },
      },
      params);
}

}  // namespace quarn_core
