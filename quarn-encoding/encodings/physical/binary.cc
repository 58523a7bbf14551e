#include "quarn-encoding/encodings/physical/binary.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "platform/base/utf8.h"
#include "platform/columnar/buffer.h"
#include "quarn-encoding/internal/contract.h"
#include "quarn-encoding/internal/spawn.h"

namespace quarn_encoding {
namespace {

using quarn_core::QuarnError;

QuarnError corrupt(std::string message) {
  return quarn_core::invalid_input_error_owned(std::move(message));
}

bool bit(const std::vector<uint8_t>& bits, uint64_t i) {
  return (bits[i / 8] >> (i % 8)) & 1u;
}
void set_bit(std::vector<uint8_t>& bits, uint64_t i) {
  bits[i / 8] |= uint8_t(1u << (i % 8));
}

template <class Offset>
std::vector<uint64_t> running_ends(const QuarnBuffer& offsets, uint64_t n) {
  std::vector<uint64_t> ends;
  ends.reserve(n);
  const auto* values = reinterpret_cast<const Offset*>(offsets.data());
  uint64_t running = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // Widened with sign; offsets never decrease, so every length is non-negative.
    running += uint64_t(int64_t(values[i + 1]) - int64_t(values[i]));
    ends.push_back(running);
  }
  return ends;
}

class BinaryEncoder final : public ArrayEncoder {
 public:
  BinaryEncoder(std::unique_ptr<ArrayEncoder> indices, std::optional<CompressionConfig> config)
      : indices_(std::move(indices)), config_(config) {
    if (config_) compressor_ = get_compressor(*config_);
  }

  std::string debug() const override {
    return fmt::format(
        "BinaryEncoder {{ indices_encoder: {}, compression_config: {}, buffer_compressor: {} }}",
        indices_->debug(), config_ ? "Some(" + config_->debug() + ")" : std::string("None"),
        compressor_ ? "Some(" + compressor_->debug() + ")" : std::string("None"));
  }

  Result<EncodedBlock> encode(DataBlock data, const columnar::DataType& data_type,
                              uint32_t& buffer_index) const override {
    QuarnBuffer validity;
    bool has_validity = false;
    VariableWidthBlock values;
    if (auto* all_null = data.get_if<AllNullDataBlock>()) {
      const uint64_t n = all_null->num_values;
      const bool wide =
          data_type.id() != columnar::TypeId::Utf8 && data_type.id() != columnar::TypeId::Binary;
      values.bits_per_offset = wide ? 64 : 32;
      values.offsets = QuarnBuffer::zeroed_bytes((n + 1) * (wide ? 8 : 4));
      values.num_values = n;
      validity = QuarnBuffer::zeroed_bytes((n + 7) / 8);
      has_validity = true;
    } else if (auto* nullable = data.get_if<NullableDataBlock>()) {
      auto* inner = nullable->data->get_if<VariableWidthBlock>();
      if (inner == nullptr)
        internal::contract_stop(fmt::format("Expected variable width data block but got {}",
                                            data_block_name(*nullable->data)));
      values = std::move(*inner);
      validity = std::move(nullable->nulls);
      has_validity = true;
    } else if (auto* variable = data.get_if<VariableWidthBlock>()) {
      values = std::move(*variable);
    } else {
      internal::contract_stop(
          fmt::format("Expected variable width data block but got {}", data_block_name(data)));
    }

    const uint64_t n = values.num_values;
    std::vector<uint64_t> ends = values.bits_per_offset == 64
                                     ? running_ends<int64_t>(values.offsets, n)
                                     : running_ends<int32_t>(values.offsets, n);
    uint64_t null_adjustment = 0;
    if (n > 0) {
      const uint64_t last = ends.back();
      if (last >= uint64_t(std::numeric_limits<int64_t>::max()))
        internal::contract_stop(
            "Indices array with strings up to 2^63 is too large for this encoding");
      null_adjustment = last + 1;
      if (has_validity)
        for (uint64_t i = 0; i < n; ++i)
          if (!((validity.data()[i / 8] >> (i % 8)) & 1u)) ends[i] += null_adjustment;
    }
    FixedWidthDataBlock indices_block;
    indices_block.bits_per_value = 64;
    indices_block.num_values = n;
    indices_block.data = QuarnBuffer::buffer_from_vec(std::move(ends));
    QUARN_ASSIGN_OR_RETURN(auto indices,
                           indices_->encode(DataBlock(std::move(indices_block)),
                                            columnar::DataType::uint64(), buffer_index));
    auto* encoded_indices = indices.data.get_if<FixedWidthDataBlock>();
    if (encoded_indices == nullptr)
      return std::unexpected(QuarnError::internal(
          fmt::format("the indices encoder of a binary page returned a {} block",
                      data_block_name(indices.data))));
    if (encoded_indices->bits_per_value > 64)
      internal::contract_stop("assertion failed: encoded_indices_data.bits_per_value <= 64");

    // The page's bytes are those its offsets span (a decoded block may start past 0).
    QuarnBuffer bytes = std::move(values.data);
    if (n > 0) {
      const auto first = values.bits_per_offset == 64
                             ? uint64_t(reinterpret_cast<const int64_t*>(values.offsets.data())[0])
                             : uint64_t(reinterpret_cast<const int32_t*>(values.offsets.data())[0]);
      const uint64_t span = indices_block_span(values, n) - first;
      if (first != 0 || span != bytes.size()) bytes = bytes.slice_bytes(first, span);
    }
    if (compressor_) {
      std::vector<uint8_t> compressed;
      compressed.reserve(bytes.size());
      QUARN_TRY(compressor_->compress(bytes.bytes(), compressed));
      bytes = QuarnBuffer::owned(std::move(compressed));
    }
    const uint32_t bytes_index = buffer_index++;
    std::optional<CompressionConfigText> text;
    if (config_) text = config_->to_text();

    EncodedBlock out;
    auto* binary = out.encoding.mutable_binary();
    *binary->mutable_indices() = std::move(indices.encoding);
    *binary->mutable_bytes() = flat_encoding_with_compression(8, bytes_index, text);
    binary->set_null_adjustment(null_adjustment);
    VariableWidthBlock block;
    block.bits_per_offset = uint8_t(encoded_indices->bits_per_value);
    block.offsets = std::move(encoded_indices->data);
    block.data = std::move(bytes);
    block.num_values = n;
    out.data = DataBlock(std::move(block));
    return out;
  }

