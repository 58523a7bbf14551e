#pragma once

// Binary and string columns stored as lists of bytes (an offsets column over a UInt8 items
// column): read through the list scheduler and handed back as Binary or string arrays that
// share the list's buffers. String rows must be valid UTF-8.

#include <memory>

#include "quarn-encoding/decoder.h"

namespace quarn_encoding {

// `varbin_scheduler` is the list scheduler of a list of non-null UInt8 items (List for
// Binary and Utf8, LargeList for the large types); `data_type` the field's type.
class BinaryFieldScheduler final : public FieldScheduler {
 public:
  BinaryFieldScheduler(std::shared_ptr<const FieldScheduler> varbin_scheduler,
                       columnar::DataType data_type)
      : varbin_scheduler_(std::move(varbin_scheduler)), data_type_(std::move(data_type)) {}

  std::string debug() const override;
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                         const std::string& filter) const override;
  uint64_t num_rows() const override { return varbin_scheduler_->num_rows(); }
  const columnar::DataType& data_type() const { return data_type_; }

 private:
  std::shared_ptr<const FieldScheduler> varbin_scheduler_;
  columnar::DataType data_type_;
};

// The list type a binary-like type is stored as.
columnar::DataType bytes_list_type(const columnar::DataType& data_type);

}  // namespace quarn_encoding
