/*
 * Stores large binary values outside the pages, with a small (position, size) struct per row
 * inside them, and reads them back. When writing, the encoder hands non-empty values to the
 * external buffers and passes the resulting descriptions to a wrapped column encoder. When
 * reading, the scheduler and its job wrap those of the descriptions and turn the description
 * decoders they produce into blob decoders. A blob decoder loads its descriptions at the first
 * wait, requests the bytes they point at, and drains them into a task that joins them into one
 * array. Waits must precede drains, which hand out just the rows already loaded.
 */
#include "quarn-encoding/encodings/logical/blob.h"

#include <fmt/format.h>

#include <cstring>
#include <deque>

#include "platform/columnar/array.h"
#include "platform/columnar/bitmap.h"
#include "quarn-core/datatypes/blob.h"
#include "quarn-encoding/internal/contract.h"

namespace quarn_encoding {
namespace {

using columnar::DataType;
using quarn_core::QuarnError;

// Null rows are (1, 0): no value of zero bytes is ever written at position 1, since empty
// values always take (0, 0).
constexpr uint64_t kNullPosition = 1;

class BlobColumnEncoder final : public ColumnEncoder {
 public:
  explicit BlobColumnEncoder(std::unique_ptr<ColumnEncoder> description_encoder)
      : description_encoder_(std::move(description_encoder)) {}

  // Writes the values first, since a description needs the position that the write returns, then
  // encodes the descriptions in place of the array. With positions starting at 4096 and aligned to
  // 64, the values "abc", null, "" and "defgh" become (4096, 3), (1, 0), (0, 0) and (4160, 5).
  // There is one description per row, so row number, row count and levels pass through unchanged.
  Result<std::vector<PageEncodeTask>> accept_array(const columnar::ArrayRef& array,
                                                   ExternalBuffers& external_buffers,
                                                   LevelBuilder repdef, uint64_t row_number,
                                                   uint64_t num_rows) override {
    // Checked before the cast below and before anything is written, so a refused array leaves the
    // external buffers as they were.
    if (array->type().id() != columnar::TypeId::LargeBinary)
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("Expected large_binary and received {}", array->type().to_string())));
    const auto& binary = static_cast<const columnar::LargeBinaryArray&>(*array);
    const auto& data = binary.data();
    const int64_t n = binary.length();
    // Both vectors start at zero, so an empty value needs no store to become (0, 0), and a null
    // row needs just its position.
    std::vector<uint64_t> positions(static_cast<size_t>(n));
    std::vector<uint64_t> sizes(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      if (binary.is_null(i)) {
        positions[size_t(i)] = kNullPosition;
        continue;
      }
      const int64_t length = binary.value_length(i);
      if (length == 0) continue;
      // A view of the array's bytes: the value is not copied.
      auto view = data.buffers[1].slice(binary.value_offset(i), length);
      positions[size_t(i)] =
          external_buffers.write_external(QuarnBuffer::borrowed(std::move(view)));
      sizes[size_t(i)] = uint64_t(length);
    }
    // The struct is built without validity of its own: a null blob is a valid description whose
    // values say that it is null.
    auto descriptions = columnar::StructArray::make(
        {quarn_core::blob_position_field(), quarn_core::blob_size_field()},
        {columnar::UInt64Array::from(std::move(positions)),
         columnar::UInt64Array::from(std::move(sizes))});
    if (!descriptions)
      return std::unexpected(QuarnError::internal(fmt::format(
          "the blob descriptions could not be built: {}", descriptions.error().to_string())));
    return description_encoder_->accept_array(*descriptions, external_buffers, std::move(repdef),
                                              row_number, num_rows);
  }

  Result<std::vector<PageEncodeTask>> flush(ExternalBuffers& external_buffers) override {
    return description_encoder_->flush(external_buffers);
  }

