/*
 * Reads list columns whose pages hold one integer per list, carrying both the end of the list and
 * whether it is null. The scheduler translates ranges of lists into ranges of offset rows, and its
 * job schedules those and defers the rest: once the offsets are loaded, they tell which item rows
 * to schedule. The page decoder runs that deferred load at its first wait, then tracks how many
 * lists have their items loaded. Drains cut out a window of offsets, validity and items, which the
 * decode task turns into a List or LargeList array.
 */
#include "quarn-encoding/encodings/logical/list.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>

#include "platform/base/log.h"
#include "platform/columnar/array.h"
#include "quarn-encoding/encodings/logical/primitive.h"
#include "quarn-encoding/encodings/logical/struct.h"
#include "quarn-encoding/internal/spawn.h"

namespace quarn_encoding {
namespace {

using columnar::DataType;
using quarn_core::QuarnError;

constexpr std::string_view kTarget = "quarn_encoding::encodings::logical::list";

// For stored data that contradicts itself. Broken expectations between the classes here are
// reported with QuarnError::internal instead.
QuarnError corrupt(std::string message) {
  return quarn_core::invalid_input_error_owned(std::move(message));
}

std::string debug_requests(const std::vector<ListRequest>& requests) {
  std::string out = "[";
  for (const auto& r : requests)
    out += fmt::format(
        "{}ListRequest {{ num_lists: {}, includes_extra_offset: {}, null_offset_adjustment: {}, "
        "items_offset: {} }}",
        out.size() > 1 ? ", " : "", r.num_lists, r.includes_extra_offset, r.null_offset_adjustment,
        r.items_offset);
  return out + "]";
}

// Items are fetched at the priority of the lists they belong to.
class ListPriorityRange final : public PriorityRange {
 public:
  // The offsets are the normalized ones, which start at 0 and cover just the scheduled lists.
  // Positions here therefore count scheduled items, not rows of the item column.
  ListPriorityRange(std::unique_ptr<PriorityRange> base,
                    std::shared_ptr<const std::vector<uint64_t>> offsets)
      : base_(std::move(base)), offsets_(std::move(offsets)) {}

  std::string debug() const override {
    return fmt::format(
        "ListPriorityRange {{ base: {}, offsets.len(): {}, cur_index_into_offsets: {}, "
        "cur_position: {} }}",
        base_->debug(), offsets_->size(), cur_index_, cur_position_);
  }
  // Takes a number of items and moves the base by the number of lists they complete. With offsets
  // 0, 2, 2, 5, advancing by 2 items passes the first list and the empty second one, so the base
  // moves by 2. Advancing by 1 more stays inside the third list and moves it by 0.
  void advance(uint64_t rows) override {
    cur_position_ += rows;
    uint64_t lists = 0;
    while (cur_index_ + 1 < offsets_->size() && (*offsets_)[cur_index_ + 1] <= cur_position_) {
      ++cur_index_;
      ++lists;
    }
    base_->advance(lists);
  }
  uint64_t priority() const override { return base_->priority(); }
  // The constructor starts at item 0, so the cursor has to be copied too. The clone then advances
  // on its own and shares the offsets, which are immutable.
  std::unique_ptr<PriorityRange> clone_boxed() const override {
    auto out = std::make_unique<ListPriorityRange>(base_->clone_boxed(), offsets_);
    out->cur_index_ = cur_index_;
    out->cur_position_ = cur_position_;
    return out;
  }

