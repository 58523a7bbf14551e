#include "quarn-index/scalar/flat.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <type_traits>

#include "platform/base/overloaded.h"
#include "platform/columnar/compute/compare.h"
#include "platform/columnar/compute/order.h"
#include "platform/columnar/compute/selection.h"
#include "platform/query/physical_expr.h"
#include "quarn-index/scalar/index_store.h"

namespace quarn_index {
namespace {

using columnar::ArrayRef;
using columnar::BooleanArray;
using columnar::RecordBatchRef;
using columnar::compute::BooleanArrayRef;
using columnar::compute::CompareOp;

constexpr std::string_view kValuesColumn = "values";
constexpr std::string_view kRowIdsColumn = "row_ids";

QuarnError arrow(const columnar::Error& error, SourceLocation where = SourceLocation::current()) {
  return quarn_core::arrow_error_to_quarn_error(error, where);
}

Result<std::shared_ptr<const columnar::UInt64Array>> row_id_column(
    const columnar::RecordBatch& page) {
  if (page.num_columns() < 2) {
    return std::unexpected(QuarnError::arrow(fmt::format(
        "a flat page needs a value and a row-id column, got {} columns", page.num_columns())));
  }
  auto ids = columnar::downcast<columnar::UInt64Array>(page.column(1));
  if (!ids) {
    return std::unexpected(QuarnError::arrow(fmt::format("flat page row ids must be UInt64, got {}",
                                                         page.column(1)->type().to_string())));
  }
  return ids;
}

// `values <op> bound`, or none for an unbounded side.
Result<BooleanArrayRef> bound_predicate(const columnar::Array& values, const Bound& bound,
                                        bool lower) {
  if (bound.is_unbounded()) return BooleanArrayRef();
  const bool included = bound.kind == Bound::Kind::Included;
  const CompareOp op = lower ? (included ? CompareOp::GtEq : CompareOp::Gt)
                             : (included ? CompareOp::LtEq : CompareOp::Lt);
  auto result = columnar::compute::compare(values, bound.value.scalar(), op);
  if (!result) return std::unexpected(arrow(result.error()));
  return std::move(*result);
}

Result<BooleanArrayRef> and_masks(BooleanArrayRef a, BooleanArrayRef b) {
  if (!a) return b;
  if (!b) return a;
  auto result = columnar::compute::and_(*a, *b);
  if (!result) return std::unexpected(arrow(result.error()));
  return std::move(*result);
}

Result<BooleanArrayRef> or_masks(const BooleanArrayRef& a, const BooleanArrayRef& b) {
  auto result = columnar::compute::or_kleene(*a, *b);
  if (!result) return std::unexpected(arrow(result.error()));
  return std::move(*result);
}

Result<BooleanArrayRef> nulls_of(const columnar::Array& values) {
  auto result = columnar::compute::is_null(values);
  if (!result) return std::unexpected(arrow(result.error()));
  return std::move(*result);
}

Result<BooleanArrayRef> not_nulls_of(const columnar::Array& values) {
  auto result = columnar::compute::is_not_null(values);
  if (!result) return std::unexpected(arrow(result.error()));
  return std::move(*result);
}

// The SQL engine's IN list over the value column, every listed value a literal.
Result<BooleanArrayRef> in_list_predicate(const ArrayRef& values,
                                          const std::vector<query::ScalarValue>& list) {
  auto schema =
      columnar::Schema::make({columnar::Field::make(std::string(kValuesColumn), values->type())});
  auto batch = columnar::RecordBatch::make_unchecked(schema, {values}, values->length());
  std::vector<query::LogicalExpr> items;
  items.reserve(list.size());
  for (const auto& value : list) items.push_back(query::lit(value));
  query::LogicalExpr in_list =
      query::InListExpr{query::col(std::string(kValuesColumn)), std::move(items), false};
  auto physical = query::create_physical_expr(in_list, *schema);
  if (!physical)
    return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(physical).error()));
  auto evaluated = (*physical)->evaluate(*batch);
  if (!evaluated)
    return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(evaluated).error()));
  auto mask = columnar::downcast<BooleanArray>(*evaluated);
  if (!mask) return std::unexpected(QuarnError::internal("IN list did not evaluate to Boolean"));
  return mask;
}