  Result<std::vector<ColumnOutput>> finish(ExternalBuffers& external_buffers) override {
    QUARN_ASSIGN_OR_RETURN(auto columns, description_encoder_->finish(external_buffers));
    // The wrapper below goes on columns[0] alone, so a description spread over several columns
    // would leave the others unmarked.
    if (columns.size() != 1)
      internal::contract_stop("a blob's description encoder finished with other than one column");
    // Moved out first, because Clear would discard the encoding that has to go back in as the
    // inner one.
    pb::ColumnEncoding inner = std::move(columns[0].encoding);
    columns[0].encoding.Clear();
    *columns[0].encoding.mutable_blob()->mutable_inner() = std::move(inner);
    return columns;
  }

  uint32_t num_columns() const override { return description_encoder_->num_columns(); }

 private:
  std::unique_ptr<ColumnEncoder> description_encoder_;
};

// Joins separately read values into one LargeBinary array. It owns the value buffers until then.
class BlobDecodeTask final : public DecodeArrayTask {
 public:
  BlobDecodeTask(std::vector<objstore::Bytes> values, std::optional<columnar::Bitmap> nulls)
      : values_(std::move(values)), nulls_(std::move(nulls)) {}

  // Values of 3, 0, 0 and 5 bytes give offsets 0, 3, 3, 3, 8 and an 8-byte buffer. A null row
  // repeats the offset before it, just as an empty value does; the bitmap is what sets the two
  // apart.
  Result<columnar::ArrayData> decode() && override {
    std::vector<int64_t> offsets;
    offsets.reserve(values_.size() + 1);
    offsets.push_back(0);
    for (const auto& value : values_) offsets.push_back(offsets.back() + int64_t(value.size()));
    // Sized from the last offset, so this has to come before `offsets` is moved into its buffer.
    std::vector<uint8_t> bytes(size_t(offsets.back()));
    size_t at = 0;
    for (const auto& value : values_) {
      // memcpy needs valid pointers even for a length of zero, and an empty value may not have
      // one.
      if (value.size() > 0) std::memcpy(bytes.data() + at, value.data(), value.size());
      at += value.size();
    }
    columnar::ArrayData parts;
    parts.type = DataType::large_binary();
    parts.length = int64_t(values_.size());
    if (nulls_) parts.nulls = nulls_->to_buffer_at_zero();
    parts.buffers.push_back(columnar::Buffer::from_vector(std::move(offsets)));
    parts.buffers.push_back(columnar::Buffer::from_vector(std::move(bytes)));
    // The unchecked build relies on the loops above: offsets start at 0, do not fall, and end at
    // the size of the byte buffer.
    return columnar::ArrayData::make_unchecked(std::move(parts));
  }

 private:
  std::vector<objstore::Bytes> values_;
  std::optional<columnar::Bitmap> nulls_;
};

class BlobFieldDecoder final : public LegacyFieldDecoder {
 public:
  BlobFieldDecoder(std::shared_ptr<EncodingsIo> io,
                   std::unique_ptr<LegacyFieldDecoder> descriptions, uint64_t base_priority)
      : io_(std::move(io)),
        descriptions_(std::move(descriptions)),
        num_rows_(descriptions_->num_rows()),
        base_priority_(base_priority) {}

  std::string debug() const override {
    return fmt::format("BlobFieldDecoder {{ num_rows: {}, rows_loaded: {}, rows_drained: {} }}",
                       num_rows_, rows_loaded_, rows_drained_);
  }

