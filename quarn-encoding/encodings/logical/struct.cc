/*
 * Schedules and decodes a struct column by keeping its children in step. The scheduler opens one
 * job per child over the same ranges; the struct's job advances whichever child is behind and
 * reports rows once every child has them. The first scan line also places the struct decoder,
 * which receives the children's page decoders by path, queues them, waits on them and drains them.
 * Draining yields a task that later decodes the pages, checks them and joins them into one array
 * per child. A struct without children takes a separate route, since no child can supply its row
 * count.
 */
#include "quarn-encoding/encodings/logical/struct.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>

#include "platform/columnar/array.h"
#include "platform/columnar/bitmap.h"
#include "platform/columnar/compute/selection.h"

namespace quarn_encoding {
namespace {

using quarn_core::QuarnError;

// The progress of one child. rows_scheduled and rows_remaining move by the same amount in opposite
// directions, so their sum stays the number of rows the child was asked for.
struct ChildJob {
  uint32_t col_idx = 0;
  std::string col_name;
  std::unique_ptr<SchedulingJob> job;
  uint64_t rows_scheduled = 0;
  uint64_t rows_remaining = 0;
};

class EmptyStructDrainTask final : public DecodeArrayTask {
 public:
  explicit EmptyStructDrainTask(uint64_t rows) : rows_(rows) {}
  Result<columnar::ArrayData> decode() && override {
    // With no child arrays to take a length from, the row count has to be passed explicitly.
    auto array = columnar::StructArray::make({}, {}, std::nullopt, int64_t(rows_));
    if (!array) return std::unexpected(quarn_core::arrow_error_to_quarn_error(array.error()));
    return (*array)->data();
  }
  Result<std::vector<columnar::ArrayRef>> decode_fields() && override {
    return std::vector<columnar::ArrayRef>{};
  }
  bool is_light() const override { return true; }

 private:
  uint64_t rows_;
};

// Stands in for a struct with no fields. Nothing is read, so its rows count as loaded from the
// start and waiting returns at once; draining just counts.
class EmptyStructDecoder final : public LegacyFieldDecoder {
 public:
  explicit EmptyStructDecoder(uint64_t rows) : num_rows_(rows) {}
  std::string debug() const override {
    return fmt::format("EmptyStructDecoder {{ num_rows: {}, rows_drained: {} }}", num_rows_,
                       rows_drained_);
  }
  Result<void> wait_for_rows(uint64_t) override { return {}; }
  uint64_t rows_loaded() const override { return num_rows_; }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return rows_drained_; }
  Result<DrainedTask> drain(uint64_t n) override {
    rows_drained_ += n;
    return DrainedTask{std::make_unique<EmptyStructDrainTask>(n), n};
  }
  columnar::DataType data_type() const override { return columnar::DataType::struct_({}); }

 private:
  uint64_t num_rows_;
  uint64_t rows_drained_ = 0;
};

// Answers the whole request in a single scan line: it places one decoder for the total and issues
// no reads.
class EmptyStructSchedulerJob final : public SchedulingJob {
 public:
  explicit EmptyStructSchedulerJob(uint64_t rows) : num_rows_(rows) {}
  std::string debug() const override {
    return fmt::format("EmptyStructSchedulerJob {{ num_rows: {} }}", num_rows_);
  }
  Result<ScanLine> next_scan_line(SchedulingContext& context, const PriorityRange&) override {
    ScanLine line;
    line.items.push_back(context.place_decoder(std::make_unique<EmptyStructDecoder>(num_rows_)));
    line.rows_scheduled = num_rows_;
    return line;
  }
  uint64_t num_rows() const override { return num_rows_; }

 private:
  uint64_t num_rows_;
};

// Merges the children's jobs into scan lines of the struct. Children may have pages of different
// sizes, so one struct line can hold several pages of one child and none of another.
class SimpleStructSchedulerJob final : public SchedulingJob {
 public:
  SimpleStructSchedulerJob(columnar::Fields fields, std::vector<ChildJob> children,
                           uint64_t num_rows)
      : fields_(std::move(fields)), children_(std::move(children)), num_rows_(num_rows) {}