 private:
  static uint64_t indices_block_span(const VariableWidthBlock& values, uint64_t n) {
    return values.bits_per_offset == 64
               ? uint64_t(reinterpret_cast<const int64_t*>(values.offsets.data())[n])
               : uint64_t(reinterpret_cast<const int32_t*>(values.offsets.data())[n]);
  }

  std::unique_ptr<ArrayEncoder> indices_;
  std::optional<CompressionConfig> config_;
  std::unique_ptr<BufferCompressor> compressor_;
};

// The offsets of the scheduled rows as u64s in a buffer of the columnar allocator, whose
// freed large blocks are kept mapped for the next read: a page's offsets are as large as
// its rows, and a fresh block of that size costs a page fault for every page of it. Rows
// read from a page's first row, none null and no end below the one before, have for
// offsets 0 and then the stored ends themselves, which are kept as they are instead.
class RowOffsets {
 public:
  explicit RowOffsets(uint64_t capacity)
      : buffer_(columnar::MutableBuffer::for_overwrite(int64_t(capacity * sizeof(uint64_t)))) {}
  // The offsets 0, `ends[0]`, ..., `ends[n - 1]`, read only.
  static RowOffsets of_ends(ScalarBuffer<uint64_t> ends) {
    RowOffsets out(0);
    out.size_ = ends.size() + 1;
    out.leading_zero_ = 1;
    out.values_ = ends.begin();
    out.frozen_ = ends.buffer();
    return out;
  }
  void push_back(uint64_t value) { buffer_.typed_data<uint64_t>()[size_++] = value; }
  // Room for `n` more offsets, written by the caller through the pointer.
  uint64_t* append(uint64_t n) {
    uint64_t* at = buffer_.typed_data<uint64_t>() + size_;
    size_ += n;
    return at;
  }
  void drop(uint64_t n) { size_ -= n; }
  uint64_t back() const { return buffer_.typed_data<uint64_t>()[size_ - 1]; }
  uint64_t operator[](uint64_t i) const {
    return i < leading_zero_ ? 0 : values_[i - leading_zero_];
  }
  uint64_t size() const { return size_; }
  // `out[i]` = offset `from + i` less `origin`, for the `count` offsets from `from`, in
  // one pass that, where `text` (the run's bytes) is not empty, also tells whether any
  // offset inside it points at a UTF-8 continuation byte: a row that starts inside a
  // sequence.
  template <class T>
  bool rebased(uint64_t from, uint64_t count, uint64_t origin, std::span<const uint8_t> text,
               T* out) const {
    return text.empty() ? rebased_run<T, false>(from, count, origin, text, out)
                        : rebased_run<T, true>(from, count, origin, text, out);
  }
  // Ends the writes; the offsets are read only from here on.
  void freeze() {
    frozen_ = buffer_.freeze();
    values_ = reinterpret_cast<const uint64_t*>(frozen_.data());
  }

