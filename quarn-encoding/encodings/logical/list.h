#pragma once

// 2.0 list fields: an offsets column (per list the end of its items counted from the page's
// first item, plus the page's `null_offset_adjustment` for a null list) and the item
// field's own columns. Reading a list loads its offsets, then, in a task handed off per
// scan line, schedules the item rows those offsets span at the lists' priority.

#include <memory>
#include <vector>

#include "quarn-encoding/decoder.h"

namespace quarn_encoding {

struct OffsetPageInfo {
  uint64_t offsets_in_page = 0;
  uint64_t null_offset_adjustment = 0;
  uint64_t num_items_referenced_by_page = 0;
};

// Immutable once created; the items scheduler must outlive the jobs.
class ListFieldScheduler final : public FieldScheduler {
 public:
  // `offsets_column` must carry the `Values` column encoding (checked by the caller); every
  // page with rows must be a `List` page ("Expected a list column" otherwise) with an
  // adjustment above 0.
  static Result<std::shared_ptr<ListFieldScheduler>> create(
      const ColumnInfo& offsets_column, std::shared_ptr<const FieldScheduler> items_scheduler,
      columnar::DataType list_type, const std::vector<BufferSpan>& file_buffers);

  std::string debug() const override;
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                         const std::string& filter) const override;
  uint64_t num_rows() const override { return offsets_scheduler_->num_rows(); }

  const FieldScheduler& offsets_scheduler() const { return *offsets_scheduler_; }
  const std::shared_ptr<const FieldScheduler>& items_scheduler() const { return items_scheduler_; }
  const columnar::FieldRef& items_field() const { return items_field_; }
  const columnar::DataType& list_type() const { return list_type_; }
  bool large() const { return large_; }
  const std::vector<OffsetPageInfo>& offset_page_info() const { return offset_page_info_; }

 private:
  ListFieldScheduler() = default;
  std::shared_ptr<const FieldScheduler> offsets_scheduler_;
  std::shared_ptr<const FieldScheduler> items_scheduler_;
  columnar::FieldRef items_field_;
  columnar::DataType list_type_;
  bool large_ = false;
  std::vector<OffsetPageInfo> offset_page_info_;
};

// The lists of one page of a read and where their items lie, as the scheduling job tracks
// them (exposed for tests).
struct ListRequest {
  uint64_t num_lists = 0;
  bool includes_extra_offset = false;
  uint64_t null_offset_adjustment = 0;
  uint64_t items_offset = 0;
  friend bool operator==(const ListRequest&, const ListRequest&) = default;
};

struct ListRequests {
  std::vector<ListRequest> list_requests;
  std::vector<U64Range> offsets_requests;
};

// Ascending row ranges as per-page list requests and the offsets rows they read; ranges
// past the last list are `InvalidInput`.
Result<ListRequests> split_list_requests(const std::vector<U64Range>& ranges,
                                         const std::vector<OffsetPageInfo>& pages);

// The guard of drains of 32-bit lists: `NotSupported` when the `count` lists from `start`
// of the normalized `offsets` span more than 2,147,483,647 items.
Result<void> check_i32_list_drain(const std::vector<uint64_t>& offsets, uint64_t start,
                                  uint64_t count);

}  // namespace quarn_encoding
