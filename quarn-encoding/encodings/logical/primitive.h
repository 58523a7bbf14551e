#pragma once

// The 2.0 primitive field: maps requested rows onto a leaf column's pages and delivers one
// field decoder per page and scan line.

#include <memory>
#include <vector>

#include "quarn-encoding/decoder.h"

namespace quarn_encoding {

struct PrimitivePage {
  std::shared_ptr<const PageScheduler> scheduler;
  uint64_t num_rows = 0;
  uint32_t page_index = 0;
};

// Immutable once created; shared by the jobs and decoders of one read.
class PrimitiveFieldScheduler final : public FieldScheduler {
 public:
  // Empty pages are skipped; every other page must carry a 2.0 description that
  // `decoder_from_array_encoding` accepts.
  static Result<std::shared_ptr<PrimitiveFieldScheduler>> create(
      uint32_t column_index, columnar::DataType data_type, const std::vector<PageInfo>& pages,
      const std::vector<BufferSpan>& file_buffers, const std::vector<BufferSpan>& column_buffers,
      bool should_validate);

  std::string debug() const override;
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                         const std::string& filter) const override;
  uint64_t num_rows() const override { return num_rows_; }

  const columnar::DataType& data_type() const { return data_type_; }
  const std::vector<PrimitivePage>& pages() const { return pages_; }
  uint32_t column_index() const { return column_index_; }
  bool should_validate() const { return should_validate_; }

 private:
  PrimitiveFieldScheduler() = default;
  columnar::DataType data_type_;
  std::vector<PrimitivePage> pages_;
  uint64_t num_rows_ = 0;
  bool should_validate_ = false;
  uint32_t column_index_ = 0;
};

}  // namespace quarn_encoding