  std::string debug() const override {
    return fmt::format("SimpleStructSchedulerJob {{ rows_scheduled: {}, num_rows: {} }}",
                       rows_scheduled_, num_rows_);
  }
  uint64_t num_rows() const override { return num_rows_; }

  Result<ScanLine> next_scan_line(SchedulingContext& context,
                                  const PriorityRange& priority) override {
    ScanLine line;
    // Room for a page of each child and our decoder.
    line.items.reserve(children_.size() + 1);
    // The struct decoder goes out once and ahead of the children's items, because a child's
    // decoder can be delivered only to a parent that already exists.
    if (!initialized_) {
      line.items.push_back(context.place_decoder(make_simple_struct_decoder(fields_, num_rows_)));
      initialized_ = true;
    }
    const uint64_t start = rows_scheduled_;
    // Repeats until the slowest child has moved. For 10 rows with child A in pages of 4, 4 and 2
    // and child B in one page of 10, the first line schedules A to 4 and B to 10 and reports 4
    // rows; the next two lines advance A alone and report 4 and 2.
    while (rows_scheduled_ == start) {
      // The child that lags goes next; ties go to the lower position.
      auto lagging = std::min_element(
          children_.begin(), children_.end(),
          [](const ChildJob& a, const ChildJob& b) { return a.rows_scheduled < b.rows_scheduled; });
      // If the child furthest behind has nothing left, the job was asked for a line past its end;
      // its child's job must not be called again.
      if (lagging->rows_remaining == 0)
        return std::unexpected(QuarnError::internal("a struct child has no rows left to schedule"));
      context.enter_child(lagging->col_name, lagging->col_idx);
      auto child_line = lagging->job->next_scan_line(context, priority);
      // Left before the result is looked at, so the context's path is restored on failure too.
      context.leave_child();
      if (!child_line) return std::unexpected(std::move(child_line.error()));
      // Guards the subtraction below: the counters are unsigned, and an excess would wrap
      // rows_remaining to a huge number.
      if (child_line->rows_scheduled > lagging->rows_remaining)
        return std::unexpected(
            QuarnError::internal("a struct child scheduled more rows than it was asked for"));
      lagging->rows_scheduled += child_line->rows_scheduled;
      lagging->rows_remaining -= child_line->rows_scheduled;
      for (auto& item : child_line->items) line.items.push_back(std::move(item));
      // The struct has a row only when every child has it, so its progress is the minimum over the
      // children.
      uint64_t least = UINT64_MAX;
      for (const auto& c : children_) least = std::min(least, c.rows_scheduled);
      rows_scheduled_ = least;
    }
    line.rows_scheduled = rows_scheduled_ - start;
    return line;
  }

 private:
  columnar::Fields fields_;
  std::vector<ChildJob> children_;
  uint64_t rows_scheduled_ = 0;
  uint64_t num_rows_;
  bool initialized_ = false;
};

// The page decoders of one child in the order they were scheduled, drained from the front.
// A vector with a moving head rather than a deque: most children hold a page or two at a
// time, and a deque's first block costs more than the decoders it would hold. The drained
// entries before the head are let go once they outnumber the rest.
class DecoderQueue {
 public:
  using Entry = std::unique_ptr<LegacyFieldDecoder>;

  bool empty() const { return head_ == entries_.size(); }
  // Must not be called on an empty queue; the same goes for back().
  Entry& front() { return entries_[head_]; }
  Entry& back() { return entries_.back(); }
  void push_back(Entry entry) { entries_.push_back(std::move(entry)); }
  // Frees the front decoder at once, while its empty slot may stay for a while. With 4 entries,
  // the first two pops just move the head; the third makes it 3, more than half of 4, and the
  // three dead slots are erased. References from front() do not survive this call.
  void pop_front() {
    entries_[head_++].reset();
    if (head_ == entries_.size()) {
      entries_.clear();
      head_ = 0;
    } else if (head_ > entries_.size() / 2) {
      entries_.erase(entries_.begin(), entries_.begin() + ptrdiff_t(head_));
      head_ = 0;
    }
  }
  // Iteration starts at the head, so the emptied slots before it are never visited.
  std::vector<Entry>::iterator begin() { return entries_.begin() + ptrdiff_t(head_); }
  std::vector<Entry>::iterator end() { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  size_t head_ = 0;
};

// The queue and counters of one child. Rows are counted from the child's first requested row:
// rows_popped covers pages that were drained and dropped, and rows_loaded includes them as well.
struct ChildState {
  DecoderQueue scheduled;
  uint64_t rows_loaded = 0;
  uint64_t rows_drained = 0;
  uint64_t rows_popped = 0;
  uint64_t num_rows = 0;
  uint32_t field_index = 0;