  // Loads rows up to and including index `loaded_need`, clamped to the last row, with one request
  // for those still missing. With 10 rows, a wait for 2 loads rows 0..3 and a later wait for 9
  // loads rows 3..10.
  Result<void> wait_for_rows(uint64_t loaded_need) override {
    if (descriptions_) QUARN_TRY(load_descriptions());
    const uint64_t end = std::min(num_rows_, loaded_need + 1);
    if (end <= rows_loaded_) return {};
    std::vector<U64Range> ranges;
    std::vector<bool> valid;
    ranges.reserve(size_t(end - rows_loaded_));
    valid.reserve(size_t(end - rows_loaded_));
    for (uint64_t i = rows_loaded_; i < end; ++i) {
      const uint64_t position = positions_[size_t(i)];
      const uint64_t size = sizes_[size_t(i)];
      // Compared by subtraction, since position + size could wrap into a small range end that
      // looks valid.
      if (size > UINT64_MAX - position)
        return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
            "the blob description of row {} ({} bytes at {}) passes the end of any file", i, size,
            position)));
      valid.push_back(!(position == kNullPosition && size == 0));
      // A null row becomes the empty range 1..1 and an empty value 0..0. Both are still requested,
      // which keeps ranges, buffers and validity bits aligned by row, as drain expects.
      ranges.push_back({position, position + size});
    }
    validity_.push_back(std::move(valid));
    // Taken before rows_loaded_ moves on, so the request gets the priority of its first row: base
    // 1000 with 3 rows loaded gives 1003.
    const uint64_t priority = base_priority_ + rows_loaded_;
    rows_loaded_ = end;
    auto pending = io_->request_ranges(std::move(ranges), priority);
    QUARN_ASSIGN_OR_RETURN(auto buffers, pending());
    for (auto& buffer : buffers) loaded_.push_back(std::move(buffer));
    return {};
  }

  uint64_t rows_loaded() const override { return rows_loaded_; }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return rows_drained_; }

  // Hands out the next rows in order and leaves joining their bytes to BlobDecodeTask. Asking for
  // more than is loaded is an error, not a wait.
  Result<DrainedTask> drain(uint64_t num_rows) override {
    if (num_rows > loaded_.size())
      return std::unexpected(QuarnError::internal(
          fmt::format("{} drained {} rows with {} loaded", debug(), num_rows, loaded_.size())));
    std::vector<objstore::Bytes> values;
    values.reserve(size_t(num_rows));
    for (uint64_t i = 0; i < num_rows; ++i) {
      values.push_back(std::move(loaded_.front()));
      loaded_.pop_front();
    }
    std::vector<bool> bits;
    bits.reserve(size_t(num_rows));
    // Validity is kept in one piece per wait, so a drain may cross pieces or stop inside one. A
    // piece of 5 bits drained by 2, 2 and 1 shrinks to 3, then to 1, and is then removed.
    while (bits.size() < num_rows) {
      auto& piece = validity_.front();
      const size_t take = std::min(piece.size(), size_t(num_rows) - bits.size());
      bits.insert(bits.end(), piece.begin(), piece.begin() + ptrdiff_t(take));
      if (take == piece.size())
        validity_.pop_front();
      else
        piece.erase(piece.begin(), piece.begin() + ptrdiff_t(take));
    }
    std::optional<columnar::Bitmap> nulls;
    if (std::find(bits.begin(), bits.end(), false) != bits.end()) {
      // std::vector<bool> packs its bits and has no bool storage to view as a span, so they are
      // copied out.
      std::unique_ptr<bool[]> flags(new bool[bits.size()]);
      std::copy(bits.begin(), bits.end(), flags.get());
      nulls = columnar::Bitmap::from_bools(std::span<const bool>(flags.get(), bits.size()));
    }
    rows_drained_ += num_rows;
    return DrainedTask{std::make_unique<BlobDecodeTask>(std::move(values), std::move(nulls)),
                       num_rows};
  }

  DataType data_type() const override { return DataType::large_binary(); }

 private:
  // Every description of this decoder, loaded once at the first wait.
  Result<void> load_descriptions() {
    // Moving the member out leaves it null, which keeps wait_for_rows from loading the
    // descriptions again.
    auto descriptions = std::move(descriptions_);
    // The wait takes a row index, not a count, so zero rows must skip it: 0 - 1 would wrap.
    if (num_rows_ > 0) QUARN_TRY(descriptions->wait_for_rows(num_rows_ - 1));
    QUARN_ASSIGN_OR_RETURN(auto drained, descriptions->drain(num_rows_));
    QUARN_ASSIGN_OR_RETURN(auto data, std::move(*drained.task).decode());
    // wait_for_rows indexes positions_ and sizes_ up to num_rows_ without another check, so the
    // row count has to match here.
    if (data.children.size() != 2 || uint64_t(data.length) != num_rows_)
      return std::unexpected(
          QuarnError::internal(fmt::format("blob descriptions of {} fields and {} rows for {} rows",
                                           data.children.size(), data.length, num_rows_)));
    // The struct's own offset and length have to be applied to its children before their values
    // are read.
    const auto position = data.children[0].slice(data.offset, data.length);
    const auto size = data.children[1].slice(data.offset, data.length);
    const auto p = position.values<uint64_t>(0);
    const auto s = size.values<uint64_t>(0);
    positions_.assign(p.begin(), p.end());
    sizes_.assign(s.begin(), s.end());
    return {};
  }

  std::shared_ptr<EncodingsIo> io_;
  std::unique_ptr<LegacyFieldDecoder> descriptions_;
  std::vector<uint64_t> positions_;
  std::vector<uint64_t> sizes_;
  // Initialized from descriptions_, so it must stay declared after it.
  uint64_t num_rows_;
  std::deque<objstore::Bytes> loaded_;
  std::deque<std::vector<bool>> validity_;
  uint64_t rows_loaded_ = 0;
  uint64_t rows_drained_ = 0;
  uint64_t base_priority_;
};

