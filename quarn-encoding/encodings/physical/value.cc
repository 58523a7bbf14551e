#include "quarn-encoding/encodings/physical/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace quarn_encoding {
namespace {

class ValueEncoder final : public ArrayEncoder {
 public:
  std::string debug() const override { return "ValueEncoder"; }
  Result<EncodedBlock> encode(DataBlock data, const columnar::DataType&,
                              uint32_t& buffer_index) const override {
    const uint32_t index = buffer_index++;
    const auto* fixed = data.get_if<FixedWidthDataBlock>();
    if (fixed == nullptr)
      return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
          "Cannot encode a data block of type {} with ValueEncoder", data_block_name(data))));
    EncodedBlock out;
    out.encoding = flat_encoding_with_compression(fixed->bits_per_value, index, std::nullopt);
    out.data = std::move(data);
    return out;
  }
};

class ValuePageDecoder final : public PageValueDecoder {
 public:
  ValuePageDecoder(uint64_t bytes_per_value, std::vector<objstore::Bytes> data)
      : bytes_per_value_(bytes_per_value), data_(std::move(data)) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    uint64_t skip = rows_to_skip * bytes_per_value_;
    const uint64_t take = num_rows * bytes_per_value_;
    FixedWidthDataBlock block;
    block.data = gather(skip, take);
    block.bits_per_value = 8 * bytes_per_value_;
    block.num_values = num_rows;
    if (block.data.size() != take)
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("a value page holds {} bytes for {} rows of {} bytes", block.data.size(),
                      num_rows, bytes_per_value_)));
    return DataBlock(std::move(block));
  }

 private:
  // Rows inside one loaded buffer come back without a copy; rows spread over several are
  // gathered into one owned buffer.
  QuarnBuffer gather(uint64_t skip, uint64_t take) const {
    std::vector<uint8_t> gathered;
    bool first = true;
    for (const auto& buffer : data_) {
      const uint64_t size = buffer.size();
      if (first && size < skip) {
        skip -= size;
        continue;
      }
      const uint64_t start = first ? skip : 0;
      const uint64_t length = std::min(take - gathered.size(), size - start);
      if (first && length == take)
        return QuarnBuffer::from_bytes(buffer.slice(start, length), bytes_per_value_);
      first = false;
      const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data()) + start;
      gathered.insert(gathered.end(), bytes, bytes + length);
      if (gathered.size() == take) break;
    }
    return QuarnBuffer::owned(std::move(gathered));
  }

  uint64_t bytes_per_value_;
  std::vector<objstore::Bytes> data_;
};

class ValuePageScheduler final : public PageScheduler {
 public:
  ValuePageScheduler(uint64_t bytes_per_value, uint64_t buffer_offset, uint64_t buffer_size)
      : bytes_per_value_(bytes_per_value),
        buffer_offset_(buffer_offset),
        buffer_size_(buffer_size) {}

  std::string debug() const override {
    return fmt::format(
        "ValuePageScheduler {{ bytes_per_value: {}, buffer_offset: {}, buffer_size: {} }}",
        bytes_per_value_, buffer_offset_, buffer_size_);
  }

  Deferred<std::unique_ptr<PageValueDecoder>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                              EncodingsIo& io,
                                                              uint64_t priority) const override {
    std::vector<U64Range> bytes;
    bytes.reserve(ranges.size());
    for (const auto& range : ranges)
      bytes.push_back({buffer_offset_ + range.start * bytes_per_value_,
                       buffer_offset_ + range.end * bytes_per_value_});
    auto pending = io.request_ranges(std::move(bytes), priority);
    return [pending = std::move(pending),
            w = bytes_per_value_]() mutable -> Result<std::unique_ptr<PageValueDecoder>> {
      QUARN_ASSIGN_OR_RETURN(auto buffers, pending());
      return std::make_unique<ValuePageDecoder>(w, std::move(buffers));
    };
  }

 private:
  uint64_t bytes_per_value_;
  uint64_t buffer_offset_;
  uint64_t buffer_size_;
};

}  // namespace

pb::ArrayEncoding flat_encoding_with_compression(
    uint64_t bits_per_value, uint32_t buffer_index,
    const std::optional<CompressionConfigText>& compression) {
  pb::ArrayEncoding encoding;
  auto* flat = encoding.mutable_flat();
  flat->set_bits_per_value(bits_per_value);
  flat->mutable_buffer()->set_buffer_index(buffer_index);
  flat->mutable_buffer()->set_buffer_type(pb::Buffer::Page);
  if (compression) {
    flat->mutable_compression()->set_scheme(compression->scheme);
    if (compression->level) flat->mutable_compression()->set_level(*compression->level);
  }
  return encoding;
}

std::unique_ptr<ArrayEncoder> make_value_encoder() {
  return std::make_unique<ValueEncoder>();
}

std::unique_ptr<PageScheduler> make_value_page_scheduler(uint64_t bytes_per_value,
                                                         uint64_t buffer_offset,
                                                         uint64_t buffer_size) {
  return std::make_unique<ValuePageScheduler>(bytes_per_value, buffer_offset, buffer_size);
}

}  // namespace quarn_encoding
