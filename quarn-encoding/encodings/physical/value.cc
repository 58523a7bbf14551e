/*
 * Writes fixed-width values as one flat buffer and reads row ranges back out of it. The encoder
 * describes the block and passes its bytes through unchanged. For reading, the scheduler turns row
 * ranges into byte ranges and issues one request; the deferred result it returns builds a page
 * decoder over the loaded buffers, and `decode` slices or gathers rows from them. For a compressed
 * page the whole buffer is requested instead, and the row ranges travel on to the decoder as
 * positions in the decompressed bytes.
 */
#include "quarn-encoding/encodings/physical/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace quarn_encoding {
namespace {

class ValueEncoder final : public ArrayEncoder {
 public:
  std::string debug() const override { return "ValueEncoder"; }
  Result<EncodedBlock> encode(DataBlock data, const columnar::DataType&,
                              uint32_t& buffer_index) const override {
    // Takes the counter's current number and moves it on, so the next buffer gets its own: from 3,
    // this buffer is 3 and the counter becomes 4.
    const uint32_t index = buffer_index++;
    const auto* fixed = data.get_if<FixedWidthDataBlock>();
    if (fixed == nullptr)
      return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
          "Cannot encode a data block of type {} with ValueEncoder", data_block_name(data))));
    EncodedBlock out;
    // Must come before the move below: `fixed` points into `data`, so the width has to be read
    // while the block is still there.
    out.encoding = flat_encoding_with_compression(fixed->bits_per_value, index, std::nullopt);
    out.data = std::move(data);
    return out;
  }
};

// Rows are counted over the scheduled ranges joined end to end, not from the start of the page:
// after scheduling rows 10..12 and 20..23, skipping 2 rows lands on row 20.
class ValuePageDecoder final : public PageValueDecoder {
 public:
  ValuePageDecoder(uint64_t bytes_per_value, std::vector<objstore::Bytes> data,
                   std::vector<U64Range> decompressed_ranges, CompressionConfig compression)
      : bytes_per_value_(bytes_per_value),
        data_(std::move(data)),
        decompressed_ranges_(std::move(decompressed_ranges)),
        compression_(compression) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    const std::vector<objstore::Bytes>* sources = &data_;
    // The ranges are filled in only for a compressed page; an empty list means `data_` is read as
    // it was loaded.
    if (!decompressed_ranges_.empty()) {
      QUARN_ASSIGN_OR_RETURN(sources, decompressed());
    }
    // From here on everything is in bytes: with 4-byte values, skipping 3 rows and taking 3 gives
    // a skip of 12 and a take of 12.
    uint64_t skip = rows_to_skip * bytes_per_value_;
    const uint64_t take = num_rows * bytes_per_value_;
    FixedWidthDataBlock block;
    block.data = gather(*sources, skip, take);
    block.bits_per_value = 8 * bytes_per_value_;
    block.num_values = num_rows;
    // `gather` returns fewer bytes when its sources run out. Without this check the block would
    // claim more values than its buffer holds.
    if (block.data.size() != take)
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("a value page holds {} bytes for {} rows of {} bytes", block.data.size(),
                      num_rows, bytes_per_value_)));
    return DataBlock(std::move(block));
  }

  // Rows come back as a slice of one loaded buffer, or gathered from several.
  bool is_light(uint64_t, uint64_t) const override { return decompressed_ranges_.empty(); }

 private:
  // The whole compressed buffer is decompressed once and cut into the requested ranges; a
  // failure leaves the cache empty so that a later decode tries again.
  Result<const std::vector<objstore::Bytes>*> decompressed() const {
    // Held through the decompression, so that decodes running at the same time wait for the first
    // one's result instead of repeating its work.
    std::lock_guard lock(cache_mu_);
    if (cache_) return &*cache_;
    // The ranges are positions in a single decompressed buffer, so they would have no meaning over
    // several.
    if (data_.size() != 1)
      return std::unexpected(quarn_core::QuarnError::internal(
          "a compressed value page was loaded as more than one buffer"));
    std::vector<uint8_t> bytes;
    bytes.reserve(data_[0].size());
    const auto* compressed = reinterpret_cast<const uint8_t*>(data_[0].data());
    QUARN_TRY(get_compressor(compression_)->decompress({compressed, data_[0].size()}, bytes));
    const objstore::Bytes whole(
        std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    std::vector<objstore::Bytes> ranges;
    ranges.reserve(decompressed_ranges_.size());
    for (const auto& range : decompressed_ranges_) {
      // A range past the decompressed bytes keeps what there is; decode reports the shortfall.
      const uint64_t start = std::min<uint64_t>(range.start, whole.size());
      // With 12 decompressed bytes, range 8..20 is cut to 8..12 and 16..20 becomes the empty
      // 12..12. Raising the end to at least the start makes a reversed range empty as well;
      // otherwise the unsigned `end - start` would wrap around.
      const uint64_t end = std::min<uint64_t>(std::max(range.end, range.start), whole.size());
      ranges.push_back(whole.slice(start, end - start));
    }
    cache_ = std::move(ranges);
    // The pointer outlives the lock: once filled, the cache is returned as it is and not replaced,
    // so it stays valid as long as the decoder does.
    return &*cache_;
  }

  // Rows inside one loaded buffer come back without a copy; rows spread over several are
  // gathered into one owned buffer.
  QuarnBuffer gather(const std::vector<objstore::Bytes>& sources, uint64_t skip,
                     uint64_t take) const {
    // For example, buffers of 8, 12 and 8 bytes with skip 12 and take 12: the first is passed over
    // and leaves skip 4, the second gives its bytes 4..12, and the third gives the 4 still wanted.
    std::vector<uint8_t> gathered;
    bool first = true;
    for (const auto& buffer : sources) {
      const uint64_t size = buffer.size();
      // A buffer that ends where the rows start holds none of them (so rows that begin a
      // buffer come back as a slice of it).
      if (first && size <= skip) {
        skip -= size;
        continue;
      }
      // Only the first buffer that holds wanted rows is entered partway; later ones continue the
      // run from their beginning.
      const uint64_t start = first ? skip : 0;
      const uint64_t length = std::min(take - gathered.size(), size - start);
      if (first && length == take)
        return QuarnBuffer::from_bytes(buffer.slice(start, length), bytes_per_value_);
      // Room for all the rows at once: grown buffer by buffer, the rows were copied again
      // at every doubling.
      if (first) gathered.reserve(take);
      first = false;
      const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data()) + start;
      gathered.insert(gathered.end(), bytes, bytes + length);
      if (gathered.size() == take) break;
    }
    // Also reached when the buffers end early, with fewer than `take` bytes; `decode` turns that
    // into an error.
    return QuarnBuffer::owned(std::move(gathered));
  }

  uint64_t bytes_per_value_;
  std::vector<objstore::Bytes> data_;
  // Positions in the decompressed page, one per scheduled row range, without the buffer's file
  // offset.
  std::vector<U64Range> decompressed_ranges_;
  CompressionConfig compression_;
  mutable std::mutex cache_mu_;
  mutable std::optional<std::vector<objstore::Bytes>> cache_;  // guarded by cache_mu_
};

