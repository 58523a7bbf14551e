/*
 * Builds and runs the two trees that read the 2.1 layout. Schedulers turn row ranges into scan
 * lines of pages, and decoders take the loaded pages and hand out tasks that produce arrays. Both
 * trees must have the same shape, because a page finds its leaf by a path of struct child
 * positions. Decoding runs from the leaves up: each task returns its array with the levels still
 * unread, and every list or nested struct pops its own layer before passing the rest to its
 * parent. The factories at the end decide which types become leaves and which become inner nodes.
 */
#include "quarn-encoding/structural_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/base/log.h"
#include "platform/columnar/array.h"
#include "quarn-core/datatypes/field.h"
#include "quarn-encoding/encodings/logical/structural_primitive.h"
#include "quarn-encoding/internal/structural_common.h"
#include "quarn-io/encodings/page_util.h"

namespace quarn_encoding {
namespace {

using columnar::DataType;
using columnar::TypeId;
using quarn_core::QuarnError;

constexpr std::string_view kTarget = "quarn_encoding::decoder";

// True for types stored as a single column of fixed-width or null values. A fixed-size list counts
// when its innermost item does, so a fixed-size list of structs is not primitive. Binary and Utf8
// have their own cases in the callers.
bool is_primitive(const DataType& type) {
  switch (type.id()) {
    case TypeId::Null:
    case TypeId::Interval:
    case TypeId::Boolean:
      return true;
    case TypeId::FixedSizeList:
      return is_primitive(type.value_field()->type());
    default:
      return quarn_io::is_fixed_stride_type(type);
  }
}

// Reads the field's "packed" metadata entry without regard to case, so "True" counts but "1" or
// "yes" does not. A packed struct is read as one leaf, and both factories must ask this same
// question or their trees would differ.
bool is_packed(const columnar::Field& field) {
  auto it = field.metadata().find("packed");
  if (it == field.metadata().end()) return false;
  std::string value = it->second;
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return value == "true";
}

// Multiplies the sizes of nested fixed-size lists: a list of 2 holding lists of 3 gives 6 items
// per row. Any other type gives 1.
uint64_t items_per_row(const DataType& type) {
  uint64_t out = 1;
  for (const DataType* t = &type; t->id() == TypeId::FixedSizeList; t = &t->value_field()->type())
    out *= uint64_t(t->list_size());
  return out;
}

// ---- structs ----

struct ChildJob {
  // Position of the child within its struct, not a column number in the file.
  uint32_t col_idx = 0;
  std::string col_name;
  std::unique_ptr<StructuralSchedulingJob> job;
  // Rows delivered so far by this child; the smallest such count among the siblings is the
  // struct's progress.
  uint64_t rows_scheduled = 0;
  uint64_t rows_remaining = 0;
};

// Merges the scan lines of a struct's children into lines for the whole struct. Say A delivers 100
// rows and B delivers 60 at a time. The first call takes a line from A and one from B and reports
// 60 rows. The second advances only B, to 120, and reports 40, because A now limits the struct at
// 100.
class RepDefStructSchedulingJob final : public StructuralSchedulingJob {
 public:
  explicit RepDefStructSchedulingJob(std::vector<ChildJob> children)
      : children_(std::move(children)) {}

  std::string debug() const override {
    return fmt::format("RepDefStructSchedulingJob {{ children: {}, rows_scheduled: {} }}",
                       children_.size(), rows_scheduled_);
  }

  // Only the child that lags is advanced, so the struct's rows follow its slowest child.
  Result<std::optional<StructuralScanLine>> next_scan_line(SchedulingContext& context) override {
    // With no children nothing could ever advance the row count, so the job ends at once instead
    // of looping.
    if (children_.empty()) return std::optional<StructuralScanLine>();
    StructuralScanLine line;
    const uint64_t start = rows_scheduled_;
    // Several child lines may be needed before the minimum moves. Their items all go into the same
    // line, including pages for rows that a faster child has reached ahead of the others.
    while (rows_scheduled_ == start) {
      // On a tie min_element picks the first child, so the children start in schema order.
      auto lagging = std::min_element(
          children_.begin(), children_.end(),
          [](const ChildJob& a, const ChildJob& b) { return a.rows_scheduled < b.rows_scheduled; });
      context.enter_child(lagging->col_name, lagging->col_idx);
      auto child_line = lagging->job->next_scan_line(context);
      // The child is left before the result is looked at, so the context's path is restored on the
      // error and end paths too.
      context.leave_child();
      if (!child_line) return std::unexpected(std::move(child_line.error()));
      // The children were given the same ranges, so after the last row their counts are equal and
      // the first one asked reports the end for the whole struct.
      if (!*child_line) return std::optional<StructuralScanLine>();
      base::log_trace(kTarget, "Scheduled {} rows for child {}", (*child_line)->rows_scheduled,
                      lagging->col_idx);
      lagging->rows_scheduled += (*child_line)->rows_scheduled;
      // The count is unsigned; taking the smaller value keeps it at zero rather than wrapping when
      // a line covers more rows than were left.
      lagging->rows_remaining -= std::min(lagging->rows_remaining, (*child_line)->rows_scheduled);
      for (auto& item : (*child_line)->items) line.items.push_back(std::move(item));
      rows_scheduled_ = std::min_element(children_.begin(), children_.end(),
                                         [](const ChildJob& a, const ChildJob& b) {
                                           return a.rows_scheduled < b.rows_scheduled;
                                         })
                            ->rows_scheduled;
    }
    // Reports only the rows gained in this call. The batch stream's schedule function adds these
    // up to know how many rows can be drained.
    line.rows_scheduled = rows_scheduled_ - start;
    return std::optional<StructuralScanLine>(std::move(line));
  }

