/*
 * Computes a null count and lower and upper bounds for each page of a column, and adapts stored
 * statistics to what a reader of the pages sees. `StatisticsCollector::create` sets up one builder
 * per supported leaf field; `collect` takes the batches of one page, walks their columns down
 * through structs and appends one row to each builder it reaches; `finish` joins those rows into a
 * record batch with one struct column per field. Where a bound cannot be exact, as for cut
 * strings, it is made wider. On the reading side, `statistics_as_read` turns counted nulls into
 * zeros and widens the bounds to cover them.
 */
#include "quarn-file/statistics.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/base/utf8.h"
#include "platform/columnar/compute/selection.h"
#include "platform/columnar/visit.h"

namespace quarn_file {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::TypeId;
using quarn_core::Field;
using quarn_core::QuarnError;

namespace {

using Bounds = std::pair<ArrayRef, ArrayRef>;

// Calls `visit(value)` for every non-null value, arrays in order, until it returns false.
template <class ArrayT, class F>
void visit_values(std::span<const ArrayRef> arrays, F&& visit) {
  for (const ArrayRef& array : arrays) {
    if (array->null_count() == array->length()) continue;
    // The cast is unchecked: `page_bounds` picks `ArrayT` from the first array's type, and
    // `collect_page_statistics` has already compared the type of every other array with it.
    const auto& typed = static_cast<const ArrayT&>(*array);
    for (int64_t i = 0; i < typed.length(); ++i)
      if (typed.is_valid(i) && !visit(typed.value(i))) return;
  }
}

template <class T>
ArrayRef one_value(const DataType& type, typename T::CType value) {
  return columnar::PrimitiveArray<T>::make(type, {value}).value();
}

template <class C>
constexpr std::pair<C, C> extremes() {
  if constexpr (std::is_same_v<C, columnar::int128_t>) {
    const auto max = columnar::int128_t(~static_cast<unsigned __int128>(0) >> 1);
    return {-max - 1, max};
  } else {
    return {std::numeric_limits<C>::lowest(), std::numeric_limits<C>::max()};
  }
}

template <class T>
Bounds ordered_bounds(const DataType& type, std::span<const ArrayRef> arrays) {
  using C = typename T::CType;
  std::optional<C> lo, hi;
  visit_values<columnar::PrimitiveArray<T>>(arrays, [&](C v) {
    if (!lo || v < *lo) lo = v;
    if (!hi || v > *hi) hi = v;
    return true;
  });
  // `lo` and `hi` are set together, so one test covers both. A page without values gets the type's
  // full range, which rules nothing out.
  if (!lo) std::tie(lo, hi) = extremes<C>();
  return {one_value<T>(type, *lo), one_value<T>(type, *hi)};
}

template <class T>
Bounds float_bounds(const DataType& type, std::span<const ArrayRef> arrays) {
  using C = typename T::CType;
  std::optional<C> lo, hi;
  visit_values<columnar::PrimitiveArray<T>>(arrays, [&](C v) {
    // A NaN met first would stay as a bound for good, since every comparison with it is false, so
    // it is left out; a page of only NaN and nulls gets infinite bounds.
    if (std::isnan(v)) return true;
    if (!lo || v < *lo) lo = v;
    if (!hi || v > *hi) hi = v;
    return true;
  });
  if (!lo) {
    lo = -std::numeric_limits<C>::infinity();
    hi = std::numeric_limits<C>::infinity();
  }
  // -0.0 and 0.0 compare equal, so whichever was met first would stand: make the bounds
  // hold for both.
  if (*lo == C(0)) lo = -C(0);
  if (*hi == C(0)) hi = C(0);
  return {one_value<T>(type, *lo), one_value<T>(type, *hi)};
}

Bounds boolean_bounds(std::span<const ArrayRef> arrays) {
  bool seen_false = false, seen_true = false;
  visit_values<columnar::BooleanArray>(arrays, [&](bool v) {
    (v ? seen_true : seen_false) = true;
    return !(seen_false && seen_true);
  });
  // Only true seen gives (true, true), only false gives (false, false), and no value at all gives
  // the full range (false, true).
  const bool any = seen_false || seen_true;
  const bool lo = any ? !seen_false : false;
  const bool hi = any ? seen_true : true;
  const bool lo_arr[] = {lo}, hi_arr[] = {hi};
  return {columnar::BooleanArray::from(std::span<const bool>(lo_arr)),
          columnar::BooleanArray::from(std::span<const bool>(hi_arr))};
}

// The value cut to the prefix length: whole characters for text.
std::string_view cut_bound(std::string_view value, bool utf8) {
  // Needs a value longer than the prefix, as it looks at the first byte cut off. If that byte
  // continues a character, the whole character goes: with a length of 4, `abcé` is five bytes and
  // is cut to `abc`.
  size_t n = kStatisticsPrefixLength;
  if (utf8)
    while (n > 0 && base::is_utf8_continuation(uint8_t(value[n]))) --n;
  return value.substr(0, n);
}

template <class ArrayT>
Bounds binary_bounds(std::span<const ArrayRef> arrays) {
  constexpr bool kUtf8 = ArrayT::kIsUtf8;
  // Views into the arrays' own memory, which must outlive them. With no value both stay unset and
  // become null bounds, unlike the full range given to fixed-width types.
  std::optional<std::string_view> lo, hi;
  bool cut = false;
  // string_view compares bytes as unsigned, a proper prefix first.
  visit_values<ArrayT>(arrays, [&](std::string_view v) {
    if (v.size() > kStatisticsPrefixLength) {
      v = cut_bound(v, kUtf8);
      cut = true;
    }
    if (!lo || v < *lo) lo = v;
    if (!hi || v > *hi) hi = v;
    return true;
  });
  std::optional<std::string> max;
  if (hi) max = std::string(*hi);
  // A cut lower bound already sorts before its value, but the upper one must be raised past
  // everything it was cut from. The flag covers the whole page because a cut value may tie with an
  // uncut one: at length 2, `ab` and `abz` both give `ab`, raised to `ac`. If no raise is
  // possible, the bound is null.
  if (hi && cut) max = kUtf8 ? increment_utf8_bound(*max) : increment_binary_bound(*max);
  const std::optional<std::string_view> lo_arr[] = {lo};
  const std::optional<std::string_view> hi_arr[] = {max ? std::optional<std::string_view>(*max)
                                                        : std::nullopt};
  return {ArrayT::from(std::span(lo_arr)), ArrayT::from(std::span(hi_arr))};
}

std::optional<Bounds> page_bounds(const DataType& type, std::span<const ArrayRef> arrays) {
  switch (type.id()) {
    case TypeId::Boolean:
      return boolean_bounds(arrays);
    case TypeId::Float32:
      return float_bounds<columnar::Float32Type>(type, arrays);
    case TypeId::Float64:
      return float_bounds<columnar::Float64Type>(type, arrays);
    case TypeId::Binary:
      return binary_bounds<columnar::BinaryArray>(arrays);
    case TypeId::LargeBinary:
      return binary_bounds<columnar::LargeBinaryArray>(arrays);
    case TypeId::Utf8:
      return binary_bounds<columnar::StringArray>(arrays);
    case TypeId::LargeUtf8:
      return binary_bounds<columnar::LargeStringArray>(arrays);
    case TypeId::Date32:
      return ordered_bounds<columnar::Date32Type>(type, arrays);
    case TypeId::Date64:
      return ordered_bounds<columnar::Date64Type>(type, arrays);
    case TypeId::Decimal128:
      return ordered_bounds<columnar::Decimal128Type>(type, arrays);
    default:
      break;
  }
  std::optional<Bounds> bounds;
  columnar::dispatch_integer(type.id(),
                             [&]<class T>() { bounds = ordered_bounds<T>(type, arrays); });
  return bounds;
}

bool is_skipped_nested(const DataType& type) {
  switch (type.id()) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::Map:
    case TypeId::Union:
      return true;
    case TypeId::Dictionary:
      return is_skipped_nested(type.dictionary_value());
    default:
      return false;
  }
}

// A struct gets no builder of its own; its leaves do, each under its own field id. Types without
// statistics are passed over silently, so `collect` finds no builder for them.
void add_builders(const Field& field, std::map<int32_t, StatisticsBuilder>& builders) {
  const DataType type = quarn_core::field_arrow_data_type(field);
  if (type.id() == TypeId::Struct) {
    for (const Field& child : field.children) add_builders(child, builders);
    return;
  }
  if (!supports_page_statistics(type)) return;
  StatisticsBuilder builder;
  builder.field_id = field.id;
  builder.field = field;
  builder.type = type;
  builder.null_counts.reserve(1024);
  builders.emplace(field.id, std::move(builder));
}

}  // namespace

