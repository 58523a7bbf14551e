#include "quarn-encoding/encodings/logical/primitive.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "quarn-encoding/encodings/physical/physical.h"

namespace quarn_encoding {
namespace {

using quarn_core::QuarnError;

class PrimitiveFieldDecodeTask final : public DecodeArrayTask {
 public:
  PrimitiveFieldDecodeTask(columnar::DataType data_type,
                           std::shared_ptr<const PageValueDecoder> decoder, uint64_t skip,
                           uint64_t take, bool validate)
      : data_type_(std::move(data_type)),
        decoder_(std::move(decoder)),
        skip_(skip),
        take_(take),
        validate_(validate) {}

  Result<columnar::ArrayData> decode() && override {
    QUARN_ASSIGN_OR_RETURN(auto block, decoder_->decode(skip_, take_));
    if (block.num_values() != take_)
      return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
          "a page decoder returned {} values where {} were asked for", block.num_values(), take_)));
    return data_block_into_arrow(std::move(block), data_type_, validate_);
  }
  bool is_light() const override { return !validate_ && decoder_->is_light(skip_, take_); }
  bool checks_values() const override { return decoder_->checks_values(); }

 private:
  columnar::DataType data_type_;
  std::shared_ptr<const PageValueDecoder> decoder_;
  uint64_t skip_;
  uint64_t take_;
  bool validate_;
};

class PrimitiveFieldDecoder final : public LegacyFieldDecoder {
 public:
  PrimitiveFieldDecoder(const PrimitiveFieldScheduler& scheduler, uint32_t page_index,
                        Deferred<std::unique_ptr<PageValueDecoder>> pending, uint64_t num_rows)
      : data_type_(scheduler.data_type()),
        column_index_(scheduler.column_index()),
        page_index_(page_index),
        pending_(std::move(pending)),
        num_rows_(num_rows),
        should_validate_(scheduler.should_validate()) {}

  std::string debug() const override {
    return fmt::format("PrimitiveFieldDecoder {{ data_type: {}, num_rows: {}, rows_drained: {} }}",
                       data_type_.to_string(), num_rows_, rows_drained_);
  }

  Result<void> wait_for_rows(uint64_t) override {
    if (decoder_) return {};
    if (!pending_)
      return std::unexpected(QuarnError::internal(
          fmt::format("the page of column {} was already awaited and failed", column_index_)));
    auto pending = std::move(*pending_);
    pending_.reset();
    QUARN_ASSIGN_OR_RETURN(auto decoder, pending());
    decoder_ = std::shared_ptr<const PageValueDecoder>(std::move(decoder));
    return {};
  }

  uint64_t rows_loaded() const override { return decoder_ ? num_rows_ : 0; }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return decoder_ ? rows_drained_ : 0; }

  Result<DrainedTask> drain(uint64_t n) override {
    if (!decoder_)
      return std::unexpected(QuarnError::internal(fmt::format(
          "drain was called on primitive field decoder for data type {} on column {} but the "
          "decoder was never awaited",
          data_type_.to_string(), column_index_)));
    if (n > num_rows_ - rows_drained_)
      return std::unexpected(QuarnError::internal(fmt::format(
          "drain of {} rows from a page decoder with {} undrained", n, num_rows_ - rows_drained_)));
    const uint64_t skip = rows_drained_;
    rows_drained_ += n;
    return DrainedTask{
        std::make_unique<PrimitiveFieldDecodeTask>(data_type_, decoder_, skip, n, should_validate_),
        n};
  }

  columnar::DataType data_type() const override { return data_type_; }

 private:
  columnar::DataType data_type_;
  uint32_t column_index_;
  uint32_t page_index_;
  std::optional<Deferred<std::unique_ptr<PageValueDecoder>>> pending_;
  std::shared_ptr<const PageValueDecoder> decoder_;
  uint64_t num_rows_;
  uint64_t rows_drained_ = 0;
  bool should_validate_;
};

// One column's part of one batch, which plain pages are read into: made when the first
// read into it starts, so that it costs no memory while its reads wait in the queue.
class BatchMemory final : public quarn_io::ReadDestination {
 public:
  explicit BatchMemory(uint64_t size) : size_(size) {}
  char* data() override {
    std::call_once(made_,
                   [&] { buffer_ = columnar::MutableBuffer::for_overwrite(int64_t(size_)); });
    return reinterpret_cast<char*>(buffer_.data());
  }

 private:
  uint64_t size_;
  std::once_flag made_;
  columnar::MutableBuffer buffer_;
};

