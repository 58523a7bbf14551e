/*
 * Reads binary and string columns by letting the list scheduler do all the scheduling, loading and
 * decoding, and relabelling its result at the very end. Each stage wraps its list counterpart: the
 * scheduler wraps the job, the job wraps the decoder of every scan line item, and the decoder
 * wraps every drained task. The target type travels down this chain until the task uses it to turn
 * a list of bytes into a binary or string array. One list row is one binary row, so ranges and row
 * counts pass through unchanged.
 */
#include "quarn-encoding/encodings/logical/binary.h"

#include <fmt/format.h>

#include "platform/base/log.h"
#include "platform/base/utf8.h"
#include "quarn-encoding/internal/contract.h"

namespace quarn_encoding {
namespace {

using columnar::DataType;
using columnar::TypeId;
using quarn_core::QuarnError;

class BinaryDecodeTask final : public DecodeArrayTask {
 public:
  BinaryDecodeTask(std::unique_ptr<DecodeArrayTask> inner, DataType data_type)
      : inner_(std::move(inner)), data_type_(std::move(data_type)) {}

  // Consumes the inner task, so it can run only once. The list's offsets buffer becomes the
  // offsets of the result and the item values become its data.
  Result<columnar::ArrayData> decode() && override {
    QUARN_ASSIGN_OR_RETURN(auto list, std::move(*inner_).decode());
    const bool large =
        data_type_.id() == TypeId::LargeBinary || data_type_.id() == TypeId::LargeUtf8;
    if (!data_type_.is_binary_like())
      internal::contract_stop("Binary decoder does not support this data type");
    // The offsets buffer is reused as it is, so its width must match the target type: 64-bit
    // offsets for the large types, 32-bit for the others. A mismatch would make every row boundary
    // wrong.
    if (list.type.id() != (large ? TypeId::LargeList : TypeId::List) || list.children.size() != 1 ||
        list.children[0].type.id() != TypeId::UInt8)
      internal::contract_stop("Binary decoder expected a list of UInt8 items");
    // Only the values and the offset of the items are used, which relies on the items being
    // non-null. An item is one byte, so the item offset is also a byte offset: with item offset 4
    // and list offsets 0, 3, 5, row 1 covers bytes 3 to 5 of the sliced view, bytes 7 to 9 of the
    // item buffer.
    const columnar::ArrayData& items = list.children[0];
    columnar::ArrayData parts;
    parts.type = data_type_;
    parts.length = list.length;
    // The list's own offset is carried over because its offsets buffer and null bitmap are handed
    // on unsliced.
    parts.offset = list.offset;
    parts.nulls = list.nulls;
    parts.null_count = list.null_count;
    // The item bytes as the item array sees them; the list's offsets index into that view.
    parts.buffers = {list.buffers[0], items.buffers[0].slice(items.offset)};
    if (data_type_.is_string()) {
      const auto* bytes = reinterpret_cast<const char*>(parts.buffers[1].data());
      // Rows are checked one by one and not as one run of bytes, since a character split between
      // two rows would be valid in the whole but in neither row. The row in the error counts from
      // the start of this decoded array, not of the file. Plain binary types skip the check.
      for (int64_t i = 0; i < list.length; ++i) {
        int64_t start, end;
        if (large) {
          auto offsets = list.values<int64_t>(0);
          start = offsets[size_t(i)];
          end = offsets[size_t(i) + 1];
        } else {
          auto offsets = list.values<int32_t>(0);
          start = offsets[size_t(i)];
          end = offsets[size_t(i) + 1];
        }
        if (!base::is_valid_utf8(std::string_view(bytes + start, size_t(end - start))))
          return std::unexpected(quarn_core::invalid_input_error_owned(
              fmt::format("row {} of a string column is not valid UTF-8", i)));
      }
    }
    return columnar::ArrayData::make_unchecked(std::move(parts));
  }