 private:
  std::unique_ptr<PriorityRange> base_;
  std::shared_ptr<const std::vector<uint64_t>> offsets_;
  size_t cur_index_ = 0;
  uint64_t cur_position_ = 0;
};

struct NormalizedOffsets {
  std::vector<uint64_t> offsets;  // one more than the lists
  std::vector<uint8_t> validity;  // a bit per list, set = valid
  std::vector<U64Range> item_ranges;
};

// The stored values of the matched requests as offsets from 0 over their items laid end to
// end, their validity, and the item rows to read.
Result<NormalizedOffsets> normalize_offsets(std::span<const uint64_t> values,
                                            const std::vector<ListRequest>& requests,
                                            uint64_t adjustment) {
  // A stored value modulo `adjustment` is the end of its list within the page, and a value of
  // `adjustment` or more marks a null list. With adjustment 10, a page holding 3, 13, 5 has a list
  // of 3 items, a null and a list of 2 items. The result is offsets 0, 3, 3, 5, validity bits 1,
  // 0, 1, and items 0..5 shifted by items_offset.
  NormalizedOffsets out;
  uint64_t lists = 0;
  for (const auto& r : requests) lists += r.num_lists;
  out.offsets.reserve(lists + 1);
  out.offsets.push_back(0);
  out.validity.assign((lists + 7) / 8, 0);
  uint64_t list = 0;
  uint64_t position = 0;
  for (const auto& request : requests) {
    const uint64_t n = request.num_lists;
    // An extra offset is the end of the list before the requested ones. It is loaded to know where
    // the first of them starts and yields no list itself.
    const uint64_t count = n + (request.includes_extra_offset ? 1 : 0);
    if (n == 0) continue;
    // Checked before `v` is read, because the request counts and the loaded values come from
    // different places.
    if (position + count > values.size())
      return std::unexpected(QuarnError::internal(fmt::format(
          "list requests need {} offsets but {} were loaded", position + count, values.size())));
    const uint64_t* v = values.data() + position;
    auto valid = [&](uint64_t value) {
      // The bits start cleared, so a null list needs no store, but `list` still moves on to keep
      // bits and offsets in step.
      if (value < adjustment) out.validity[list / 8] |= uint8_t(1u << (list % 8));
      ++list;
    };
    uint64_t start = 0;
    if (!request.includes_extra_offset) {
      // A page's first list starts at its first item.
      out.offsets.push_back(out.offsets.back() + v[0] % adjustment);
      valid(v[0]);
    } else {
      // If 3, 13, 5 are an extra offset and two lists, the items start at 3: the offsets become 0,
      // 0, 2 and the item range 3..5.
      start = v[0] % adjustment;
    }
    // Each step adds the list that ends at v[k + 1]. That makes n - 1 lists after a page start,
    // whose first list is added above, and n after an extra offset.
    for (uint64_t k = 0; k + 1 < count; ++k) {
      const uint64_t s = v[k] % adjustment;
      const uint64_t e = v[k + 1] % adjustment;
      // A falling pair would make the unsigned e - s below wrap to a huge length.
      if (e < s)
        return std::unexpected(corrupt(fmt::format(
            "End is less than start in window [{}, {}] with null_offset_adjustment={} we get "
            "start={} and end={}",
            v[k], v[k + 1], adjustment, s, e)));
      // Adding lengths to a running total closes the gaps between requests whose items are not
      // adjacent in the column.
      out.offsets.push_back(out.offsets.back() + (e - s));
      valid(v[k + 1]);
    }
    const uint64_t end = v[count - 1] % adjustment;
    if (end < start)
      return std::unexpected(corrupt(fmt::format(
          "End is less than start in window [{}, {}] with null_offset_adjustment={} we get "
          "start={} and end={}",
          v[0], v[count - 1], adjustment, start, end)));
    position += count;
    base::log_trace(kTarget, "List offsets range of {} lists maps to item range {}..{}", n, start,
                    end);
    // Positions within the page become rows of the item column here. A request that spans no items
    // adds no range.
    if (end > start)
      out.item_ranges.push_back({start + request.items_offset, end + request.items_offset});
  }
  return out;
}

// What the deferred load hands to ListPageDecoder. `items_decoder` stays null when the lists span
// no items.
struct LoadedListItems {
  std::shared_ptr<const std::vector<uint64_t>> offsets;
  std::vector<uint8_t> validity;
  std::unique_ptr<LegacyFieldDecoder> items_decoder;
};

// Loads the offsets of one scan line, then schedules the item rows they span through a
// one-child struct, so that the list decoder finds every item page already placed.
Result<LoadedListItems> load_list_items(std::unique_ptr<LegacyFieldDecoder> offsets_decoder,
                                        std::vector<ListRequest> requests, uint64_t adjustment,
                                        std::shared_ptr<const FieldScheduler> items_scheduler,
                                        columnar::FieldRef items_field,
                                        std::shared_ptr<EncodingsIo> io,
                                        std::unique_ptr<PriorityRange> priority) {
  // The offsets are read completely before the first item is scheduled, because they determine
  // which item rows are needed.
  const uint64_t rows = offsets_decoder->num_rows();
  std::vector<uint64_t> values;
  // The wait takes the index of the last row, so zero rows must not reach it: 0 - 1 would wrap.
  if (rows > 0) {
    QUARN_TRY(offsets_decoder->wait_for_rows(rows - 1));
    QUARN_ASSIGN_OR_RETURN(auto drained, offsets_decoder->drain(rows));
    QUARN_ASSIGN_OR_RETURN(auto data, std::move(*drained.task).decode());
    // The copy below views the buffer as uint64 and takes `rows` values from it, so type and
    // length have to be right first.
    if (data.type.id() != columnar::TypeId::UInt64 || data.length != int64_t(rows))
      return std::unexpected(QuarnError::internal("list offsets did not decode to UInt64 values"));
    auto span = data.values<uint64_t>(0);
    values.assign(span.begin(), span.begin() + int64_t(rows));
  }
  QUARN_ASSIGN_OR_RETURN(auto normalized, normalize_offsets(values, requests, adjustment));
  LoadedListItems out;
  // Shared by the page decoder and the item priority range, hence const.
  out.offsets = std::make_shared<const std::vector<uint64_t>>(std::move(normalized.offsets));
  out.validity = std::move(normalized.validity);
  if (normalized.item_ranges.empty()) return out;

  // The offsets are stored bytes: the items they span must be items the column holds
  // before anything is sized or scheduled from them.
  uint64_t items = 0;
  for (const auto& r : normalized.item_ranges) {
    if (r.end > items_scheduler->num_rows())
      return std::unexpected(
          corrupt(fmt::format("list offsets span items {}..{} of an item column of {} rows",
                              r.start, r.end, items_scheduler->num_rows())));
    items += r.size();
  }
  // The field name plays no part later, since ListDecodeTask takes the struct's single child by
  // index.
  columnar::Fields fields = {std::make_shared<columnar::Field>("item", items_field->type(), true)};
  SimpleStructScheduler item_struct({items_scheduler}, fields, items_scheduler->num_rows());
  auto decoder = make_simple_struct_decoder(fields, items);
  base::log_trace(kTarget,
                  "Indirectly scheduling items ranges {} from list items column with {} rows (and "
                  "priority {})",
                  debug_ranges(normalized.item_ranges), items_scheduler->num_rows(),
                  priority->debug());
  // Takes over `priority`, so the trace above has to come first.
  ListPriorityRange item_priority(std::move(priority), out.offsets);
  QUARN_ASSIGN_OR_RETURN(auto job, item_struct.schedule_ranges(normalized.item_ranges, ""));
  SchedulingContext context(std::move(io));
  for (uint64_t remaining = job->num_rows(); remaining > 0;) {
    QUARN_ASSIGN_OR_RETURN(auto line, job->next_scan_line(context, item_priority));
    // A line of zero rows would keep the loop running forever, and one with too many would wrap
    // `remaining`.
    if (line.rows_scheduled == 0 || line.rows_scheduled > remaining)
      return std::unexpected(
          QuarnError::internal(fmt::format("an item scan line scheduled {} rows with {} remaining",
                                           line.rows_scheduled, remaining)));
    remaining -= line.rows_scheduled;
    // Moved on after the line is scheduled, so that the next line gets the priority of the list
    // its first item belongs to.
    item_priority.advance(line.rows_scheduled);
    for (auto& ready : line.items) {
      if (ready.path.empty()) continue;  // the item struct's own decoder: ours is above
      QUARN_TRY(decoder->receive_child(std::move(ready)));
    }
  }
  out.items_decoder = std::move(decoder);
  return out;
}

// Builds one array from a window of lists. The offsets are still relative to the page decoder's
// items; the validity already starts at bit 0.
class ListDecodeTask final : public DecodeArrayTask {
 public:
  ListDecodeTask(std::vector<uint64_t> offsets, std::vector<uint8_t> validity,
                 columnar::DataType list_type, std::unique_ptr<DecodeArrayTask> items)
      : offsets_(std::move(offsets)),
        validity_(std::move(validity)),
        list_type_(std::move(list_type)),
        items_(std::move(items)) {}