 private:
  template <class T, bool kStarts>
  bool rebased_run(uint64_t from, uint64_t count, uint64_t origin, std::span<const uint8_t> text,
                   T* out) const {
    if (count > 0 && from < leading_zero_) {
      *out++ = T(0 - origin);
      ++from;
      --count;
    }
    bool inside = false;
    const uint64_t* in = values_ + (from - leading_zero_);
    const uint8_t* bytes = text.data();
    const uint64_t size = text.size();
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t at = in[i] - origin;
      out[i] = T(at);
      // Read at 0 past the end, so that the loop has no branch.
      if constexpr (kStarts)
        inside |= (at < size) & base::is_utf8_continuation(bytes[at < size ? at : 0]);
    }
    return inside;
  }

  columnar::MutableBuffer buffer_;
  columnar::Buffer frozen_;
  const uint64_t* values_ = nullptr;
  uint64_t size_ = 0;
  uint64_t leading_zero_ = 0;  // 1 when the first offset is the 0 before the stored ends
};

// A columnar buffer of `n` values of T, written once by `fill(T*)`: from the allocator's
// kept blocks, like the offsets above, as every batch asks for the same size again.
template <class T, class Fill>
QuarnBuffer filled_buffer(uint64_t n, Fill fill) {
  auto buffer = columnar::MutableBuffer::for_overwrite(int64_t(n * sizeof(T)));
  fill(buffer.typed_data<T>());
  return QuarnBuffer::borrowed(buffer.freeze());
}

class BinaryBytesPageDecoder final : public PageValueDecoder {
 public:
  BinaryBytesPageDecoder(RowOffsets offsets, std::vector<uint8_t> validity, bool offsets_64,
                         bool validate_utf8, std::unique_ptr<PageValueDecoder> bytes)
      : offsets_(std::move(offsets)),
        validity_(std::move(validity)),
        offsets_64_(offsets_64),
        validate_utf8_(validate_utf8),
        bytes_(std::move(bytes)) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    const uint64_t rows = offsets_.size() - 1;
    if (rows_to_skip > rows || num_rows > rows - rows_to_skip)
      return std::unexpected(
          QuarnError::internal(fmt::format("decode of rows {}..{} from a binary decoder of {} rows",
                                           rows_to_skip, rows_to_skip + num_rows, rows)));
    // No validity bits: every row of the page is valid.
    bool all_valid = true;
    for (uint64_t i = 0; i < num_rows && all_valid && !validity_.empty(); ++i)
      all_valid = bit(validity_, rows_to_skip + i);

    const uint64_t skip = offsets_[rows_to_skip];
    const uint64_t take = offsets_[rows_to_skip + num_rows] - skip;
    QUARN_ASSIGN_OR_RETURN(auto bytes_block, bytes_->decode(skip, take));
    auto* bytes = bytes_block.get_if<FixedWidthDataBlock>();
    if (bytes == nullptr || bytes->data.size() != take)
      return std::unexpected(corrupt(fmt::format(
          "the bytes of a binary page hold fewer than the {} bytes its offsets span", take)));
    if (!offsets_64_ && take > uint64_t(std::numeric_limits<int32_t>::max()))
      return std::unexpected(corrupt(fmt::format(
          "{} bytes of strings do not fit 32-bit offsets; read the column as a large type", take)));