  // Waits until more than `need` rows of this child are loaded, asking each page only for
  // the rows needed from it.
  Result<void> wait(uint64_t need) {
    // Dropped pages were fully loaded, so counting starts with their rows.
    uint64_t loaded = rows_popped;
    for (auto& page : scheduled) {
      if (page->rows_not_loaded() > 0) {
        // Waiting for n means having more than n rows, so the largest useful value is the page's
        // row count less 1. With need 5 and two unloaded pages of 4, the first is asked for min(5,
        // 3) = 3 and loads all 4; the second is asked for 5 - 4 = 1. The inner min keeps the
        // unsigned difference from wrapping.
        const uint64_t want = std::min(need - std::min(need, loaded), page->num_rows() - 1);
        QUARN_TRY(page->wait_for_rows(want));
        loaded += page->rows_loaded();
      } else {
        loaded += page->num_rows();
      }
      // Stops as soon as enough is loaded, so later pages are not waited for.
      if (loaded > need) break;
    }
    rows_loaded = loaded;
    return {};
  }
};

// The bytes of `count` slots from `first` of `data` when its values are fixed-width bytes
// back to back: a primitive array, or fixed-size lists of one. Only the top level (`top`)
// may have nulls, whose validity is joined apart.
std::optional<std::span<const uint8_t>> plain_values(const columnar::ArrayData& data, int64_t first,
                                                     int64_t count, bool top) {
  // Returns nothing for any layout it cannot describe as one run of bytes; the caller then falls
  // back to a copying join.
  const columnar::DataType& type = data.type;
  if ((data.nulls && !top) || data.dictionary || type.id() == columnar::TypeId::Null)
    return std::nullopt;
  if (type.id() == columnar::TypeId::FixedSizeList) {
    if (data.children.size() != 1 || !data.buffers.empty()) return std::nullopt;
    const int64_t d = type.list_size();
    // One list slot is d child slots, so both the start and the count are scaled. Lists of 3 at
    // offset 2 with 4 slots become child slots 6 to 18, before the child's own offset is added.
    // Passing false refuses nulls inside the lists, which the join could not carry over.
    return plain_values(data.children[0], (data.offset + first) * d, count * d, false);
  }
  // Widths that are not whole bytes, such as booleans, are refused because a slot could begin in
  // the middle of a byte.
  const std::optional<int32_t> bits = type.bit_width();
  if (!data.children.empty() || data.buffers.size() != 1 || !bits || *bits <= 0 || *bits % 8 != 0)
    return std::nullopt;
  const int64_t width = *bits / 8;
  const columnar::Buffer& values = data.buffers[0];
  const int64_t start = (data.offset + first) * width;
  const int64_t size = count * width;
  // The size is compared with what is left after start, not added to it, so the check itself
  // cannot overflow.
  if (start < 0 || size < 0 || start > values.size() || size > values.size() - start)
    return std::nullopt;
  return std::span<const uint8_t>(values.data() + start, size_t(size));
}

// The reverse of plain_values: wraps a run of bytes in the given type, adding a list level for
// each fixed-size list and multiplying the length on the way down. The values are not copied;
// owner keeps them alive. Nothing is checked here, so size must match length and type.
columnar::ArrayData plain_array(const columnar::DataType& type, int64_t length,
                                const uint8_t* bytes, int64_t size,
                                const std::shared_ptr<const void>& owner) {
  columnar::ArrayData out;
  out.type = type;
  out.length = length;
  out.null_count = 0;
  if (type.id() == columnar::TypeId::FixedSizeList) {
    out.children.push_back(
        plain_array(type.value_field()->type(), length * type.list_size(), bytes, size, owner));
  } else {
    out.buffers.push_back(columnar::Buffer::wrap(bytes, size, owner));
  }
  return columnar::ArrayData::make_unchecked(std::move(out));
}

// The parts of a batch's column as one array without copying their values, when those lie
// back to back in memory: the pages of a plain column that were read straight into the
// batch's buffer. The joined array views exactly the parts' value bytes and keeps every
// part alive; their validity (small: a bit a row) is copied into one bitmap.
std::optional<columnar::ArrayRef> join_in_place(const std::vector<columnar::ArrayRef>& parts) {
  // The type is taken from the first part further down, so the caller must pass parts of one type;
  // decode_fields has compared each with the schema by then.
  if (parts.size() < 2) return std::nullopt;
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  int64_t length = 0;
  bool nulls = false;
  for (const auto& part : parts) {
    nulls = nulls || part->data().nulls.has_value();
    // An empty part holds no bytes, so its address says nothing about adjacency and it is passed
    // over.
    if (part->length() == 0) continue;
    auto bytes = plain_values(part->data(), 0, part->length(), true);
    // Each part has to begin exactly where the one before it ended. Four Int32 values at address
    // 1000 end at 1016, so the next part must start there; any gap or other order gives up the
    // join.
    if (!bytes || (begin != nullptr && bytes->data() != end)) return std::nullopt;
    if (begin == nullptr) begin = bytes->data();
    end = bytes->data() + bytes->size();
    length += part->length();
  }
  // Every part was empty, so there are no bytes to view.
  if (begin == nullptr) return std::nullopt;
  // Holds a reference to each part, since the view points into memory that the parts own.
  auto owner = std::make_shared<const std::vector<columnar::ArrayRef>>(parts);
  columnar::ArrayData joined =
      plain_array(parts.front()->data().type, length, begin, int64_t(end - begin), owner);
  if (nulls) {
    columnar::BitmapBuilder validity(length);
    // Parts without a bitmap still add set bits, and parts with one are read from their own
    // offset, so that bit i stays in line with row i of the joined array.
    for (const auto& part : parts) {
      const columnar::ArrayData& data = part->data();
      if (data.nulls)
        validity.append_bits(data.nulls->data(), data.offset, data.length);
      else
        validity.append_n(data.length, true);
    }
    const int64_t set = validity.count_set();
    joined.nulls = validity.finish();
    joined.null_count = length - set;
  }
  return columnar::make_array(std::move(joined));
}

// What one child contributes to a batch: its tasks in row order, one per page touched, and the
// rows they add up to.
struct ChildDrain {
  std::vector<std::unique_ptr<DecodeArrayTask>> tasks;
  uint64_t num_rows = 0;
};

// Decodes a drained batch apart from the decoder that made it. It owns the child tasks and shares
// the field list, so it needs nothing further from the decoder.
class StructDrainTask final : public DecodeArrayTask {
 public:
  StructDrainTask(std::vector<ChildDrain> children, std::shared_ptr<const columnar::Fields> fields,
                  uint64_t rows)
      : children_(std::move(children)), fields_(std::move(fields)), rows_(rows) {}