  // Rebases the window to 0. Offsets 3, 3, 5 describe two lists over two items and become 0, 0, 2;
  // the item task must then deliver exactly 5 - 3 = 2 items.
  Result<columnar::ArrayData> decode() && override {
    const DataType& item_type = list_type_.value_field()->type();
    columnar::ArrayData items;
    if (items_) {
      QUARN_ASSIGN_OR_RETURN(auto item_struct, std::move(*items_).decode());
      if (item_struct.children.size() != 1)
        return std::unexpected(QuarnError::internal("list items did not decode to one column"));
      // The struct's own offset and length have to be applied to its child, which is then used
      // without the struct.
      items = item_struct.children[0].slice(item_struct.offset, item_struct.length);
    } else {
      // No item task means that the window spans no items, but the list array still needs a child
      // of the right type.
      items = columnar::new_empty_array(item_type)->data();
    }
    const uint64_t lists = offsets_.size() - 1;
    const uint64_t first = offsets_.front();
    // The array is built unchecked below, so this comparison is what keeps the last offset within
    // the items.
    if (uint64_t(items.length) != offsets_.back() - first)
      return std::unexpected(
          QuarnError::internal(fmt::format("{} list items decoded where the offsets span {}",
                                           items.length, offsets_.back() - first)));
    columnar::ArrayData parts;
    parts.type = list_type_;
    parts.length = int64_t(lists);
    if (list_type_.id() == columnar::TypeId::List) {
      std::vector<int32_t> out(offsets_.size());
      // The narrowing fits because ListPageDecoder::drain has run check_i32_list_drain on the same
      // window.
      for (size_t i = 0; i < out.size(); ++i) out[i] = int32_t(offsets_[i] - first);
      parts.buffers.push_back(columnar::Buffer::from_vector(std::move(out)));
    } else {
      std::vector<int64_t> out(offsets_.size());
      for (size_t i = 0; i < out.size(); ++i) out[i] = int64_t(offsets_[i] - first);
      parts.buffers.push_back(columnar::Buffer::from_vector(std::move(out)));
    }
    // A validity buffer is attached just when a list is null; the scan stops at the first one.
    bool all_valid = true;
    for (uint64_t i = 0; i < lists && all_valid; ++i)
      all_valid = (validity_[i / 8] >> (i % 8)) & 1u;
    if (!all_valid) parts.nulls = columnar::Buffer::from_vector(std::move(validity_));
    parts.children.push_back(std::move(items));
    return columnar::ArrayData::make_unchecked(std::move(parts));
  }