// A page's view of the I/O adapter that sends its byte ranges to their places in the
// batches: one target a range, each range of the size its rows take. A request of any
// other shape is passed on as it is, and its bytes come in buffers of their own.
class PlacingIo final : public EncodingsIo {
 public:
  PlacingIo(EncodingsIo& io, std::vector<quarn_io::ReadTarget> targets, std::vector<uint64_t> sizes)
      : io_(io), targets_(std::move(targets)), sizes_(std::move(sizes)) {}
  std::string debug() const override { return io_.debug(); }
  Deferred<std::vector<objstore::Bytes>> request_ranges(std::vector<U64Range> ranges,
                                                        uint64_t priority) override {
    bool fits = ranges.size() == targets_.size();
    for (size_t i = 0; fits && i < ranges.size(); ++i)
      fits = ranges[i].end >= ranges[i].start && ranges[i].end - ranges[i].start == sizes_[i];
    if (!fits) return io_.request_ranges(std::move(ranges), priority);
    return io_.request_ranges_into(std::move(ranges), std::exchange(targets_, {}), priority);
  }
  bool reads_on_requester() const override { return io_.reads_on_requester(); }

 private:
  EncodingsIo& io_;
  std::vector<quarn_io::ReadTarget> targets_;
  std::vector<uint64_t> sizes_;
};

// The largest part of a batch that one column reads in place; larger ones (rows of
// stored widths far past any real column) are read as before.
constexpr uint64_t kMaxBatchMemory = uint64_t(1) << 30;
// The smallest: a batch part below it costs less to copy out of its page's read than the
// read of its own that placing it takes.
constexpr uint64_t kMinBatchMemory = uint64_t(64) << 10;

class PrimitiveFieldSchedulingJob final : public SchedulingJob {
 public:
  PrimitiveFieldSchedulingJob(const PrimitiveFieldScheduler& scheduler,
                              std::vector<U64Range> ranges)
      : scheduler_(scheduler), ranges_(std::move(ranges)) {}

  std::string debug() const override {
    return fmt::format("PrimitiveFieldSchedulingJob {{ ranges: {}, page_idx: {}, range_idx: {} }}",
                       debug_ranges(ranges_), page_idx_, range_idx_);
  }

  uint64_t num_rows() const override {
    uint64_t total = 0;
    for (const auto& r : ranges_) total += r.size();
    return total;
  }