bool supports_page_statistics(const DataType& type) {
  switch (type.id()) {
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Decimal128:
      return true;
    default:
      return false;
  }
}

// Text and binary bounds can be null even in a non-nullable field, because a cut upper bound
// cannot always be raised.
bool statistics_bound_nullable(const DataType& type, bool field_nullable) {
  return field_nullable || type.is_binary_like();
}

// Adds one to the bytes as a big-endian number of fixed length: 01 FF becomes 02 00. Empty or
// all-FF input has no successor of that length and gives none.
std::optional<std::string> increment_binary_bound(std::string bytes) {
  for (size_t i = bytes.size(); i-- > 0;) {
    auto& b = reinterpret_cast<unsigned char&>(bytes[i]);
    if (b != 0xFF) {
      ++b;
      return bytes;
    }
    b = 0;
  }
  return std::nullopt;
}

// Raises the last byte that can grow and still leave valid UTF-8: `az` becomes `a{`. A byte
// without such a value is put back, not zeroed, and the one before it is tried, so `a` followed by
// 7F becomes `b` followed by 7F. The length stays the same.
std::optional<std::string> increment_utf8_bound(std::string text) {
  for (size_t i = text.size(); i-- > 0;) {
    auto& b = reinterpret_cast<unsigned char&>(text[i]);
    const unsigned char original = b;
    while (b < 0xFF) {
      ++b;
      if (base::is_valid_utf8(text)) return text;
    }
    b = original;
  }
  return std::nullopt;
}