 private:
  std::vector<uint64_t> offsets_;
  std::vector<uint8_t> validity_;
  columnar::DataType list_type_;
  std::unique_ptr<DecodeArrayTask> items_;
};

// Decodes the lists of one scan line. Offsets and validity cover the whole line after the first
// wait, while items may arrive over several waits. Lists are drained in order, because the item
// decoder is drained from its front.
class ListPageDecoder final : public LegacyFieldDecoder {
 public:
  ListPageDecoder(Deferred<LoadedListItems> unloaded, uint64_t num_rows, DataType list_type)
      : unloaded_(std::move(unloaded)), num_rows_(num_rows), list_type_(std::move(list_type)) {}

  std::string debug() const override {
    return fmt::format(
        "ListPageDecoder {{ unloaded: {}, offsets: {}, validity: {} bytes, item_decoder: {}, "
        "num_rows: {}, rows_drained: {}, rows_loaded: {}, items_field: {}, offset_type: {}, "
        "data_type: {} }}",
        unloaded_ ? "Some(..)" : "None", offsets_ ? offsets_->size() : 0, validity_.size(),
        item_decoder_ ? item_decoder_->debug() : std::string("None"), num_rows_, rows_drained_,
        rows_loaded_, list_type_.value_field()->name(),
        list_type_.id() == columnar::TypeId::List ? "Int32" : "Int64", list_type_.to_string());
  }