  Result<columnar::ArrayData> decode() && override {
    QUARN_ASSIGN_OR_RETURN(auto columns, std::move(*this).decode_fields());
    // The struct is built without validity of its own: nulls can appear in its children but not at
    // the struct level.
    auto array =
        columnar::StructArray::make(*fields_, std::move(columns), std::nullopt, int64_t(rows_));
    if (!array) return std::unexpected(quarn_core::arrow_error_to_quarn_error(array.error()));
    return (*array)->data();
  }

  Result<std::vector<columnar::ArrayRef>> decode_fields() && override {
    std::vector<columnar::ArrayRef> columns;
    columns.reserve(children_.size());
    for (size_t i = 0; i < children_.size(); ++i) {
      const columnar::DataType& expected = (*fields_)[i]->type();
      std::vector<columnar::ArrayRef> parts;
      for (auto& task : children_[i].tasks) {
        // Asked before decode(), which consumes the task.
        const bool checked = task->checks_values();
        QUARN_ASSIGN_OR_RETURN(auto data, std::move(*task).decode());
        // Leaf decoders build their arrays unchecked, so stored bytes that disagree with the
        // schema (a value width, an offset past its data, a blob under a string field) are
        // refused here, before the join or any reader of the batch touches them.
        if (!(data.type == expected)) {
          return std::unexpected(QuarnError::internal(
              fmt::format("Child type mismatch for Struct. Expected {} but child data had {}",
                          expected.to_string(), data.type.to_string())));
        }
        // Tasks that check their own values need just the layout check; for the others the
        // contents are validated in full as well.
        if (auto valid = checked ? data.validate_layout() : data.validate_full(); !valid) {
          return std::unexpected(quarn_core::arrow_error_to_quarn_error(valid.error()));
        }
        parts.push_back(columnar::make_array(std::move(data)));
      }
      // Draining 0 rows leaves a child without tasks, and then there is no part to join.
      if (parts.empty())
        return std::unexpected(QuarnError::internal("a struct child drained no rows"));
      // Pages that lie back to back are joined as a view; everything else, including a lone part,
      // goes through concat.
      if (auto in_place = join_in_place(parts)) {
        columns.push_back(std::move(*in_place));
        continue;
      }
      auto joined = columnar::compute::concat(parts);
      if (!joined) return std::unexpected(quarn_core::arrow_error_to_quarn_error(joined.error()));
      columns.push_back(std::move(*joined));
    }
    return columns;
  }