// Treats the arrays as pieces of one page: null counts are summed and the bounds span all of them.
// No arrays, a type that differs from the first array's, or an unsupported type is an internal
// error.
Result<StatisticsRow> collect_page_statistics(std::span<const ArrayRef> arrays) {
  if (arrays.empty())
    return std::unexpected(QuarnError::internal("No arrays to collect statistics from"));
  const DataType& type = arrays[0]->type();
  StatisticsRow row;
  for (const ArrayRef& array : arrays) {
    if (array->type() != type)
      return std::unexpected(
          QuarnError::internal(fmt::format("Unable to downcast {} to {} for statistics",
                                           array->type().to_string(), type.to_string())));
    row.null_count += array->null_count();
  }
  auto bounds = page_bounds(type, arrays);
  if (!bounds)
    return std::unexpected(
        QuarnError::internal(fmt::format("No statistics for data type {}", type.to_string())));
  std::tie(row.min_value, row.max_value) = std::move(*bounds);
  return row;
}

// The three lists grow together, so position i in each belongs to the same page.
void StatisticsBuilder::append(StatisticsRow row) {
  null_counts.push_back(row.null_count);
  min_values.push_back(std::move(row.min_value));
  max_values.push_back(std::move(row.max_value));
}

// None when there are no ids to collect for or none of them leads to a supported leaf; absent
// `field_ids` means every field of the schema.
std::optional<StatisticsCollector> StatisticsCollector::create(
    const quarn_core::Schema& schema, const std::optional<std::vector<int32_t>>& field_ids) {
  const std::vector<int32_t> ids =
      field_ids ? *field_ids : quarn_core::field_ids_pre_order(schema.fields);
  if (ids.empty()) return std::nullopt;
  const quarn_core::Schema projected =
      quarn_core::schema_project_by_ids(schema, std::set<int32_t>(ids.begin(), ids.end()), true);
  StatisticsCollector collector;
  for (const Field& field : projected.fields) add_builders(field, collector.builders_);
  if (collector.builders_.empty()) return std::nullopt;
  return collector;
}

// Map nodes do not move, so the pointer stays valid while the entry exists; `collect` holds such
// pointers until it appends.
StatisticsBuilder* StatisticsCollector::find_statistics_builder(int32_t field_id) {
  auto it = builders_.find(field_id);
  return it == builders_.end() ? nullptr : &it->second;
}

Result<void> StatisticsCollector::collect(const quarn_core::Schema& schema,
                                          std::span<const columnar::RecordBatchRef> batches) {
  // All batches together make one page, so one row per field. Fields are pushed in reverse so that
  // the stack yields them in schema order, and a field missing from even one batch is left out of
  // this page.
  std::vector<std::pair<const Field*, std::vector<ArrayRef>>> stack;
  for (auto field = schema.fields.rbegin(); field != schema.fields.rend(); ++field) {
    std::vector<ArrayRef> arrays;
    for (const auto& batch : batches)
      if (auto index = batch->schema()->index_of(field->name))
        arrays.push_back(batch->column(*index));
    if (arrays.size() == batches.size()) stack.emplace_back(&*field, std::move(arrays));
  }
  // Appended only once every row is collected, so a failure leaves all builders even.
  std::vector<std::pair<StatisticsBuilder*, StatisticsRow>> rows;
  while (!stack.empty()) {
    auto [field, arrays] = std::move(stack.back());
    stack.pop_back();
    const DataType& type = arrays[0]->type();
    // A struct yields no row; its children replace it on the stack under the same rule, present in
    // every array or left out.
    if (type.id() == TypeId::Struct) {
      for (auto child = field->children.rbegin(); child != field->children.rend(); ++child) {
        std::vector<ArrayRef> columns;
        for (const ArrayRef& a : arrays)
          if (auto column =
                  columnar::downcast<columnar::StructArray>(a)->field_by_name(child->name))
            columns.push_back(std::move(column));
        if (columns.size() == arrays.size()) stack.emplace_back(&*child, std::move(columns));
      }
      continue;
    }
    if (is_skipped_nested(type)) continue;
    StatisticsBuilder* builder = find_statistics_builder(field->id);
    if (!builder) continue;
    QUARN_ASSIGN_OR_RETURN(StatisticsRow row, collect_page_statistics(arrays));
    rows.emplace_back(builder, std::move(row));
  }
  for (auto& [builder, row] : rows) builder->append(std::move(row));
  return {};
}