  // Makes list `need` available, which means loading items up to the end of that list. `need` is
  // an index and `rows_loaded_` a count, so the work is done as soon as the count is greater.
  Result<void> wait_for_rows(uint64_t need) override {
    if (unloaded_) {
      base::log_trace(kTarget, "List scheduler needs to wait for indirect I/O to complete");
      auto task = std::move(*unloaded_);
      // Cleared before the task runs, so it runs once at most. If it fails, offsets_ stays null
      // and later waits end in the error below.
      unloaded_.reset();
      QUARN_ASSIGN_OR_RETURN(auto loaded, task());
      offsets_ = std::move(loaded.offsets);
      validity_ = std::move(loaded.validity);
      item_decoder_ = std::move(loaded.items_decoder);
    }
    if (!offsets_)
      return std::unexpected(QuarnError::internal("the items of a list page failed to load"));
    if (rows_loaded_ > need || num_rows_ == 0) return {};
    need = std::min(need, num_rows_ - 1);
    // The end of list `need` counts the items up to there, so the last one required has index end
    // - 1. With offsets 0, 2, 2, 5, need 0 waits for item 1 and need 2 for item 4.
    const uint64_t end = (*offsets_)[need + 1];
    const uint64_t items_needed = end == 0 ? 0 : end - 1;
    base::log_trace(kTarget,
                    "List decoder is waiting for more than {} rows to be loaded and {}/{} are "
                    "already loaded.  To satisfy this we need more than {} loaded items",
                    need, rows_loaded_, num_rows_, items_needed);
    uint64_t loaded_items = 0;
    if (item_decoder_) {
      QUARN_TRY(item_decoder_->wait_for_rows(items_needed));
      // Asked back, since the item decoder may have loaded more than was needed.
      loaded_items = item_decoder_->rows_loaded();
    }
    // The lists whose items are all loaded.
    const auto& offsets = *offsets_;
    // Finds the first offset beyond the loaded items; its index less one is the number of lists
    // that end within them. With offsets 0, 2, 2, 5 and 2 items loaded, that is index 3, hence 2
    // lists, the empty one included. The first offset is 0, so the index is at least 1 and the
    // subtraction cannot wrap.
    auto past = std::upper_bound(offsets.begin(), offsets.end(), loaded_items);
    rows_loaded_ = std::min<uint64_t>(num_rows_, uint64_t(past - offsets.begin()) - 1);
    base::log_trace(kTarget, "List decoder now has {} loaded rows", rows_loaded_);
    return {};
  }

  uint64_t rows_loaded() const override { return rows_loaded_; }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return rows_drained_; }

  // Cuts the next `count` lists out of the line and drains exactly the items they span. A drain
  // before the first successful wait is refused, since there are no offsets yet.
  Result<DrainedTask> drain(uint64_t count) override {
    if (!offsets_ || count > num_rows_ - rows_drained_)
      return std::unexpected(QuarnError::internal(
          fmt::format("drain of {} lists from a list decoder with {} undrained", count,
                      num_rows_ - rows_drained_)));
    const uint64_t d = rows_drained_;
    // Checked before items are drained, so a refusal leaves both this decoder and the item decoder
    // where they were.
    if (list_type_.id() == columnar::TypeId::List)
      QUARN_TRY(check_i32_list_drain(*offsets_, d, count));
    // One offset more than lists, so that the last list has an end. ListDecodeTask does the
    // rebasing.
    std::vector<uint64_t> offsets(offsets_->begin() + int64_t(d),
                                  offsets_->begin() + int64_t(d + count + 1));
    // Repacked to start at bit 0, because a drain may begin inside a byte: with d = 3 and count =
    // 2, bits 3 and 4 become bits 0 and 1.
    std::vector<uint8_t> validity((count + 7) / 8, 0);
    for (uint64_t i = 0; i < count; ++i)
      if ((validity_[(d + i) / 8] >> ((d + i) % 8)) & 1u) validity[i / 8] |= uint8_t(1u << (i % 8));
    std::unique_ptr<DecodeArrayTask> items;
    // Lists that are all empty or null span no items and leave `items` null, which ListDecodeTask
    // turns into an empty child.
    if (offsets.front() != offsets.back() && item_decoder_) {
      QUARN_ASSIGN_OR_RETURN(auto drained, item_decoder_->drain(offsets.back() - offsets.front()));
      items = std::move(drained.task);
    }
    rows_drained_ += count;
    return DrainedTask{std::make_unique<ListDecodeTask>(std::move(offsets), std::move(validity),
                                                        list_type_, std::move(items)),
                       count};
  }