bool holds_null(const std::vector<query::ScalarValue>& values) {
  for (const auto& v : values) {
    if (v.is_null()) return true;
  }
  return false;
}

// ---- sorted pages ----
//
// The binary search orders slots with the comparison kernels' own reader, so a value equal
// to, below or above a slot is so for the scan's comparison as well: on a page sorted in
// that order the rows a comparison selects are one run of slots.

using columnar::compute::internal::dispatch_reader;

// Non-null slots per fence word of a sorted page of texts.
constexpr int64_t kFenceStride = 16;

// The first eight bytes of a text as a big-endian word, zero-padded: words are in the
// texts' byte order, equal words for texts that agree in their first eight bytes.
uint64_t fence_word(std::string_view text) {
  uint64_t word = 0;
  if (text.size() >= 8)
    std::memcpy(&word, text.data(), 8);
  else
    std::memcpy(&word, text.data(), text.size());
  return __builtin_bswap64(word);
}

template <class Reader>
constexpr bool kBytesReader =
    std::is_same_v<Reader, columnar::compute::internal::BinaryReader<int32_t>> ||
    std::is_same_v<Reader, columnar::compute::internal::BinaryReader<int64_t>>;

// The count of leading nulls of `values` when its slots are nulls first and then
// non-decreasing; none for any other column, a dictionary and a type without an order.
std::optional<int64_t> sorted_leading_nulls(const columnar::Array& values) {
  const columnar::ArrayData& data = values.data();
  if (data.type.is_dictionary()) return std::nullopt;
  const int64_t n = values.length();
  int64_t nulls = 0;
  if (values.null_count() > 0) {
    while (nulls < n && values.is_null(nulls)) ++nulls;
    if (nulls != values.null_count()) return std::nullopt;
  }
  std::optional<int64_t> sorted;
  dispatch_reader(data.type, [&]<class Reader>() {
    const Reader slots(data);
    if constexpr (kBytesReader<Reader>) {
      // Neighbours whose first eight bytes differ are in order by those alone: the whole
      // values are compared only where they agree.
      uint64_t previous = nulls < n ? fence_word(slots.value(nulls)) : 0;
      for (int64_t i = nulls + 1; i < n; ++i) {
        const uint64_t word = fence_word(slots.value(i));
        if (word < previous || (word == previous && slots.order(i - 1, slots, i) > 0)) return;
        previous = word;
      }
    } else {
      for (int64_t i = nulls + 1; i < n; ++i) {
        if (slots.order(i - 1, slots, i) > 0) return;
      }
    }
    sorted = nulls;
  });
  return sorted;
}

// Slot runs [begin, end) of a page.
using SlotRuns = std::vector<std::pair<int64_t, int64_t>>;