  // One heavy page in any child makes the whole batch heavy.
  bool is_light() const override {
    for (const auto& child : children_)
      for (const auto& task : child.tasks)
        if (!task->is_light()) return false;
    return true;
  }

 private:
  std::vector<ChildDrain> children_;
  std::shared_ptr<const columnar::Fields> fields_;
  uint64_t rows_;
};

// Collects the children's page decoders and turns them into batches. Children may be paged
// differently, but each drain takes the same number of rows from each of them, which keeps them
// aligned.
class SimpleStructDecoder final : public LegacyFieldDecoder {
 public:
  SimpleStructDecoder(columnar::Fields fields, uint64_t num_rows)
      : fields_(std::make_shared<const columnar::Fields>(std::move(fields))), num_rows_(num_rows) {
    children_ = std::vector<ChildState>(fields_->size());
    for (size_t i = 0; i < children_.size(); ++i) {
      children_[i].num_rows = num_rows;
      children_[i].field_index = static_cast<uint32_t>(i);
    }
  }

  std::string debug() const override {
    return fmt::format("SimpleStructDecoder {{ children: {}, data_type: {}, num_rows: {} }}",
                       children_.size(), data_type().to_string(), num_rows_);
  }

  Result<void> receive_child(DecoderReady child) override {
    if (child.path.empty())
      return std::unexpected(
          QuarnError::internal("a struct decoder received a decoder without a path"));
    // The path is consumed one step per level. For {1} the decoder is a page of child 1; for {1,
    // 0} it belongs to child 0 of the decoder that child 1 queued last.
    const uint32_t index = child.path.front();
    child.path.pop_front();
    if (index >= children_.size())
      return std::unexpected(QuarnError::internal(fmt::format(
          "Decoder scheduled for child at index {} but we don't have any child at that index yet",
          index)));
    auto& state = children_[index];
    if (child.path.empty()) {
      state.scheduled.push_back(std::move(child.decoder));
      return {};
    }
    // A nested decoder needs its parent in the queue already, which is why a struct's job places
    // its own decoder first.
    if (state.scheduled.empty())
      return std::unexpected(QuarnError::internal(fmt::format(
          "Decoder scheduled for child at index {} but we don't have any child at that index yet",
          index)));
    return state.scheduled.back()->receive_child(std::move(child));
  }

  Result<void> wait_for_rows(uint64_t need) override {
    for (auto& child : children_)
      if (child.rows_loaded <= need) QUARN_TRY(child.wait(need));
    return {};
  }

  // The slowest child decides, as a row can be drained only once every child has loaded it.
  uint64_t rows_loaded() const override {
    uint64_t least = num_rows_;
    for (const auto& c : children_) least = std::min(least, c.rows_loaded);
    return least;
  }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override {
    // The children are drained in step, so the first speaks for them all.
    return children_.empty() ? 0 : children_[0].rows_drained;
  }