Result<columnar::RecordBatchRef> StatisticsCollector::finish() const {
  columnar::Fields columns_fields;
  std::vector<ArrayRef> columns;
  // Builders are visited in ascending field id, and the id in decimal names the column. They need
  // equal numbers of rows, as the columns of a record batch share one length.
  for (const auto& [id, builder] : builders_) {
    const bool nullable = statistics_bound_nullable(builder.type, builder.field.nullable);
    columnar::Fields children{columnar::Field::make("null_count", DataType::int64(), false),
                              columnar::Field::make("min_value", builder.type, nullable),
                              columnar::Field::make("max_value", builder.type, nullable)};
    auto bound_column = [&](const std::vector<ArrayRef>& values) -> Result<ArrayRef> {
      // Before any page is collected there is nothing to join, so the column's type comes from the
      // builder.
      if (values.empty()) return columnar::new_empty_array(builder.type);
      QUARN_ASSIGN_OR_RETURN(ArrayRef column, columnar::compute::concat(values));
      return column;
    };
    QUARN_ASSIGN_OR_RETURN(ArrayRef min, bound_column(builder.min_values));
    QUARN_ASSIGN_OR_RETURN(ArrayRef max, bound_column(builder.max_values));
    ArrayRef counts = columnar::Int64Array::from(std::span<const int64_t>(builder.null_counts));
    QUARN_ASSIGN_OR_RETURN(ArrayRef column,
                           columnar::StructArray::make(children, {counts, min, max}));
    columns_fields.push_back(
        columnar::Field::make(std::to_string(id), DataType::struct_(children), false));
    columns.push_back(std::move(column));
  }
  QUARN_ASSIGN_OR_RETURN(
      auto batch,
      columnar::RecordBatch::make(columnar::Schema::make(columns_fields), std::move(columns)));
  return batch;
}

namespace {

// Moves a bound just far enough to take in 0: min 3 becomes 0, max -2 becomes 0, min -5 stays. A
// floating min not below zero becomes -0.0 and a max not above it 0.0, as in `float_bounds`. The
// value goes through memcpy because the slot is plain bytes with no promised alignment.
template <class T>
void take_in_zero(uint8_t* slot, bool is_min) {
  T v;
  std::memcpy(&v, slot, sizeof(T));
  if constexpr (std::is_floating_point_v<T>) {
    if (is_min && !(v < T(0))) v = -T(0);
    if (!is_min && !(v > T(0))) v = T(0);
  } else {
    if (is_min && v > T(0)) v = T(0);
    if (!is_min && v < T(0)) v = T(0);
  }
  std::memcpy(slot, &v, sizeof(T));
}

// Widens the valid bounds of `rows` to take in 0; false for a type this does not know.
bool widen_bounds(columnar::ArrayData& bounds, const std::vector<int64_t>& rows, bool is_min) {
  const TypeId id = bounds.type.id();
  // Works on a copy that is installed only at the end, so a false return leaves `bounds` as it was
  // and the stored array's buffer is not written.
  std::vector<uint8_t> bytes(bounds.buffers[0].data(),
                             bounds.buffers[0].data() + bounds.buffers[0].size());
  for (int64_t row : rows) {
    // Buffer positions count from before a sliced array's first row: at offset 2, row 3 is slot 5.
    const int64_t slot = bounds.offset + row;
    if (bounds.nulls && !columnar::bit_util::get_bit(bounds.nulls->data(), slot)) continue;
    if (id == TypeId::Boolean) {
      // Booleans are packed eight to a byte: slot 10 is bit 2 of byte 1. Clearing it makes min
      // false; max needs no change, since false is the least value.
      if (is_min) bytes[size_t(slot / 8)] &= uint8_t(~(1u << (slot % 8)));
      continue;
    }
    const auto width = bounds.type.primitive_width();
    if (!width || size_t((slot + 1) * *width) > bytes.size()) return false;
    uint8_t* at = bytes.data() + slot * *width;
    const columnar::DataType& type = bounds.type;
    if (type.is_unsigned_integer()) {
      if (is_min) std::memset(at, 0, size_t(*width));
    } else if (type.is_floating() && *width == 4) {
      take_in_zero<float>(at, is_min);
    } else if (type.is_floating() && *width == 8) {
      take_in_zero<double>(at, is_min);
    } else if (!type.is_signed_integer() && id != TypeId::Date32 && id != TypeId::Date64 &&
               id != TypeId::Decimal128) {
      return false;
    } else if (*width == 1) {
      take_in_zero<int8_t>(at, is_min);
    } else if (*width == 2) {
      take_in_zero<int16_t>(at, is_min);
    } else if (*width == 4) {
      take_in_zero<int32_t>(at, is_min);
    } else if (*width == 8) {
      take_in_zero<int64_t>(at, is_min);
    } else if (*width == 16) {
      take_in_zero<columnar::int128_t>(at, is_min);
    } else {
      return false;
    }
  }
  bounds.buffers[0] = columnar::Buffer::from_vector(std::move(bytes));
  return true;
}

// The fixed-width types whose nulls are taken to read back as zeros; text and binary are left out.
bool keeps_no_nulls(const columnar::DataType& type) {
  return supports_page_statistics(type) && !type.is_binary_like();
}

}  // namespace