 private:
  std::vector<ChildJob> children_;
  uint64_t rows_scheduled_ = 0;
};

// Fans each request out to the children and holds no row state of its own; the progress of a read
// lives in the job it returns.
class StructuralStructScheduler final : public StructuralFieldScheduler {
 public:
  StructuralStructScheduler(std::vector<std::unique_ptr<StructuralFieldScheduler>> children,
                            columnar::Fields child_fields)
      : children_(std::move(children)), child_fields_(std::move(child_fields)) {}

  std::string debug() const override {
    return fmt::format("StructuralStructScheduler {{ children: {} }}", children_.size());
  }

  // Every child is initialized right away and only the waiting is deferred, so no child's start
  // depends on an earlier one finishing. The returned function does not hold the context. It waits
  // in child order and stops at the first failure.
  Deferred<void> initialize(const std::string& filter, SchedulingContext& context) override {
    std::vector<Deferred<void>> waits;
    waits.reserve(children_.size());
    for (auto& child : children_) waits.push_back(child->initialize(filter, context));
    return [waits = std::move(waits)]() mutable -> Result<void> {
      for (auto& wait : waits) QUARN_TRY(wait());
      return {};
    };
  }

  // Each child gets the same ranges, since a struct has one entry in every child for each row.
  // Ranges 0 to 10 and 20 to 25 give 15 rows for each job.
  Result<std::unique_ptr<StructuralSchedulingJob>> schedule_ranges(
      const std::vector<U64Range>& ranges, const std::string& filter) const override {
    uint64_t rows = 0;
    for (const auto& r : ranges) rows += r.size();
    std::vector<ChildJob> jobs;
    for (size_t k = 0; k < children_.size(); ++k) {
      QUARN_ASSIGN_OR_RETURN(auto job, children_[k]->schedule_ranges(ranges, filter));
      jobs.push_back({uint32_t(k), child_fields_[k]->name(), std::move(job), 0, rows});
    }
    return std::make_unique<RepDefStructSchedulingJob>(std::move(jobs));
  }

 private:
  std::vector<std::unique_ptr<StructuralFieldScheduler>> children_;
  columnar::Fields child_fields_;
};

// Decodes one drained span of rows for all children and assembles the struct array. It is spent
// after one decode, because the child tasks are consumed.
class RepDefStructDecodeTask final : public StructuralDecodeTask {
 public:
  RepDefStructDecodeTask(std::vector<std::unique_ptr<StructuralDecodeTask>> children, DataType type,
                         bool is_root)
      : children_(std::move(children)), type_(std::move(type)), is_root_(is_root) {}

  // The batch stream compares this sum with its limit for light batches to choose where the decode
  // runs.
  uint64_t input_bytes() const override {
    uint64_t out = 0;
    for (const auto& child : children_) out += child->input_bytes();
    return out;
  }
  // One child that does more than copy is enough to make the whole task count as real decoding.
  bool copies_only() const override {
    return std::all_of(children_.begin(), children_.end(),
                       [](const auto& child) { return child->copies_only(); });
  }