 private:
  std::unique_ptr<DecodeArrayTask> inner_;
  DataType data_type_;
};

class BinaryPageDecoder final : public LegacyFieldDecoder {
 public:
  BinaryPageDecoder(std::unique_ptr<LegacyFieldDecoder> inner, DataType data_type)
      : inner_(std::move(inner)), data_type_(std::move(data_type)) {}

  std::string debug() const override {
    return fmt::format("BinaryPageDecoder {{ inner: {}, data_type: {} }}", inner_->debug(),
                       data_type_.to_string());
  }
  Result<void> wait_for_rows(uint64_t need) override { return inner_->wait_for_rows(need); }
  uint64_t rows_loaded() const override { return inner_->rows_loaded(); }
  uint64_t num_rows() const override { return inner_->num_rows(); }
  uint64_t rows_drained() const override { return inner_->rows_drained(); }
  // The task gets its own copy of the type and so holds no reference to this decoder.
  Result<DrainedTask> drain(uint64_t n) override {
    QUARN_ASSIGN_OR_RETURN(auto drained, inner_->drain(n));
    return DrainedTask{std::make_unique<BinaryDecodeTask>(std::move(drained.task), data_type_),
                       drained.num_rows};
  }
  columnar::DataType data_type() const override { return data_type_; }

 private:
  std::unique_ptr<LegacyFieldDecoder> inner_;
  DataType data_type_;
};

// Keeps only a reference to the scheduler, which must therefore outlive the job.
class BinarySchedulingJob final : public SchedulingJob {
 public:
  BinarySchedulingJob(const BinaryFieldScheduler& scheduler, std::unique_ptr<SchedulingJob> inner)
      : scheduler_(scheduler), inner_(std::move(inner)) {}

  std::string debug() const override {
    return fmt::format("BinarySchedulingJob {{ scheduler: {}, inner: {} }}", scheduler_.debug(),
                       inner_->debug());
  }
  Result<ScanLine> next_scan_line(SchedulingContext& context,
                                  const PriorityRange& priority) override {
    QUARN_ASSIGN_OR_RETURN(auto line, inner_->next_scan_line(context, priority));
    // Every item's decoder is moved into a wrapper that takes its place, so no caller sees a bare
    // list decoder. An error from the inner job returns before this point.
    for (auto& item : line.items)
      item.decoder =
          std::make_unique<BinaryPageDecoder>(std::move(item.decoder), scheduler_.data_type());
    return line;
  }
  uint64_t num_rows() const override { return inner_->num_rows(); }

 private:
  const BinaryFieldScheduler& scheduler_;
  std::unique_ptr<SchedulingJob> inner_;
};

}  // namespace

std::string BinaryFieldScheduler::debug() const {
  return fmt::format("BinaryFieldScheduler {{ varbin_scheduler: {}, data_type: {} }}",
                     varbin_scheduler_->debug(), data_type_.to_string());
}

Result<std::unique_ptr<SchedulingJob>> BinaryFieldScheduler::schedule_ranges(
    const std::vector<U64Range>& ranges, const std::string& filter) const {
  base::log_trace("quarn_encoding::encodings::logical::binary", "Scheduling binary for {} ranges",
                  ranges.size());
  QUARN_ASSIGN_OR_RETURN(auto inner, varbin_scheduler_->schedule_ranges(ranges, filter));
  return std::make_unique<BinarySchedulingJob>(*this, std::move(inner));
}

// Utf8 and Binary give a List, LargeUtf8 and LargeBinary a LargeList. The choice has to agree with
// the check in `BinaryDecodeTask::decode`, which stops on any other pairing.
DataType bytes_list_type(const DataType& data_type) {
  auto item = std::make_shared<columnar::Field>("item", DataType::uint8(), false);
  const bool large = data_type.id() == TypeId::LargeBinary || data_type.id() == TypeId::LargeUtf8;
  return large ? DataType::large_list(item) : DataType::list(item);
}

}  // namespace quarn_encoding