  Result<ScanLine> next_scan_line(SchedulingContext& context,
                                  const PriorityRange& priority) override {
    const auto& pages = scheduler_.pages();
    if (range_idx_ >= ranges_.size())
      return std::unexpected(
          QuarnError::internal("every range of the column is already scheduled"));
    U64Range range = ranges_[range_idx_];
    // Skip whole pages before the range.
    while (page_idx_ < pages.size() &&
           pages[page_idx_].num_rows + global_row_offset_ <= range.start) {
      global_row_offset_ += pages[page_idx_].num_rows;
      ++page_idx_;
    }
    if (page_idx_ >= pages.size())
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("rows {}..{} lie past the {} rows of the column", range.start, range.end,
                      scheduler_.num_rows())));
    const PrimitivePage& cur = pages[page_idx_];
    std::vector<U64Range> in_page;
    while (cur.num_rows + global_row_offset_ > range.start) {
      range.start = std::max(range.start, global_row_offset_);
      const uint64_t start_in_page = range.start - global_row_offset_;
      const uint64_t end_in_page = std::min(cur.num_rows, range.end - global_row_offset_);
      in_page.push_back({start_in_page, end_in_page});
      if (end_in_page + global_row_offset_ >= range.end) {
        ++range_idx_;
        if (range_idx_ == ranges_.size()) break;
        range = ranges_[range_idx_];
      } else {
        break;
      }
    }
    uint64_t n = 0;
    for (const auto& r : in_page) n += r.size();
    global_row_offset_ += cur.num_rows;
    ++page_idx_;
    // A top-level column of plain pages reads each page's rows straight into their place in
    // the batches, which then need no join of the pages' parts.
    std::optional<uint64_t> row_bytes;
    // Only a page read in one run: the pieces of scattered rows (a take) are not coalesced
    // when each has its own place, and would cost a read each.
    if (context.batch_rows() && *context.batch_rows() > 0 && context.path().size() == 1 &&
        in_page.size() == 1)
      row_bytes = cur.scheduler->plain_bytes_per_row();
    std::optional<Deferred<std::unique_ptr<PageValueDecoder>>> placed;
    if (row_bytes && *row_bytes > 0) {
      std::vector<U64Range> pieces;
      std::vector<quarn_io::ReadTarget> targets;
      std::vector<uint64_t> sizes;
      if (place(in_page, *row_bytes, *context.batch_rows(), pieces, targets, sizes)) {
        PlacingIo placing(context.io(), std::move(targets), std::move(sizes));
        placed = cur.scheduler->schedule_ranges(pieces, placing, priority.priority());
      }
    }
    position_ += n;
    auto pending = placed
                       ? std::move(*placed)
                       : cur.scheduler->schedule_ranges(in_page, context.io(), priority.priority());
    auto decoder =
        std::make_unique<PrimitiveFieldDecoder>(scheduler_, cur.page_index, std::move(pending), n);
    ScanLine line;
    line.items.push_back(context.place_decoder(std::move(decoder)));
    line.rows_scheduled = n;
    return line;
  }

 private:
  // Cuts the page's row ranges where batches end and gives the parts of batches that
  // reach past the page their place: from `position_` on, the rows of the selection in
  // order, every `batch` rows a new batch. The whole batches inside the page stay one piece,
  // read in one run and sliced, as they need no join. False (nothing placed) when no batch
  // reaches past the page or a batch's part lies outside the bounds worth placing.
  bool place(const std::vector<U64Range>& in_page, uint64_t row_bytes, uint64_t batch,
             std::vector<U64Range>& pieces, std::vector<quarn_io::ReadTarget>& targets,
             std::vector<uint64_t>& sizes) {
    if (row_bytes > kMaxBatchMemory / batch) return false;
    if (!total_rows_) total_rows_ = num_rows();
    const uint64_t total = *total_rows_;
    if (std::min(batch, total) * row_bytes < kMinBatchMemory) return false;
    uint64_t at = position_;
    bool placed = false;
    for (const U64Range& r : in_page) {
      for (uint64_t start = r.start; start < r.end;) {
        const uint64_t index = at / batch;
        const uint64_t first = index * batch;
        const uint64_t rows = std::min(batch, total - std::min(total, first));
        const uint64_t take = std::min(r.end - start, first + batch - at);
        if (take == rows) {
          if (!pieces.empty() && !targets.back().memory && pieces.back().end == start) {
            pieces.back().end += take;
            sizes.back() += take * row_bytes;
          } else {
            pieces.push_back({start, start + take});
            targets.push_back({});
            sizes.push_back(take * row_bytes);
          }
        } else {
          if (!memory_ || memory_index_ != index || memory_row_bytes_ != row_bytes) {
            memory_ = std::make_shared<BatchMemory>(rows * row_bytes);
            memory_index_ = index;
            memory_row_bytes_ = row_bytes;
          }
          pieces.push_back({start, start + take});
          targets.push_back({memory_, (at - first) * row_bytes});
          sizes.push_back(take * row_bytes);
          placed = true;
        }
        start += take;
        at += take;
      }
    }
    return placed;
  }

  const PrimitiveFieldScheduler& scheduler_;
  std::vector<U64Range> ranges_;
  size_t page_idx_ = 0;
  size_t range_idx_ = 0;
  uint64_t global_row_offset_ = 0;
  uint64_t position_ = 0;  // rows of the selection scheduled so far
  std::optional<uint64_t> total_rows_;
  // The batch part the last placed rows went to.
  std::shared_ptr<BatchMemory> memory_;
  uint64_t memory_index_ = 0;
  uint64_t memory_row_bytes_ = 0;
};

}  // namespace

Result<std::shared_ptr<PrimitiveFieldScheduler>> PrimitiveFieldScheduler::create(
    uint32_t column_index, columnar::DataType data_type, const std::vector<PageInfo>& pages,
    const std::vector<BufferSpan>& file_buffers, const std::vector<BufferSpan>& column_buffers,
    bool should_validate) {
  std::shared_ptr<PrimitiveFieldScheduler> out(new PrimitiveFieldScheduler());
  out->data_type_ = std::move(data_type);
  out->column_index_ = column_index;
  out->should_validate_ = should_validate;
  for (size_t i = 0; i < pages.size(); ++i) {
    const PageInfo& page = pages[i];
    if (page.num_rows == 0) continue;
    QUARN_ASSIGN_OR_RETURN(const pb::ArrayEncoding* encoding, page.encoding.as_legacy());
    BufferLocations buffers{file_buffers, column_buffers, *page.buffer_offsets_and_sizes};
    QUARN_ASSIGN_OR_RETURN(auto scheduler,
                           decoder_from_array_encoding(*encoding, buffers, out->data_type_));
    out->pages_.push_back({std::shared_ptr<const PageScheduler>(std::move(scheduler)),
                           page.num_rows, static_cast<uint32_t>(i)});
    out->num_rows_ += page.num_rows;
  }
  return out;
}

std::string PrimitiveFieldScheduler::debug() const {
  return fmt::format(
      "PrimitiveFieldScheduler {{ data_type: {}, pages: {}, num_rows: {}, should_validate: {}, "
      "column_index: {} }}",
      data_type_.to_string(), pages_.size(), num_rows_, should_validate_, column_index_);
}

Result<std::unique_ptr<SchedulingJob>> PrimitiveFieldScheduler::schedule_ranges(
    const std::vector<U64Range>& ranges, const std::string&) const {
  return std::make_unique<PrimitiveFieldSchedulingJob>(*this, ranges);
}

}  // namespace quarn_encoding