    // A string row is whole UTF-8 sequences when the run's bytes are well-formed and no
    // row starts inside a sequence. The bytes are checked first, in one streaming pass that
    // also brings them into cache for the row starts, looked at in the offsets' pass.
    const std::span<const uint8_t> text =
        validate_utf8_ ? bytes->data.bytes() : std::span<const uint8_t>();
    const bool text_is_utf8 =
        !validate_utf8_ || base::is_valid_utf8(std::string_view(
                               reinterpret_cast<const char*>(text.data()), text.size()));
    bool starts_inside_sequence = false;
    VariableWidthBlock block;
    block.num_values = num_rows;
    if (offsets_64_) {
      block.offsets = filled_buffer<int64_t>(num_rows + 1, [&](int64_t* out) {
        starts_inside_sequence = offsets_.rebased(rows_to_skip, num_rows + 1, skip, text, out);
      });
      block.bits_per_offset = 64;
    } else {
      block.offsets = filled_buffer<int32_t>(num_rows + 1, [&](int32_t* out) {
        starts_inside_sequence = offsets_.rebased(rows_to_skip, num_rows + 1, skip, text, out);
      });
      block.bits_per_offset = 32;
    }
    if (!text_is_utf8 || starts_inside_sequence) {
      const char* base = reinterpret_cast<const char*>(bytes->data.data());
      for (uint64_t i = 0; i < num_rows; ++i) {
        const uint64_t start = offsets_[rows_to_skip + i] - skip;
        const uint64_t end = offsets_[rows_to_skip + i + 1] - skip;
        if (!base::is_valid_utf8(std::string_view(base + start, end - start)))
          return std::unexpected(
              corrupt(fmt::format("row {} of a string page is not valid UTF-8", rows_to_skip + i)));
      }
    }
    block.data = std::move(bytes->data);
    if (all_valid) return DataBlock(std::move(block));

    std::vector<uint8_t> nulls((num_rows + 7) / 8, 0);
    if (rows_to_skip == 0) {
      std::copy(validity_.begin(), validity_.begin() + nulls.size(), nulls.begin());
    } else {
      for (uint64_t i = 0; i < num_rows; ++i)
        if (bit(validity_, rows_to_skip + i)) set_bit(nulls, i);
    }
    NullableDataBlock nullable;
    nullable.data = std::make_unique<DataBlock>(std::move(block));
    nullable.nulls = QuarnBuffer::owned(std::move(nulls));
    return DataBlock(std::move(nullable));
  }

  // The rows' offsets are rewritten and their bytes checked as UTF-8: light while they
  // span few bytes.
  bool is_light(uint64_t rows_to_skip, uint64_t num_rows) const override {
    const uint64_t rows = offsets_.size() - 1;
    if (rows_to_skip > rows || num_rows > rows - rows_to_skip) return false;
    const uint64_t skip = offsets_[rows_to_skip];
    const uint64_t take = offsets_[rows_to_skip + num_rows] - skip;
    return (!validate_utf8_ || take < kLightDecodeBytes) && bytes_->is_light(skip, take);
  }

  // The offsets are made here from ends checked never to decrease, start at 0 and end at
  // the bytes' size, and string rows are checked as UTF-8 above.
  bool checks_values() const override { return true; }

 private:
  RowOffsets offsets_;
  std::vector<uint8_t> validity_;  // empty when every row is valid
  bool offsets_64_;
  bool validate_utf8_;
  std::unique_ptr<PageValueDecoder> bytes_;
};

// What the hand-off of a binary schedule yields: the offsets of the scheduled rows and the
// wait for their bytes, which are requested once the indices are in.
struct BinaryIndicesLoaded {
  RowOffsets offsets{0};
  std::vector<uint8_t> validity;  // empty when every row is valid
  Deferred<std::unique_ptr<PageValueDecoder>> bytes;
};