  columnar::DataType data_type() const override { return list_type_; }

 private:
  // Set until the first wait takes it.
  std::optional<Deferred<LoadedListItems>> unloaded_;
  std::shared_ptr<const std::vector<uint64_t>> offsets_;
  std::vector<uint8_t> validity_;
  std::unique_ptr<LegacyFieldDecoder> item_decoder_;
  uint64_t num_rows_;
  uint64_t rows_drained_ = 0;
  uint64_t rows_loaded_ = 0;
  DataType list_type_;
};

// Turns scan lines of offsets into scan lines of lists. It refers to the scheduler that made it
// without owning it, so the scheduler must outlive the job.
class ListFieldSchedulingJob final : public SchedulingJob {
 public:
  ListFieldSchedulingJob(const ListFieldScheduler& scheduler,
                         std::unique_ptr<SchedulingJob> offsets, uint64_t num_rows,
                         ListRequests requests)
      : scheduler_(scheduler),
        offsets_(std::move(offsets)),
        num_rows_(num_rows),
        list_requests_(requests.list_requests.begin(), requests.list_requests.end()) {}

  std::string debug() const override {
    return fmt::format(
        "ListFieldSchedulingJob {{ scheduler: {}, offsets: {}, num_rows: {}, "
        "list_requests_iter: {} pending }}",
        scheduler_.debug(), offsets_->debug(), num_rows_, list_requests_.size());
  }
  uint64_t num_rows() const override { return num_rows_; }

  Result<ScanLine> next_scan_line(SchedulingContext& context,
                                  const PriorityRange& priority) override {
    QUARN_ASSIGN_OR_RETURN(auto line, offsets_->next_scan_line(context, priority));
    // The offsets job counts offset rows; matching them with the pending requests recovers which
    // lists they stand for.
    QUARN_ASSIGN_OR_RETURN(auto matched, match(line.rows_scheduled));
    base::log_trace(kTarget, "Scheduled {} offsets which maps to list requests: {}",
                    line.rows_scheduled, debug_requests(matched));
    if (line.items.size() != 1 || matched.empty())
      return std::unexpected(QuarnError::internal(
          fmt::format("an offsets scan line of {} items matched {} list requests",
                      line.items.size(), matched.size())));
    const uint64_t adjustment = matched.front().null_offset_adjustment;
    uint64_t lists = 0;
    for (const auto& r : matched) lists += r.num_lists;
    auto io = context.io_handle();
    // The closure holds its own copies of the item scheduler, field, I/O handle and priority, so
    // it depends neither on this job nor on the caller's priority reference.
    auto loaded = internal::spawn_deferred(
        [offsets = std::move(line.items[0].decoder), matched = std::move(matched), adjustment,
         items = scheduler_.items_scheduler(), field = scheduler_.items_field(), io,
         priority = priority.clone_boxed()]() mutable -> Result<LoadedListItems> {
          return load_list_items(std::move(offsets), std::move(matched), adjustment,
                                 std::move(items), std::move(field), std::move(io),
                                 std::move(priority));
        });
    ScanLine out;
    out.items.push_back(context.place_decoder(
        std::make_unique<ListPageDecoder>(std::move(loaded), lists, scheduler_.list_type())));
    // Counted in lists and not in offset rows, since an extra offset is a scheduled row without a
    // list.
    out.rows_scheduled = lists;
    return out;
  }