  Result<StructuralDecodedArray> decode() && override {
    std::vector<columnar::ArrayData> arrays;
    std::optional<CompositeLevelUnraveler> repdef;
    for (auto& child : children_) {
      QUARN_ASSIGN_OR_RETURN(auto decoded, std::move(*child).decode());
      arrays.push_back(std::move(decoded.array));
      // Every child carries the same levels for this struct and the layers above it.
      if (!repdef) repdef.emplace(std::move(decoded.repdef));
    }
    // The length and the levels are both taken from the children, so a struct without any has
    // nothing to decode from.
    if (!repdef)
      return std::unexpected(QuarnError::internal("a struct of the 2.1 layout without children"));
    const int64_t length = arrays.front().length;
    columnar::ArrayData out;
    out.type = type_;
    out.length = length;
    // The root stands for the batch itself and has no layer in the levels. Popping one for it
    // would take a layer that does not exist.
    if (!is_root_) {
      // By now the child has removed its own layers, so the next one belongs to this struct. When
      // no validity comes back, the null buffer stays unset.
      QUARN_ASSIGN_OR_RETURN(auto validity, repdef->pop_validity(uint64_t(length)));
      if (validity) out.nulls = validity_buffer(*validity);
    }
    for (auto& array : arrays) {
      // The array is built below without checks, so children of unequal length must be caught here
      // and reported as damaged data.
      if (array.length != length)
        return std::unexpected(internal::damaged(
            fmt::format("struct children of {} and {} rows", length, array.length)));
      out.children.push_back(std::move(array));
    }
    return StructuralDecodedArray{columnar::ArrayData::make_unchecked(std::move(out)),
                                  std::move(*repdef)};
  }

 private:
  std::vector<std::unique_ptr<StructuralDecodeTask>> children_;
  DataType type_;
  bool is_root_;
};

// Routes loaded pages to the children and drains them in step. It keeps no row count, so the
// caller must add enough pages before draining.
class StructuralStructDecoder final : public StructuralFieldDecoder {
 public:
  StructuralStructDecoder(std::vector<std::unique_ptr<StructuralFieldDecoder>> children,
                          columnar::Fields fields, bool is_root)
      : children_(std::move(children)),
        type_(DataType::struct_(std::move(fields))),
        is_root_(is_root) {}

  std::string debug() const override {
    return fmt::format("StructuralStructDecoder {{ children: {}, data_type: {}, is_root: {} }}",
                       children_.size(), type_.to_string(), is_root_);
  }

  // The first path entry selects the child and is removed before the page goes down. A path of 2,
  // 0 reaches child 2 with 0 left for the struct beneath it. An empty path or an index out of
  // range is an internal error.
  Result<void> add_loaded_page(LoadedPage page) override {
    if (page.path.empty() || page.path.front() >= children_.size())
      return std::unexpected(QuarnError::internal("a page reached a struct without its child"));
    const uint32_t index = page.path.front();
    page.path.pop_front();
    return children_[index]->add_loaded_page(std::move(page));
  }

  // Takes the same number of rows from each child. If a later child fails, earlier ones have
  // already moved on, so the decoder must not be drained again after an error; the batch stream
  // ends its read in that case.
  Result<std::unique_ptr<StructuralDecodeTask>> drain(uint64_t num_rows) override {
    std::vector<std::unique_ptr<StructuralDecodeTask>> tasks;
    for (auto& child : children_) {
      QUARN_ASSIGN_OR_RETURN(auto task, child->drain(num_rows));
      tasks.push_back(std::move(task));
    }
    return std::make_unique<RepDefStructDecodeTask>(std::move(tasks), type_, is_root_);
  }

  DataType data_type() const override { return type_; }

 private:
  std::vector<std::unique_ptr<StructuralFieldDecoder>> children_;
  DataType type_;
  bool is_root_;
};

// ---- lists ----

class StructuralListScheduler final : public StructuralFieldScheduler {
 public:
  // Lists add no column and no path entry of their own. Ranges stay in rows and pass through
  // unchanged, down to the leaf that stores the list's levels beside its items.
  explicit StructuralListScheduler(std::unique_ptr<StructuralFieldScheduler> child)
      : child_(std::move(child)) {}
  std::string debug() const override {
    return fmt::format("StructuralListScheduler {{ child: {} }}", child_->debug());
  }
  Deferred<void> initialize(const std::string& filter, SchedulingContext& context) override {
    return child_->initialize(filter, context);
  }
  Result<std::unique_ptr<StructuralSchedulingJob>> schedule_ranges(
      const std::vector<U64Range>& ranges, const std::string& filter) const override {
    return child_->schedule_ranges(ranges, filter);
  }

 private:
  std::unique_ptr<StructuralFieldScheduler> child_;
};

// Rebuilds a list array around the decoded items, taking its offsets and validity from the levels
// that come up with them.
class StructuralListDecodeTask final : public StructuralDecodeTask {
 public:
  StructuralListDecodeTask(std::unique_ptr<StructuralDecodeTask> child, DataType type)
      : child_(std::move(child)), type_(std::move(type)) {}