// The u64 values of all `rows` rows of a page decoder, shared with the decoded block when
// its bytes are aligned (copied otherwise).
Result<ScalarBuffer<uint64_t>> decode_u64(const PageValueDecoder& decoder, uint64_t rows) {
  QUARN_ASSIGN_OR_RETURN(auto block, decoder.decode(0, rows));
  if (auto* nullable = block.get_if<NullableDataBlock>()) {
    DataBlock inner = std::move(*nullable->data);
    block = std::move(inner);
  }
  auto* fixed = block.get_if<FixedWidthDataBlock>();
  if (fixed == nullptr || fixed->bits_per_value != 64 || fixed->data.size() < rows * 8)
    return std::unexpected(corrupt(
        fmt::format("the indices of a binary page decode to a {} block, not {} 64-bit values",
                    data_block_name(block), rows)));
  QuarnBuffer values = fixed->data.size() == rows * 8 ? std::move(fixed->data)
                                                      : fixed->data.slice_bytes(0, rows * 8);
  return values.borrow_to_typed_slice<uint64_t>();
}

class BinaryPageScheduler final : public PageScheduler {
 public:
  BinaryPageScheduler(std::shared_ptr<const PageScheduler> indices,
                      std::shared_ptr<const PageScheduler> bytes, bool offsets_64,
                      uint64_t null_adjustment, bool validate_utf8)
      : indices_(std::move(indices)),
        bytes_(std::move(bytes)),
        offsets_64_(offsets_64),
        null_adjustment_(null_adjustment),
        validate_utf8_(validate_utf8) {}

  std::string debug() const override {
    return fmt::format(
        "BinaryPageScheduler {{ indices_scheduler: {}, bytes_scheduler: {}, offsets_type: {}, "
        "null_adjustment: {} }}",
        indices_->debug(), bytes_->debug(), offsets_64_ ? "Int64" : "Int32", null_adjustment_);
  }