class BlobFieldSchedulingJob final : public SchedulingJob {
 public:
  explicit BlobFieldSchedulingJob(std::unique_ptr<SchedulingJob> descriptions_job)
      : descriptions_job_(std::move(descriptions_job)) {}

  std::string debug() const override {
    return fmt::format("BlobFieldSchedulingJob {{ descriptions_job: {} }}",
                       descriptions_job_->debug());
  }

  Result<ScanLine> next_scan_line(SchedulingContext& context,
                                  const PriorityRange& priority) override {
    QUARN_ASSIGN_OR_RETURN(auto line, descriptions_job_->next_scan_line(context, priority));
    // Items of a line cover consecutive rows, so each starts where the one before ended: at
    // priority 1000, items of 10 and 5 rows get 1000 and 1010.
    uint64_t p = priority.priority();
    for (auto& item : line.items) {
      // Read before the decoder is moved into its wrapper.
      const uint64_t rows = item.decoder->num_rows();
      item.decoder =
          std::make_unique<BlobFieldDecoder>(context.io_handle(), std::move(item.decoder), p);
      p += rows;
    }
    return line;
  }

  uint64_t num_rows() const override { return descriptions_job_->num_rows(); }

 private:
  std::unique_ptr<SchedulingJob> descriptions_job_;
};

// Ranges, filter and row count are those of the descriptions, because blob rows and descriptions
// match one to one.
class BlobFieldScheduler final : public FieldScheduler {
 public:
  explicit BlobFieldScheduler(std::shared_ptr<const FieldScheduler> descriptions)
      : descriptions_(std::move(descriptions)) {}

  std::string debug() const override {
    return fmt::format("BlobFieldScheduler {{ descriptions_scheduler: {} }}",
                       descriptions_->debug());
  }

  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                         const std::string& filter) const override {
    QUARN_ASSIGN_OR_RETURN(auto job, descriptions_->schedule_ranges(ranges, filter));
    return std::make_unique<BlobFieldSchedulingJob>(std::move(job));
  }

  uint64_t num_rows() const override { return descriptions_->num_rows(); }

 private:
  std::shared_ptr<const FieldScheduler> descriptions_;
};

}  // namespace

std::unique_ptr<ColumnEncoder> make_blob_column_encoder(
    std::unique_ptr<ColumnEncoder> description_encoder) {
  return std::make_unique<BlobColumnEncoder>(std::move(description_encoder));
}

// Packing puts a row's position and size side by side in one column, and BlobColumnEncoder::finish
// accepts no other number of columns.
quarn_core::Field blob_description_column_field() {
  quarn_core::Field field = quarn_core::blob_description_field();
  field.metadata["quarn-encoding:packed"] = "true";
  return field;
}

std::shared_ptr<const FieldScheduler> make_blob_field_scheduler(
    std::shared_ptr<const FieldScheduler> descriptions_scheduler) {
  return std::make_shared<BlobFieldScheduler>(std::move(descriptions_scheduler));
}

}  // namespace quarn_encoding