  uint64_t input_bytes() const override { return child_->input_bytes(); }

  Result<StructuralDecodedArray> decode() && override {
    // The child must decode first, both for the item count and because inner layers have to be
    // popped before this list's own.
    QUARN_ASSIGN_OR_RETURN(auto items, std::move(*child_).decode());
    const bool large = type_.id() == TypeId::LargeList;
    QUARN_ASSIGN_OR_RETURN(ListOffsets lists, items.repdef.pop_list_offsets(large ? 64 : 32));
    // The last offset must equal the number of items. Offsets 0, 2, 2, 5 describe three lists, the
    // second one empty, and need exactly five items. Empty offsets are refused as well, since the
    // length below subtracts one.
    if (lists.offsets.empty() || uint64_t(lists.offsets.back()) != uint64_t(items.array.length))
      return std::unexpected(internal::damaged(
          fmt::format("list offsets that span {} of {} items",
                      lists.offsets.empty() ? 0 : lists.offsets.back(), items.array.length)));
    columnar::ArrayData out;
    out.type = type_;
    // Read before the offsets are moved into the buffer, which would leave the vector empty.
    out.length = int64_t(lists.offsets.size() - 1);
    if (large) {
      out.buffers.push_back(columnar::Buffer::from_vector(std::move(lists.offsets)));
    } else {
      // A List stores 32-bit offsets, so they are copied into a narrower vector; a LargeList can
      // hand its 64-bit ones over as they are.
      std::vector<int32_t> narrow(lists.offsets.begin(), lists.offsets.end());
      out.buffers.push_back(columnar::Buffer::from_vector(std::move(narrow)));
    }
    if (const LevelBitmap* validity = lists.validity ? &*lists.validity : nullptr)
      out.nulls = validity_buffer(*validity);
    out.children.push_back(std::move(items.array));
    // The remaining levels now start at the layer that encloses this list.
    return StructuralDecodedArray{columnar::ArrayData::make_unchecked(std::move(out)),
                                  std::move(items.repdef)};
  }

 private:
  std::unique_ptr<StructuralDecodeTask> child_;
  DataType type_;
};

class StructuralListDecoder final : public StructuralFieldDecoder {
 public:
  StructuralListDecoder(std::unique_ptr<StructuralFieldDecoder> child, DataType type)
      : child_(std::move(child)), type_(std::move(type)) {}
  std::string debug() const override {
    return fmt::format("StructuralListDecoder {{ child: {}, data_type: {} }}", child_->debug(),
                       type_.to_string());
  }
  // The path is passed on untouched, matching the scheduler, which adds an entry for structs only.
  Result<void> add_loaded_page(LoadedPage page) override {
    return child_->add_loaded_page(std::move(page));
  }
  // The count is in rows, not items; how many items those rows hold is known only once the child
  // task has decoded.
  Result<std::unique_ptr<StructuralDecodeTask>> drain(uint64_t num_rows) override {
    QUARN_ASSIGN_OR_RETURN(auto task, child_->drain(num_rows));
    return std::make_unique<StructuralListDecodeTask>(std::move(task), type_);
  }
  DataType data_type() const override { return type_; }