  Deferred<std::unique_ptr<PageValueDecoder>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                              EncodingsIo& io,
                                                              uint64_t priority) const override {
    // A row's start is the end of the row before it, so a range not at 0 reads one more.
    std::vector<U64Range> index_ranges;
    uint64_t m = 0;
    for (const auto& r : ranges) {
      index_ranges.push_back({r.start > 0 ? r.start - 1 : 0, r.end});
      m += index_ranges.back().size();
    }
    auto indices = indices_->schedule_ranges(index_ranges, io, priority);
    auto shared = internal::shared_io(io);
    if (!shared)
      return [error = std::make_shared<QuarnError>(std::move(
                  shared.error()))]() mutable -> Result<std::unique_ptr<PageValueDecoder>> {
        return std::unexpected(quarn_core::clone_error(*error));
      };
    auto loaded = internal::spawn_deferred(
        [indices = std::move(indices), ranges, bytes = bytes_, io = std::move(*shared), priority,
         adjustment = null_adjustment_, m]() mutable -> Result<BinaryIndicesLoaded> {
          QUARN_ASSIGN_OR_RETURN(auto decoder, indices());
          QUARN_ASSIGN_OR_RETURN(auto stored, decode_u64(*decoder, m));
          return normalize(std::move(stored), ranges, adjustment, *bytes, *io, priority);
        });
    return [loaded = std::move(loaded), offsets_64 = offsets_64_,
            utf8 = validate_utf8_]() mutable -> Result<std::unique_ptr<PageValueDecoder>> {
      QUARN_ASSIGN_OR_RETURN(auto indices, loaded());
      QUARN_ASSIGN_OR_RETURN(auto bytes, indices.bytes());
      return std::make_unique<BinaryBytesPageDecoder>(std::move(indices.offsets),
                                                      std::move(indices.validity), offsets_64, utf8,
                                                      std::move(bytes));
    };
  }

 private:
  // Turns the stored ends of the scheduled rows (with the row before each range that does
  // not start at 0) into one run of offsets over the requested bytes laid end to end, and
  // requests those bytes.
  static Result<BinaryIndicesLoaded> normalize(ScalarBuffer<uint64_t> stored_ends,
                                               const std::vector<U64Range>& ranges,
                                               uint64_t adjustment, const PageScheduler& bytes,
                                               EncodingsIo& io, uint64_t priority) {
    const std::span<const uint64_t> stored = stored_ends.values();
    uint64_t rows = 0;
    for (const auto& r : ranges) rows += r.size();
    BinaryIndicesLoaded out;
    // Rows from the page's first row (a whole page, the common read) whose ends hold no null
    // row's and never decrease have the stored ends for offsets: checked in one read-only
    // pass and kept without a copy.
    if (ranges.size() == 1 && ranges[0].start == 0 && rows > 0 && stored.size() == rows) {
      uint64_t last = 0;
      bool plain = true;
      for (const uint64_t v : stored) {
        plain &= (v >= last) & (v < adjustment);
        last = v;
      }
      if (plain) {
        std::vector<U64Range> byte_ranges;
        if (last != 0) byte_ranges.push_back({0, last});
        out.offsets = RowOffsets::of_ends(std::move(stored_ends));
        out.bytes = bytes.schedule_ranges(byte_ranges, io, priority);
        return out;
      }
    }
    // Not zero-filled: that would be one more pass over them.
    out.offsets = RowOffsets(rows + 1);
    out.offsets.push_back(0);
    uint64_t row = 0;
    // The validity bits are made at the first null row, with every row before it valid.
    auto mark_null = [&](uint64_t null_row) {
      if (out.validity.empty()) {
        out.validity.assign((rows + 7) / 8, 0xff);
        // Bits past the last row stay clear, as they were when every bit was set by row.
        if (rows % 8 != 0) out.validity.back() = uint8_t((1u << (rows % 8)) - 1);
      }
      out.validity[null_row / 8] &= uint8_t(~(1u << (null_row % 8)));
    };
    // A value at or past the adjustment is a null row's end plus the adjustment.
    auto end_of = [adjustment](uint64_t v) { return v >= adjustment ? v - adjustment : v; };
    std::vector<U64Range> byte_ranges;
    size_t pos = 0;
    for (const auto& r : ranges) {
      const uint64_t len = r.size();
      if (len == 0) continue;
      const uint64_t first_row_values = r.start > 0 ? len + 1 : len;
      const uint64_t* s = stored.data() + pos;
      pos += first_row_values;
      const uint64_t first = r.start > 0 ? end_of(s[0]) : 0;
      uint64_t previous = first;
      uint64_t running = out.offsets.back();
      const uint64_t k0 = r.start > 0 ? 1 : 0;
      // Rows without nulls whose ends never decrease (the common run) take one pass that
      // only shifts the ends; any other run is redone row by row below.
      if (first < adjustment) {
        uint64_t* dst = out.offsets.append(first_row_values - k0);
        const uint64_t shift = running - first;
        uint64_t last = first;
        bool plain = true;
        for (uint64_t k = k0; k < first_row_values; ++k) {
          const uint64_t v = s[k];
          plain &= (v >= last) & (v < adjustment);
          dst[k - k0] = v + shift;
          last = v;
        }
        if (plain) {
          row += first_row_values - k0;
          if (last != first) byte_ranges.push_back({first, last});
          continue;
        }
        out.offsets.drop(first_row_values - k0);
      }
      for (uint64_t k = k0; k < first_row_values; ++k) {
        const uint64_t end = end_of(s[k]);
        if (end < previous)
          return std::unexpected(corrupt(fmt::format(
              "the ends of a binary page decrease ({} after {}) with null_adjustment {}", end,
              previous, adjustment)));
        running += end - previous;
        previous = end;
        if (s[k] >= adjustment) mark_null(row);
        out.offsets.push_back(running);
        ++row;
      }
      if (previous != first) byte_ranges.push_back({first, previous});
    }
    out.offsets.freeze();
    out.bytes = bytes.schedule_ranges(byte_ranges, io, priority);
    return out;
  }

  std::shared_ptr<const PageScheduler> indices_;
  std::shared_ptr<const PageScheduler> bytes_;
  bool offsets_64_;
  uint64_t null_adjustment_;
  bool validate_utf8_;
};

}  // namespace

std::unique_ptr<ArrayEncoder> make_binary_encoder(std::unique_ptr<ArrayEncoder> indices_encoder,
                                                  std::optional<CompressionConfig> compression) {
  return std::make_unique<BinaryEncoder>(std::move(indices_encoder), compression);
}

std::unique_ptr<PageScheduler> make_binary_page_scheduler(
    std::shared_ptr<const PageScheduler> indices_scheduler,
    std::shared_ptr<const PageScheduler> bytes_scheduler, bool offsets_64, uint64_t null_adjustment,
    bool validate_utf8) {
  return std::make_unique<BinaryPageScheduler>(std::move(indices_scheduler),
                                               std::move(bytes_scheduler), offsets_64,
                                               null_adjustment, validate_utf8);
}

}  // namespace quarn_encoding