namespace {

// The column with its pages' nulls read as zeros, or none when it stays as stored.
Result<std::optional<ArrayRef>> column_as_read(const ArrayRef& column) {
  const auto* st = dynamic_cast<const columnar::StructArray*>(column.get());
  if (st == nullptr || st->num_fields() != 3 || !keeps_no_nulls(st->field(1)->type()))
    return std::nullopt;
  auto counts = columnar::downcast<columnar::Int64Array>(st->field(0));
  if (!counts) return std::nullopt;
  std::vector<int64_t> rows;
  std::vector<int64_t> new_counts(counts->values().begin(), counts->values().end());
  for (int64_t r = 0; r < counts->length(); ++r) {
    // A page with nulls is described as one holding zeros in their place: stored count 2, min 5,
    // max 9 become count 0, min 0, max 9.
    if (!counts->is_null(r) && new_counts[size_t(r)] > 0) {
      rows.push_back(r);
      new_counts[size_t(r)] = 0;
    }
  }
  if (rows.empty()) return std::nullopt;
  columnar::ArrayData min = st->field(1)->data();
  columnar::ArrayData max = st->field(2)->data();
  // Both bounds must widen before the new counts are used; otherwise a count of 0 could stand
  // beside bounds that leave out zero.
  if (!widen_bounds(min, rows, true) || !widen_bounds(max, rows, false)) return std::nullopt;
  columnar::ArrayData count_data = counts->data();
  count_data.buffers[0] = columnar::Buffer::from_vector(std::move(new_counts));
  count_data.offset = 0;
  std::vector<ArrayRef> children = {columnar::make_array(std::move(count_data)),
                                    columnar::make_array(std::move(min)),
                                    columnar::make_array(std::move(max))};
  auto rebuilt = columnar::StructArray::make(st->fields(), std::move(children), st->nulls());
  if (!rebuilt) return std::unexpected(quarn_core::arrow_error_to_quarn_error(rebuilt.error()));
  return std::optional<ArrayRef>(std::move(*rebuilt));
}

}  // namespace

Result<columnar::RecordBatchRef> statistics_as_read(const columnar::RecordBatchRef& stats) {
  std::vector<ArrayRef> columns;
  bool changed = false;
  for (int c = 0; c < stats->num_columns(); ++c) {
    QUARN_ASSIGN_OR_RETURN(std::optional<ArrayRef> read, column_as_read(stats->column(c)));
    changed = changed || read.has_value();
    columns.push_back(read ? std::move(*read) : stats->column(c));
  }
  // With nothing changed the caller gets the same batch back, not a rebuilt one.
  if (!changed) return stats;
  auto batch = columnar::RecordBatch::make(stats->schema(), std::move(columns));
  if (!batch) return std::unexpected(quarn_core::arrow_error_to_quarn_error(batch.error()));
  return std::move(*batch);
}

}  // namespace quarn_file