 private:
  std::unique_ptr<StructuralFieldDecoder> child_;
  DataType type_;
};

// Takes the next column from the shared cursor and then moves its top-level position on by one.
// Each leaf uses up exactly one column, so leaves must be created in the order their columns are
// laid out.
Result<std::unique_ptr<StructuralFieldScheduler>> leaf_scheduler(
    const columnar::Field& field, ColumnCursor& cursor,
    const std::shared_ptr<const DecompressorStrategy>& strategy, uint64_t per_row) {
  QUARN_ASSIGN_OR_RETURN(const ColumnInfo* column, cursor.take_next());
  QUARN_ASSIGN_OR_RETURN(auto scheduler,
                         make_structural_primitive_scheduler(*column, per_row, strategy));
  cursor.advance_top_level();
  (void)field;
  return scheduler;
}

}  // namespace

// Looks at the type alone, so a packed struct, which is marked in the field's metadata, is not
// reported as a leaf here.
bool is_structural_leaf_type(const DataType& type) {
  return is_primitive(type) || type.id() == TypeId::Binary || type.id() == TypeId::Utf8;
}

// Packs the entries into a bitmap, lowest bit first, starting at bit offset, which must not be
// negative. The bits before it stay zero. With offset 3 and 6 entries the buffer has 2 bytes, and
// entry 5 lands on bit 0 of the second.
columnar::Buffer validity_buffer(const LevelBitmap& validity, int64_t offset) {
  const auto start = static_cast<size_t>(offset);
  std::vector<uint8_t> bits((start + validity.size() + 7) / 8, 0);
  for (size_t i = 0; i < validity.size(); ++i)
    if (validity[i]) bits[(start + i) / 8] |= uint8_t(1u << ((start + i) % 8));
  return columnar::Buffer::from_vector(std::move(bits));
}

// Walks the field depth first and returns its scheduler tree. The cursor moves as a side effect,
// so after a failure it is left partway and cannot be used for another attempt.
Result<std::unique_ptr<StructuralFieldScheduler>> create_structural_scheduler(
    const columnar::Field& field, ColumnCursor& cursor,
    const std::shared_ptr<const DecompressorStrategy>& strategy) {
  const DataType& type = field.type();
  if (is_primitive(type)) return leaf_scheduler(field, cursor, strategy, items_per_row(type));
  switch (type.id()) {
    case TypeId::Binary:
    case TypeId::Utf8:
      return leaf_scheduler(field, cursor, strategy, 1);
    case TypeId::Struct: {
      // A packed struct takes one column for all its fields, so the walk must not descend into
      // them.
      if (is_packed(field)) return leaf_scheduler(field, cursor, strategy, 1);
      std::vector<std::unique_ptr<StructuralFieldScheduler>> children;
      // Children are visited in declaration order because they share the cursor; another order
      // would pair fields with the wrong columns.
      for (const auto& child : type.fields()) {
        QUARN_ASSIGN_OR_RETURN(auto scheduler,
                               create_structural_scheduler(*child, cursor, strategy));
        children.push_back(std::move(scheduler));
      }
      return std::make_unique<StructuralStructScheduler>(std::move(children), type.fields());
    }
    case TypeId::List:
    case TypeId::LargeList: {
      // Reports a list type without an item field as invalid input before the recursion
      // dereferences it.
      if (!type.value_field())
        return std::unexpected(quarn_core::invalid_input_error("List field must have a child"));
      QUARN_ASSIGN_OR_RETURN(auto child,
                             create_structural_scheduler(*type.value_field(), cursor, strategy));
      return std::make_unique<StructuralListScheduler>(std::move(child));
    }
    default:
      break;
  }
  return std::unexpected(internal::not_supported(
      fmt::format("reading the field {} of type {} from the 2.1 layout is not supported",
                  field.name(), type.to_string())));
}

// The decoder counterpart of create_structural_scheduler. It makes the same choices for lists,
// structs and packed structs so that page paths fit, but needs no cursor because pages arrive
// already labelled.
Result<std::unique_ptr<StructuralFieldDecoder>> create_structural_child_decoder(
    const columnar::Field& field, bool should_validate) {
  const DataType& type = field.type();
  switch (type.id()) {
    case TypeId::List:
    case TypeId::LargeList: {
      QUARN_ASSIGN_OR_RETURN(auto child,
                             create_structural_child_decoder(*type.value_field(), should_validate));
      return std::make_unique<StructuralListDecoder>(std::move(child), type);
    }
    case TypeId::Struct:
      if (is_packed(field)) return make_structural_primitive_decoder(field, should_validate);
      // Not the root, so this struct pops its own validity layer when it decodes.
      return create_structural_struct_decoder(type.fields(), should_validate, false);
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::Union:
    case TypeId::Map:
    case TypeId::RunEndEncoded:
      return std::unexpected(internal::not_supported(
          fmt::format("reading the field {} of type {} from the 2.1 layout is not supported",
                      field.name(), type.to_string())));
    default:
      // Fixed-size lists, strings and binary values arrive here along with the plain types, as one
      // leaf each.
      return make_structural_primitive_decoder(field, should_validate);
  }
}

// Also used directly by the batch stream, with is_root set, for the top-level fields of the target
// schema. The first child that cannot be built ends the whole construction with its error.
Result<std::unique_ptr<StructuralFieldDecoder>> create_structural_struct_decoder(
    columnar::Fields fields, bool should_validate, bool is_root) {
  std::vector<std::unique_ptr<StructuralFieldDecoder>> children;
  for (const auto& field : fields) {
    QUARN_ASSIGN_OR_RETURN(auto child, create_structural_child_decoder(*field, should_validate));
    children.push_back(std::move(child));
  }
  // The fields are moved only after the loop has finished reading them; they become the struct
  // type that the decoder reports.
  return std::make_unique<StructuralStructDecoder>(std::move(children), std::move(fields), is_root);
}

}  // namespace quarn_encoding