  Result<DrainedTask> drain(uint64_t n) override {
    std::vector<ChildDrain> drains;
    drains.reserve(children_.size());
    for (auto& child : children_) {
      ChildDrain drain;
      uint64_t missing = n;
      // A batch may span several pages of a child. For 5 rows over pages of 4 and 4, the first
      // page gives 4 and is popped, and the second gives 1 and stays at the front for the next
      // drain.
      while (missing > 0) {
        if (child.scheduled.empty())
          return std::unexpected(QuarnError::internal(fmt::format(
              "struct child {} has no scheduled rows left to drain", child.field_index)));
        auto& page = child.scheduled.front();
        const uint64_t take = std::min(missing, page->rows_undrained());
        QUARN_ASSIGN_OR_RETURN(auto task, page->drain(take));
        if (page->rows_undrained() == 0) {
          // Adds the whole page rather than `take`, because earlier drains may have used part of
          // it. The count is read before the pop, which destroys the decoder.
          child.rows_popped += page->num_rows();
          child.scheduled.pop_front();
        }
        drain.num_rows += task.num_rows;
        drain.tasks.push_back(std::move(task.task));
        missing -= take;
      }
      child.rows_drained += n;
      drains.push_back(std::move(drain));
    }
    return DrainedTask{std::make_unique<StructDrainTask>(std::move(drains), fields_, n), n};
  }

  columnar::DataType data_type() const override { return columnar::DataType::struct_(*fields_); }

 private:
  std::vector<ChildState> children_;
  // Shared with every drained task: a batch copies no field list.
  std::shared_ptr<const columnar::Fields> fields_;
  uint64_t num_rows_;
};

}  // namespace

SimpleStructScheduler::SimpleStructScheduler(
    std::vector<std::shared_ptr<const FieldScheduler>> children, columnar::Fields child_fields,
    uint64_t num_rows)
    : children_(std::move(children)), child_fields_(std::move(child_fields)) {
  // The num_rows argument counts just for a struct without children; otherwise the first child's
  // row count is used.
  num_rows_ = children_.empty() ? num_rows : children_[0]->num_rows();
}

std::string SimpleStructScheduler::debug() const {
  return fmt::format("SimpleStructScheduler {{ children: {}, num_rows: {} }}", children_.size(),
                     num_rows_);
}

Result<void> SimpleStructScheduler::initialize(const std::string& filter,
                                               SchedulingContext& context) {
  for (const auto& child : children_)
    QUARN_TRY(const_cast<FieldScheduler&>(*child).initialize(filter, context));
  return {};
}

// Hands the same ranges to every child, so their jobs cover the same rows, and the first child's
// count serves for the struct. Without children the total is summed from the ranges instead.
Result<std::unique_ptr<SchedulingJob>> SimpleStructScheduler::schedule_ranges(
    const std::vector<U64Range>& ranges, const std::string& filter) const {
  uint64_t total = 0;
  for (const auto& r : ranges) total += r.size();
  if (children_.empty()) return std::make_unique<EmptyStructSchedulerJob>(total);
  std::vector<ChildJob> jobs;
  for (size_t k = 0; k < children_.size(); ++k) {
    QUARN_ASSIGN_OR_RETURN(auto job, children_[k]->schedule_ranges(ranges, filter));
    // Read before the job is moved into the list.
    const uint64_t rows = job->num_rows();
    jobs.push_back({static_cast<uint32_t>(k), child_fields_[k]->name(), std::move(job), 0, rows});
  }
  const uint64_t rows = jobs[0].rows_remaining;
  return std::make_unique<SimpleStructSchedulerJob>(child_fields_, std::move(jobs), rows);
}

std::unique_ptr<LegacyFieldDecoder> make_simple_struct_decoder(columnar::Fields child_fields,
                                                               uint64_t num_rows) {
  // An empty field list needs its own decoder, because SimpleStructDecoder tracks drained rows on
  // its first child.
  if (child_fields.empty()) return std::make_unique<EmptyStructDecoder>(num_rows);
  return std::make_unique<SimpleStructDecoder>(std::move(child_fields), num_rows);
}

}  // namespace quarn_encoding