 private:
  // The requests whose offsets the last step scheduled (`scheduled` offsets rows).
  Result<std::vector<ListRequest>> match(uint64_t scheduled) {
    // Requests are consumed from the front, in the order in which split_list_requests made them,
    // which is also the order of the offset rows. A request for 2 lists with an extra offset takes
    // 3 rows, so 7 scheduled rows cover it and a following request for 4 lists without one.
    std::vector<ListRequest> matched;
    while (scheduled > 0) {
      if (list_requests_.empty())
        return std::unexpected(
            QuarnError::internal("the offsets job scheduled more rows than the lists need"));
      ListRequest& front = list_requests_.front();
      if (front.includes_extra_offset) --scheduled;
      if (scheduled >= front.num_lists) {
        scheduled -= front.num_lists;
        matched.push_back(front);
        list_requests_.pop_front();
      } else {
        ListRequest part = front;
        part.num_lists = scheduled;
        front.num_lists -= scheduled;
        front.includes_extra_offset = false;
        matched.push_back(part);
        scheduled = 0;
      }
    }
    return matched;
  }

  const ListFieldScheduler& scheduler_;
  std::unique_ptr<SchedulingJob> offsets_;
  uint64_t num_rows_;
  std::deque<ListRequest> list_requests_;
};

}  // namespace

// Refuses a batch of lists whose items would not fit 32-bit offsets. Distances are measured from
// the first list of the batch, so large positions are fine as long as the batch itself is small
// enough. `offsets` must reach index start + count.
Result<void> check_i32_list_drain(const std::vector<uint64_t>& offsets, uint64_t start,
                                  uint64_t count) {
  constexpr uint64_t kMaxItems = uint64_t(std::numeric_limits<int32_t>::max());
  const uint64_t base = offsets[start];
  // Counts down to the largest number of lists that fits. An ordinary batch passes at the first
  // comparison, because the offsets do not fall.
  uint64_t fits = count;
  while (fits > 0 && offsets[start + fits] - base > kMaxItems) --fits;
  if (fits < count)
    return std::unexpected(
        QuarnError::not_supported(quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
            "loading a batch of {} lists would require creating an array with over i32::MAX "
            "items and we don't yet support returning smaller than requested batches",
            count)))));
  return {};
}

// Maps ranges of lists to the offset rows to read and to one request per page touched. For pages
// of 10 lists with 30 items and then 5 lists, the range 8..12 reads offset rows 7..12. It gives a
// request for 2 lists with an extra offset at item 0, and one for 2 lists at item 30.
Result<ListRequests> split_list_requests(const std::vector<U64Range>& ranges,
                                         const std::vector<OffsetPageInfo>& pages) {
  ListRequests out;
  // The page cursor moves forward across ranges and does not go back, so ranges have to be in
  // ascending order.
  size_t page = 0;
  uint64_t first_list = 0;  // of the current page
  uint64_t first_item = 0;
  auto past_end = [&](const U64Range& r) {
    return quarn_core::invalid_input_error_owned(
        fmt::format("lists {}..{} lie past the lists of the column", r.start, r.end));
  };
  for (const auto& range : ranges) {
    if (range.end <= range.start) continue;
    uint64_t start = range.start;
    // Pages before the range are passed over, but their lists and items still count towards where
    // the next page begins.
    while (page < pages.size() && first_list + pages[page].offsets_in_page <= start) {
      base::log_trace(kTarget, "Skipping null offset adjustment chunk {}", first_list);
      first_list += pages[page].offsets_in_page;
      first_item += pages[page].num_items_referenced_by_page;
      ++page;
    }
    if (page >= pages.size()) return std::unexpected(past_end(range));
    // Inside a page, a list starts at the end of the one before it, so that offset is read too.
    // The first list of a page starts at 0 and needs none.
    const bool extra = start != first_list;
    out.offsets_requests.push_back({extra ? start - 1 : start, range.end});
    bool first_request = true;
    while (start < range.end) {
      // Reached when a range starts inside the column but ends beyond its last page.
      if (page >= pages.size()) return std::unexpected(past_end(range));
      const uint64_t page_end = first_list + pages[page].offsets_in_page;
      const uint64_t end = std::min(range.end, page_end);
      // The extra offset belongs to the first request of a range; requests for later pages begin
      // at the start of a page.
      out.list_requests.push_back(
          {end - start, first_request && extra, pages[page].null_offset_adjustment, first_item});
      first_request = false;
      start = end;
      // Moves on just when the range continues past this page. Otherwise the page stays current,
      // as the next range may start in it.
      if (page_end < range.end) {
        first_list = page_end;
        first_item += pages[page].num_items_referenced_by_page;
        ++page;
      }
    }
  }
  return out;
}