// The first slot of [lo, hi) for which `below` is false (`below` holds on a prefix).
template <class Below>
int64_t partition_point(int64_t lo, int64_t hi, Below below) {
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (below(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

template <class Offset>
std::vector<uint64_t> fence_of(const columnar::ArrayData& data, int64_t nulls) {
  const columnar::compute::internal::BinaryReader<Offset> slots(data);
  std::vector<uint64_t> fence;
  fence.reserve(size_t((data.length - nulls + kFenceStride - 1) / kFenceStride));
  for (int64_t i = nulls; i < data.length; i += kFenceStride)
    fence.push_back(fence_word(slots.value(i)));
  return fence;
}

// The fence of a sorted page whose values are texts; empty for any other page.
std::vector<uint64_t> text_fence(const columnar::RecordBatch& data,
                                 std::optional<int64_t> sorted_nulls) {
  if (!sorted_nulls || data.num_columns() == 0) return {};
  const columnar::ArrayData& values = data.column(0)->data();
  if (values.type.id() == columnar::TypeId::Utf8) return fence_of<int32_t>(values, *sorted_nulls);
  if (values.type.id() == columnar::TypeId::LargeUtf8)
    return fence_of<int64_t>(values, *sorted_nulls);
  return {};
}

// Searches the non-null slots [first, end) of a sorted page of `Reader`'s type.
template <class Reader>
struct SortedSlots {
  const Reader slots;
  int64_t first;
  int64_t end;
  // `FlatIndex::fence_` of the page (empty: none).
  std::span<const uint64_t> fence = {};

  static Reader of(const query::ScalarValue& value) {
    return Reader(value.scalar().to_array()->data());
  }
  // The first slot not below `value` (`included`) or above it.
  int64_t lower(const query::ScalarValue& value, bool included) const {
    const Reader v = of(value);
    return partition_point(first, end, [&](int64_t i) {
      const auto order = slots.order(i, v, 0);
      return included ? order < 0 : order <= 0;
    });
  }
  // The run of slots equal to `value`. A text is compared with the slots' bytes as it
  // is, without making an array of it for the reader.
  std::pair<int64_t, int64_t> equal(const query::ScalarValue& value) const {
    if constexpr (kBytesReader<Reader>) {
      if (const auto text = value.scalar().bytes_value()) {
        const auto [from, to] = fenced(*text);
        return equal_run(from, to, [&](int64_t i) {
          return columnar::compute::internal::bytes_order(slots.value(i), *text);
        });
      }
    }
    const Reader v = of(value);
    return equal_run(first, end, [&](int64_t i) { return slots.order(i, v, 0); });
  }
  // The run of slots in [from, to) whose `order_at` is equal. Its end is walked out from
  // its start in growing steps: a second search across the range would fetch as many
  // slots again, and over pages that are not in the processor's caches each is a miss.
  template <class OrderAt>
  static std::pair<int64_t, int64_t> equal_run(int64_t from, int64_t to, OrderAt order_at) {
    const int64_t begin = partition_point(from, to, [&](int64_t i) { return order_at(i) < 0; });
    // Every slot before `lo` is not above the value; the slot at `hi`, if any, is above it.
    int64_t lo = begin;
    int64_t hi = begin;
    for (int64_t step = 1; hi < to && order_at(hi) <= 0; step *= 2) {
      lo = hi + 1;
      hi = std::min(to, hi + step);
    }
    return {begin, partition_point(lo, hi, [&](int64_t i) { return order_at(i) <= 0; })};
  }
  // The slots that can hold `text`, narrowed by the fence: values order as their words
  // do, so a fence word below the text's word has only values below it up to its slot,
  // and one above it has only values above it from its slot on.
  std::pair<int64_t, int64_t> fenced(std::string_view text) const {
    if (fence.empty()) return {first, end};
    const uint64_t word = fence_word(text);
    const auto below = std::lower_bound(fence.begin(), fence.end(), word);
    const auto not_above = std::upper_bound(below, fence.end(), word);
    const int64_t from =
        below == fence.begin() ? first : first + (below - fence.begin() - 1) * kFenceStride;
    const int64_t to = not_above == fence.end()
                           ? end
                           : std::min(end, first + (not_above - fence.begin()) * kFenceStride);
    return {from, to};
  }
  // One past the last slot not above `value` (`included`) or below it.
  int64_t upper(const query::ScalarValue& value, bool included) const {
    const Reader v = of(value);
    return partition_point(first, end, [&](int64_t i) {
      const auto order = slots.order(i, v, 0);
      return included ? order <= 0 : order < 0;
    });
  }
};

bool float_type(const columnar::DataType& type) {
  using columnar::TypeId;
  return type.id() == TypeId::Float16 || type.id() == TypeId::Float32 ||
         type.id() == TypeId::Float64;
}

// The slot runs of a sorted page (`nulls` leading nulls) that answer `query` as the scan
// does; none for a query left to the scan: a value of another type than the column (the
// scan's kernels decide on those), a null range bound, full-text search, and an IN list
// over floats (the IN list's equality is the query engine's, not the comparison kernels').
std::optional<SlotRuns> sorted_runs(const columnar::Array& values, int64_t nulls,
                                    std::span<const uint64_t> fence, const SargableQuery& query) {
  const columnar::DataType& type = values.type();
  auto fits = [&](const query::ScalarValue& value) {
    return !value.is_null() && value.scalar().type().equals_ignoring_fields(type);
  };
  auto fits_bound = [&](const Bound& bound) { return bound.is_unbounded() || fits(bound.value); };
  using Q = SargableQuery;
  std::optional<SlotRuns> runs;
  dispatch_reader(type, [&]<class Reader>() {
    const SortedSlots<Reader> search{Reader(values.data()), nulls, values.length(), fence};
    const std::pair<int64_t, int64_t> null_run{0, nulls};
    std::visit(base::Overloaded{
                   [&](const Q::Equals& q) {
                     if (q.value.is_null()) {
                       runs = SlotRuns{null_run};
                     } else if (fits(q.value)) {
                       runs = SlotRuns{search.equal(q.value)};
                     }
                   },
                   [&](const Q::IsNull&) { runs = SlotRuns{null_run}; },
                   [&](const Q::Range& q) {
                     if (!fits_bound(q.lower) || !fits_bound(q.upper)) return;
                     const int64_t begin =
                         q.lower.is_unbounded()
                             ? search.first
                             : search.lower(q.lower.value, q.lower.kind == Bound::Kind::Included);
                     const int64_t end =
                         q.upper.is_unbounded()
                             ? search.end
                             : search.upper(q.upper.value, q.upper.kind == Bound::Kind::Included);
                     runs = SlotRuns{{begin, std::max(begin, end)}};
                   },
                   [&](const Q::IsIn& q) {
                     if (float_type(type)) return;
                     SlotRuns found;
                     for (const auto& value : q.values) {
                       if (value.is_null()) continue;
                       if (!fits(value)) return;
                       found.push_back(search.equal(value));
                     }
                     if (holds_null(q.values)) found.push_back(null_run);
                     runs = std::move(found);
                   },
                   [&](const Q::FullTextSearch&) {},
               },
               query.kind());
  });
  return runs;
}

}  // namespace

columnar::SchemaRef flat_page_schema(const columnar::DataType& value_type) {
  return columnar::Schema::make({
      columnar::Field::make(std::string(kValuesColumn), value_type, true),
      columnar::Field::make(std::string(kRowIdsColumn), columnar::DataType::uint64(), true),
  });
}

FlatIndexMetadata::FlatIndexMetadata(const columnar::DataType& value_type)
    : schema_(flat_page_schema(value_type)) {}

Result<RecordBatchRef> FlatIndexMetadata::train_page(const RecordBatchRef& batch) const {
  if (batch->num_columns() < 2) {
    return std::unexpected(QuarnError::arrow(
        fmt::format("flat index training needs a value and a row-id column, got {} columns",
                    batch->num_columns())));
  }
  auto page = columnar::RecordBatch::make(schema_, {batch->column(0), batch->column(1)});
  if (!page) return std::unexpected(arrow(page.error()));
  return std::move(*page);
}

Result<std::shared_ptr<const ScalarIndexOps>> FlatIndexMetadata::load_page(
    const RecordBatchRef& page) const {
  if (page->num_columns() < 2) {
    return std::unexpected(QuarnError::arrow(fmt::format(
        "a flat page needs a value and a row-id column, got {} columns", page->num_columns())));
  }
  return std::shared_ptr<const ScalarIndexOps>(FlatIndex::make(page));
}

Result<RecordBatchRef> FlatIndexMetadata::remap_page(const RecordBatchRef& page,
                                                     const RowIdMapping& mapping) const {
  return remap_flat_page(*page, mapping);
}

Result<RecordBatchRef> remap_flat_page(const columnar::RecordBatch& page,
                                       const RowIdMapping& mapping) {
  QUARN_ASSIGN_OR_RETURN(auto ids, row_id_column(page));
  std::vector<uint64_t> kept_positions;
  std::vector<std::optional<uint64_t>> kept_ids;
  kept_positions.reserve(size_t(ids->length()));
  kept_ids.reserve(size_t(ids->length()));
  for (int64_t i = 0; i < ids->length(); ++i) {
    if (ids->is_null(i)) {
      kept_positions.push_back(uint64_t(i));
      kept_ids.push_back(std::nullopt);
      continue;
    }
    if (auto id = remapped_row_id(mapping, ids->value(i))) {
      kept_positions.push_back(uint64_t(i));
      kept_ids.push_back(*id);
    }
  }
  auto positions = columnar::UInt64Array::from(std::move(kept_positions));
  auto values = columnar::compute::take(*page.column(0), *positions);
  if (!values) return std::unexpected(arrow(values.error()));
  ArrayRef new_ids =
      columnar::UInt64Array::from(std::span<const std::optional<uint64_t>>(kept_ids));
  auto remapped =
      columnar::RecordBatch::make(page.schema(), {std::move(*values), std::move(new_ids)});
  if (!remapped) return std::unexpected(arrow(remapped.error()));
  return std::move(*remapped);
}

FlatIndex::FlatIndex(RecordBatchRef data, bool has_nulls, std::optional<int64_t> sorted_nulls)
    : data_(std::move(data)),
      has_nulls_(has_nulls),
      sorted_nulls_(sorted_nulls),
      fence_(text_fence(*data_, sorted_nulls_)) {}

std::shared_ptr<const FlatIndex> FlatIndex::make(RecordBatchRef data) {
  const bool has_nulls = data->num_columns() > 0 && data->column(0)->null_count() > 0;
  std::optional<int64_t> sorted_nulls;
  if (data->num_columns() > 0) sorted_nulls = sorted_leading_nulls(*data->column(0));
  return std::make_shared<const FlatIndex>(std::move(data), has_nulls, sorted_nulls);
}

uint64_t FlatIndex::deep_size_of_children(DeepSizeContext&) const {
  uint64_t size = 0;
  for (const auto& column : data_->columns()) size += uint64_t(column->array_memory_size());
  return size;
}

Result<std::shared_ptr<const VectorIndexOps>> FlatIndex::as_vector_index() const {
  return std::unexpected(not_a_vector_index(EngineIndexType::Scalar));
}

Result<nlohmann::json> FlatIndex::statistics() const {
  return nlohmann::json{{"num_values", data_->num_rows()}};
}

Result<quarn_core::Bitmap32> FlatIndex::calculate_included_frags() const {
  QUARN_ASSIGN_OR_RETURN(auto ids, row_id_column(*data_));
  quarn_core::Bitmap32 fragments;
  for (int64_t i = 0; i < ids->length(); ++i) {
    if (ids->is_valid(i)) fragments.add(quarn_core::row_address_fragment(ids->value(i)));
  }
  return fragments;
}

std::string FlatIndex::debug() const {
  const std::string type =
      data_->num_columns() > 0 ? data_->column(0)->type().to_string() : std::string("none");
  return fmt::format("FlatIndex {{ data: {} rows of {}, has_nulls: {} }}", data_->num_rows(), type,
                     has_nulls_);
}

Result<void> FlatIndex::find_each(std::span<const query::ScalarValue> values,
                                  std::span<const uint32_t> which,
                                  std::vector<std::pair<uint32_t, uint64_t>>& out) const {
  QUARN_ASSIGN_OR_RETURN(auto ids, row_id_column(*data_));
  const ArrayRef& column = data_->column(0);
  for (uint32_t position : which) {
    const SargableQuery query = SargableQuery::equals(values[position]);
    std::optional<SlotRuns> runs;
    if (sorted_nulls_) runs = sorted_runs(*column, *sorted_nulls_, fence_, query);
    if (runs) {
      for (const auto& [begin, end] : *runs) {
        for (int64_t i = begin; i < end; ++i) {
          if (ids->is_valid(i)) out.emplace_back(position, ids->value(i));
        }
      }
      continue;
    }
    // Left to the scan, as `search` leaves it.
    QUARN_ASSIGN_OR_RETURN(SearchOutcome found, search(query));
    for (uint64_t id : found.row_ids.row_ids().value_or(std::vector<uint64_t>{}))
      out.emplace_back(position, id);
  }
  return {};
}

Result<SearchOutcome> FlatIndex::search(const IndexQuery& query) const {
  const auto* sargable = query.as_any().as<SargableQuery>();
  if (sargable == nullptr) {
    return std::unexpected(QuarnError::internal(
        fmt::format("flat index was given a query it does not answer: {}", query.debug())));
  }
  QUARN_ASSIGN_OR_RETURN(auto ids, row_id_column(*data_));
  const ArrayRef& values = data_->column(0);
  if (sorted_nulls_) {
    if (auto runs = sorted_runs(*values, *sorted_nulls_, fence_, *sargable)) {
      quarn_core::RowIdTreeMap rows;
      for (const auto& [begin, end] : *runs) {
        for (int64_t i = begin; i < end; ++i) {
          if (ids->is_valid(i)) rows.insert(ids->value(i));
        }
      }
      return SearchOutcome::exact(std::move(rows));
    }
  }
  using Q = SargableQuery;
  auto predicate = std::visit(
      base::Overloaded{
          [&](const Q::Range& r) -> Result<BooleanArrayRef> {
            QUARN_ASSIGN_OR_RETURN(auto lower, bound_predicate(*values, r.lower, true));
            QUARN_ASSIGN_OR_RETURN(auto upper, bound_predicate(*values, r.upper, false));
            QUARN_ASSIGN_OR_RETURN(auto both, and_masks(std::move(lower), std::move(upper)));
            // Neither bound: every non-null row; with bounds, nulls never match a range.
            if (!both || has_nulls_) {
              QUARN_ASSIGN_OR_RETURN(auto not_null, not_nulls_of(*values));
              return and_masks(std::move(both), std::move(not_null));
            }
            return both;
          },
          [&](const Q::IsIn& q) -> Result<BooleanArrayRef> {
            QUARN_ASSIGN_OR_RETURN(auto mask, in_list_predicate(values, q.values));
            if (has_nulls_ && holds_null(q.values)) {
              QUARN_ASSIGN_OR_RETURN(auto nulls, nulls_of(*values));
              return or_masks(mask, nulls);
            }
            return mask;
          },
          [&](const Q::Equals& q) -> Result<BooleanArrayRef> {
            if (q.value.is_null()) return nulls_of(*values);
            auto mask = columnar::compute::eq(*values, q.value.scalar());
            if (!mask) return std::unexpected(arrow(mask.error()));
            return std::move(*mask);
          },
          [&](const Q::FullTextSearch&) -> Result<BooleanArrayRef> {
            return std::unexpected(quarn_core::invalid_input_error(
                "full text search is not supported for flat index, build a inverted index for it"));
          },
          [&](const Q::IsNull&) -> Result<BooleanArrayRef> { return nulls_of(*values); },
      },
      sargable->kind());
  if (!predicate) return std::unexpected(std::move(predicate).error());
  auto matching = columnar::compute::filter(*ids, **predicate);
  if (!matching) return std::unexpected(arrow(matching.error()));
  const auto& matched = static_cast<const columnar::UInt64Array&>(**matching);
  quarn_core::RowIdTreeMap rows;
  for (int64_t i = 0; i < matched.length(); ++i) {
    if (matched.is_valid(i)) rows.insert(matched.value(i));
  }
  return SearchOutcome::exact(std::move(rows));
}

Result<void> FlatIndex::remap(const RowIdMapping& mapping, const IndexFileStore& dest) const {
  QUARN_ASSIGN_OR_RETURN(auto remapped, remap_flat_page(*data_, mapping));
  QUARN_ASSIGN_OR_RETURN(auto writer, dest.create_file(kFlatIndexFile, *remapped->schema()));
  QUARN_TRY(writer->write_batch(*remapped));
  return writer->finish();
}

Result<void> FlatIndex::update(BatchStream, const IndexFileStore&) const {
  return std::unexpected(
      QuarnError::not_supported(quarn_core::make_boxed_error(quarn_core::MessageError(
          "FlatIndex does not support update; its pages are rewritten whole"))));
}

}  // namespace quarn_index