class ValuePageScheduler final : public PageScheduler {
 public:
  ValuePageScheduler(uint64_t bytes_per_value, uint64_t buffer_offset, uint64_t buffer_size,
                     CompressionConfig compression)
      : bytes_per_value_(bytes_per_value),
        buffer_offset_(buffer_offset),
        buffer_size_(buffer_size),
        compression_(compression) {}

  std::string debug() const override {
    return fmt::format(
        "ValuePageScheduler {{ bytes_per_value: {}, buffer_offset: {}, buffer_size: {}, "
        "compression_config: {} }}",
        bytes_per_value_, buffer_offset_, buffer_size_, compression_.debug());
  }

  // Compressed rows have no fixed stored size, so there is no answer for them.
  std::optional<uint64_t> plain_bytes_per_row() const override {
    if (compression_.scheme != CompressionScheme::None) return std::nullopt;
    return bytes_per_value_;
  }

  Deferred<std::unique_ptr<PageValueDecoder>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                              EncodingsIo& io,
                                                              uint64_t priority) const override {
    std::vector<U64Range> bytes;
    std::vector<U64Range> decompressed;
    const uint64_t w = bytes_per_value_;
    if (compression_.scheme == CompressionScheme::None) {
      bytes.reserve(ranges.size());
      // Row ends are exclusive, and so are byte ends: at offset 100 with 4-byte values, rows
      // 10..12 become bytes 140..148.
      for (const auto& range : ranges)
        bytes.push_back({buffer_offset_ + range.start * w, buffer_offset_ + range.end * w});
    } else {
      // A compressed buffer cannot be read in part.
      bytes.push_back({buffer_offset_, buffer_offset_ + buffer_size_});
      for (const auto& range : ranges) decompressed.push_back({range.start * w, range.end * w});
    }
    // The request is made now, while the wait for its bytes is left to the returned callable.
    auto pending = io.request_ranges(std::move(bytes), priority);
    // Captures values rather than `this`, so the callable doesn't need the scheduler to stay
    // alive. It moves its captures into the decoder, which makes it good for one call.
    return [pending = std::move(pending), w, decompressed = std::move(decompressed),
            compression = compression_]() mutable -> Result<std::unique_ptr<PageValueDecoder>> {
      QUARN_ASSIGN_OR_RETURN(auto buffers, pending());
      return std::make_unique<ValuePageDecoder>(w, std::move(buffers), std::move(decompressed),
                                                compression);
    };
  }

 private:
  uint64_t bytes_per_value_;
  uint64_t buffer_offset_;
  // Read only for a compressed page, apart from `debug`; otherwise the row ranges alone decide
  // what is requested.
  uint64_t buffer_size_;
  CompressionConfig compression_;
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
  // Without a compression the submessage is not touched, since calling its mutable accessor would
  // already mark it as present.
  if (compression) {
    flat->mutable_compression()->set_scheme(compression->scheme);
    // The level has presence, so an absent level stays distinct from an explicit 0.
    if (compression->level) flat->mutable_compression()->set_level(*compression->level);
  }
  return encoding;
}

std::unique_ptr<ArrayEncoder> make_value_encoder() {
  return std::make_unique<ValueEncoder>();
}

std::unique_ptr<PageScheduler> make_value_page_scheduler(uint64_t bytes_per_value,
                                                         uint64_t buffer_offset,
                                                         uint64_t buffer_size,
                                                         CompressionConfig compression) {
  return std::make_unique<ValuePageScheduler>(bytes_per_value, buffer_offset, buffer_size,
                                              compression);
}

}  // namespace quarn_encoding