// Splits the stored list pages into offset pages for a primitive scheduler and the per-page facts
// that split_list_requests needs. Malformed pages are refused here, before anything is scheduled.
Result<std::shared_ptr<ListFieldScheduler>> ListFieldScheduler::create(
    const ColumnInfo& offsets_column, std::shared_ptr<const FieldScheduler> items_scheduler,
    columnar::DataType list_type, const std::vector<BufferSpan>& file_buffers) {
  std::shared_ptr<ListFieldScheduler> out(new ListFieldScheduler());
  std::vector<PageInfo> pages;
  for (const auto& page : *offsets_column.page_infos) {
    // Skipped for both vectors, which keeps the page facts in step with the pages given to the
    // offsets scheduler.
    if (page.num_rows == 0) continue;
    const auto* legacy = std::get_if<pb::ArrayEncoding>(&page.encoding.value());
    if (legacy == nullptr || legacy->array_encoding_case() != pb::ArrayEncoding::kList)
      return std::unexpected(quarn_core::invalid_input_error("Expected a list column"));
    const auto& list = legacy->list();
    if (!list.has_offsets())
      return std::unexpected(quarn_core::invalid_input_error(
          "malformed page description: the offsets description is absent"));
    // The adjustment is used as a divisor in normalize_offsets, and a remainder by zero is
    // undefined.
    if (list.null_offset_adjustment() == 0)
      return std::unexpected(quarn_core::invalid_input_error(
          "malformed page description: a list page with null_offset_adjustment 0"));
    // Same rows and buffers as the list page, but described by the nested offsets encoding, so it
    // can be read as a plain integer page.
    PageInfo offsets;
    offsets.num_rows = page.num_rows;
    offsets.encoding = list.offsets();
    offsets.buffer_offsets_and_sizes = page.buffer_offsets_and_sizes;
    pages.push_back(std::move(offsets));
    out->offset_page_info_.push_back(
        {page.num_rows, list.null_offset_adjustment(), list.num_items()});
  }
  // Read as uint64 for both list types; the narrowing for List happens at decode.
  QUARN_ASSIGN_OR_RETURN(
      auto offsets_scheduler,
      PrimitiveFieldScheduler::create(offsets_column.index, DataType::uint64(), pages, file_buffers,
                                      *offsets_column.buffer_offsets_and_sizes, false));
  out->offsets_scheduler_ = std::move(offsets_scheduler);
  out->items_scheduler_ = std::move(items_scheduler);
  out->large_ = list_type.id() == columnar::TypeId::LargeList;
  out->items_field_ = list_type.value_field();
  // Moved last, since the lines above still read from it.
  out->list_type_ = std::move(list_type);
  return out;
}

std::string ListFieldScheduler::debug() const {
  return fmt::format(
      "ListFieldScheduler {{ offsets_scheduler: {}, items_scheduler: {}, items_field: {}, "
      "offset_type: {}, list_type: {}, offset_page_info: {} pages }}",
      offsets_scheduler_->debug(), items_scheduler_->debug(), items_field_->name(),
      large_ ? "Int64" : "Int32", list_type_.to_string(), offset_page_info_.size());
}

// The filter goes to the offsets alone, as items are later scheduled by position with an empty
// one.
Result<std::unique_ptr<SchedulingJob>> ListFieldScheduler::schedule_ranges(
    const std::vector<U64Range>& ranges, const std::string& filter) const {
  QUARN_ASSIGN_OR_RETURN(auto requests, split_list_requests(ranges, offset_page_info_));
  QUARN_ASSIGN_OR_RETURN(auto offsets,
                         offsets_scheduler_->schedule_ranges(requests.offsets_requests, filter));
  uint64_t rows = 0;
  // Empty ranges count as zero, in line with split_list_requests, which skips them.
  for (const auto& r : ranges) rows += r.end > r.start ? r.size() : 0;
  return std::make_unique<ListFieldSchedulingJob>(*this, std::move(offsets), rows,
                                                  std::move(requests));
}

}  // namespace quarn_encoding
