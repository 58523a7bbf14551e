/*
 * Trains, loads, searches and rewrites an index from each distinct column value to the set of row
 * ids that hold it. Training, remap and update each gather one ordered map in memory and hand it
 * to `write_bitmap_file`, which creates the file only once the map has become a batch.
 * `bitmap_load` reads that batch back whole and sends the null key to a set of its own, so the
 * ordered map that ranges walk holds no nulls. A search collects pointers to the matching sets and
 * unions them. Remap and update build new maps, which leaves the loaded index as it was.
 */
#include "quarn-index/scalar/bitmap.h"

#include <fmt/format.h>

#include <vector>

#include "platform/base/overloaded.h"
#include "platform/columnar/builder.h"
#include "platform/columnar/compute/selection.h"

namespace quarn_index {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::RecordBatchRef;
using quarn_core::RowIdTreeMap;
using query::ScalarValue;

constexpr std::string_view kKeysColumn = "keys";
constexpr std::string_view kBitmapsColumn = "bitmaps";

QuarnError arrow(const columnar::Error& error, SourceLocation where = SourceLocation::current()) {
  return quarn_core::arrow_error_to_quarn_error(error, where);
}

QuarnError bad_file(std::string_view what, SourceLocation where = SourceLocation::current()) {
  return QuarnError::index(
      fmt::format("{} is not a bitmap index file: {}", kBitmapLookupFile, what), where);
}

Result<ScalarValue> scalar_at(const ArrayRef& array, int64_t row) {
  auto value = ScalarValue::from_array(array, row);
  if (!value)
    return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(value.error())));
  return std::move(*value);
}

// The fixed record of a scalar value plus the heap bytes it owns.
uint64_t scalar_memory_size(const ScalarValue& value) {
  return sizeof(ScalarValue) + uint64_t(value.to_array()->array_memory_size());
}

// The union of `sets`, fragment by fragment: each fragment's bitmaps are OR-ed into one,
// and a whole-fragment selection in any set selects the whole fragment.
RowIdTreeMap union_of(const std::vector<const RowIdTreeMap*>& sets) {
  // An engaged bitmap gathers offsets; an empty optional means the whole fragment and is final.
  // Uniting {fragment 0: 1, 2} with {fragment 0: 2, 5; fragment 1: whole} gives 1, 2, 5 for
  // fragment 0 and none for fragment 1.
  std::map<uint32_t, std::optional<quarn_core::Bitmap32>> fragments;  // none: whole
  for (const RowIdTreeMap* set : sets) {
    for (const auto& [fragment, selection] : set->fragments()) {
      // A new slot starts as an engaged, empty bitmap. Starting from an empty optional would read
      // as a whole fragment at the next line.
      auto [slot, fresh] = fragments.try_emplace(fragment, quarn_core::Bitmap32());
      if (!slot->second) continue;
      if (selection.is_whole()) {
        slot->second.reset();
      } else {
        *slot->second |= *selection.offsets();
      }
    }
  }
  RowIdTreeMap result;
  for (auto& [fragment, offsets] : fragments) {
    if (offsets) {
      result.insert_bitmap(fragment, std::move(*offsets));
    } else {
      result.insert_whole_fragment(fragment);
    }
  }
  return result;
}

// `set` with every row id passed through `mapping`, in ascending order of the old ids.
Result<RowIdTreeMap> remapped(const RowIdTreeMap& set, const RowIdMapping& mapping) {
  RowIdTreeMap result;
  for (const auto& [fragment, selection] : set.fragments()) {
    if (selection.is_whole()) {
      // Its rows cannot be listed, so they cannot be moved one by one.
      return std::unexpected(QuarnError::index(fmt::format(
          "a bitmap index selecting the whole fragment {} cannot be remapped", fragment)));
    }
    // A row id holds its fragment in the upper 32 bits and the offset in the lower 32: fragment 2,
    // offset 7 is 2 * 2^32 + 7 = 8589934599. The value is widened before the shift because
    // shifting a 32-bit integer by 32 is undefined.
    const uint64_t high = uint64_t{fragment} << 32;
    selection.offsets()->for_each([&](uint32_t offset) {
      // An empty answer drops the row; a row the mapping does not name keeps its id. The new id
      // goes in whole, since it may lie in another fragment than the old one.
      if (auto moved = remapped_row_id(mapping, high | offset)) result.insert(*moved);
    });
  }
  return result;
}

QuarnError not_supported(std::string message, SourceLocation where = SourceLocation::current()) {
  return QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError(std::move(message))), where);
}

}  // namespace

// ---- the file ----

Result<RecordBatchRef> bitmap_batch_from_map(const BitmapValueMap& map,
                                             const DataType& value_type) {
  ArrayRef keys;
  // With no keys there is no array to take a type from, so `value_type` supplies it. A file
  // without rows thereby still tells the loader the column's type.
  if (map.empty()) {
    keys = columnar::new_empty_array(value_type);
  } else {
    std::vector<ArrayRef> parts;
    parts.reserve(map.size());
    // Each key becomes an array of its own, joined below in map order. The bitmaps loop walks the
    // same map, and that shared order is all that pairs row i of one column with row i of the
    // other.
    for (const auto& [key, set] : map) parts.push_back(key.value().to_array());
    auto joined = columnar::compute::concat(parts);
    if (!joined) return std::unexpected(arrow(joined.error()));
    keys = std::move(*joined);
  }
  if (!(keys->type() == value_type)) {
    return std::unexpected(
        QuarnError::arrow(fmt::format("bitmap keys of type {} do not fit an index of type {}",
                                      keys->type().to_string(), value_type.to_string())));
  }
  columnar::BinaryBuilder bitmaps(int64_t(map.size()));
  std::vector<uint8_t> bytes;
  for (const auto& [key, set] : map) {
    bytes.clear();
    set.serialize(bytes);
    bitmaps.append(std::span<const uint8_t>(bytes));
  }
  auto bitmaps_array = bitmaps.try_finish();
  if (!bitmaps_array) return std::unexpected(arrow(bitmaps_array.error()));
  // Keys must be nullable because the null values' row has a null key. The loader goes by column
  // position, so keys come first and bitmaps second.
  auto schema = columnar::Schema::make({
      columnar::Field::make(std::string(kKeysColumn), value_type, true),
      columnar::Field::make(std::string(kBitmapsColumn), DataType::binary(), true),
  });
  auto batch = columnar::RecordBatch::make(schema, {std::move(keys), std::move(*bitmaps_array)});
  if (!batch) return std::unexpected(arrow(batch.error()));
  return std::move(*batch);
}

Result<void> write_bitmap_file(const BitmapValueMap& map, const DataType& value_type,
                               const IndexFileStore& dest) {
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch, bitmap_batch_from_map(map, value_type));
  QUARN_ASSIGN_OR_RETURN(auto writer, dest.create_file(kBitmapLookupFile, *batch->schema()));
  QUARN_TRY(writer->write_batch(*batch));
  return writer->finish();
}

// ---- training ----

Result<void> add_bitmap_rows(BatchStream rows, const DataType& value_type, BitmapValueMap& map) {
  while (auto item = rows.next()) {
    // Rows of earlier batches stay in `map` when a later item fails. Both callers in this file
    // return at once and drop the map, so a partly filled one is never written.
    if (!item->has_value()) return std::unexpected(std::move(*item).error());
    const RecordBatchRef& batch = **item;
    if (batch->num_columns() < 2 || !(batch->column(0)->type() == value_type)) {
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("rows for a bitmap index of {} values must be (values, row ids), got {}",
                      value_type.to_string(), batch->schema()->to_string())));
    }
    auto ids = columnar::downcast<columnar::UInt64Array>(batch->column(1));
    if (!ids || ids->null_count() > 0) {
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("row ids of a bitmap index must be UInt64 without nulls, got {}",
                      batch->column(1)->type().to_string())));
    }
    const ArrayRef& values = batch->column(0);
    // Neighbouring rows often share their value: the last key found is tried first.
    RowIdTreeMap* last_set = nullptr;
    // Values 5 5 7 5 take three map lookups: the first row, the 7, and the last 5, which no longer
    // matches the remembered key. The memory does not carry over to the next batch.
    std::optional<OrderableScalarValue> last_key;
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      QUARN_ASSIGN_OR_RETURN(ScalarValue value, scalar_at(values, row));
      OrderableScalarValue key(std::move(value));
      // A skip needs equality in the order and as a plain value. Failing either only costs a
      // lookup, and the map goes by the order alone: 0.0 after -0.0 reaches the same set.
      if (!last_key || !(*last_key == key) || !(last_key->value() == key.value())) {
        // The lookup copies the key, so it must come before the next line moves it away.
        last_set = &map[key];
        last_key.emplace(std::move(key));
      }
      last_set->insert(ids->value(row));
    }
  }
  return {};
}

Result<void> build_bitmap_index(TrainingData& source, const DataType& value_type,
                                const IndexFileStore& dest) {
  QUARN_ASSIGN_OR_RETURN(BatchStream rows, source.unordered_chunks(kBitmapTrainingChunkSize));
  BitmapValueMap map;
  QUARN_TRY(add_bitmap_rows(std::move(rows), value_type, map));
  return write_bitmap_file(map, value_type, dest);
}

// ---- loading ----

Result<std::shared_ptr<const BitmapIndex>> bitmap_load(
    std::shared_ptr<const IndexFileStore> store) {
  QUARN_ASSIGN_OR_RETURN(auto reader, store->open_file(kBitmapLookupFile));
  const uint64_t rows = reader->row_count();
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch, reader->read_rows(0, rows));
  if (batch->num_columns() < 2) {
    return std::unexpected(
        bad_file(fmt::format("it has {} columns, 2 are needed", batch->num_columns())));
  }
  DataType value_type = batch->column(0)->type();
  if (rows == 0) {
    return std::make_shared<const BitmapIndex>(BitmapIndex::IndexMap{}, RowIdTreeMap{},
                                               std::move(value_type), 0, std::move(store));
  }
  auto bitmaps = columnar::downcast<columnar::BinaryArray>(batch->column(1));
  if (!bitmaps) {
    return std::unexpected(bad_file(
        fmt::format("\"bitmaps\" must be Binary, got {}", batch->column(1)->type().to_string())));
  }
  BitmapIndex::IndexMap index_map;
  RowIdTreeMap null_map;
  uint64_t size_bytes = 0;
  for (int64_t row = 0; row < batch->num_rows(); ++row) {
    QUARN_ASSIGN_OR_RETURN(ScalarValue key, scalar_at(batch->column(0), row));
    RowIdTreeMap set;
    if (!bitmaps->is_null(row)) {
      auto bytes = bitmaps->value_bytes(row);
      auto decoded = RowIdTreeMap::from_bytes(bytes);
      if (!decoded) {
        return std::unexpected(bad_file(fmt::format("the set of row {} does not deserialise: {}",
                                                    row, decoded.error().to_string())));
      }
      set = std::move(*decoded);
      size_bytes += bytes.size();
    }
    // Measured before the key is moved below. Together with the serialised bytes this is the size
    // reported later, so a size call need not walk the sets.
    size_bytes += scalar_memory_size(key);
    if (key.is_null()) {
      null_map = std::move(set);
      continue;
    }
    // A repeated key replaces the earlier set. Keys that differ in their bits but are one
    // value in the order share a set: a file written while -0.0 and 0.0 (or NaNs of either
    // sign) were keys of their own holds one row for each.
    OrderableScalarValue orderable(std::move(key));
    // `try_emplace` copies `orderable`, which leaves it intact for the comparison on the next
    // line. An entry that is not fresh keeps the key it was first stored under.
    auto [entry, fresh] = index_map.try_emplace(orderable);
    if (fresh || entry->first.value() == orderable.value()) {
      entry->second = std::move(set);
    } else {
      // Rows -0.0 with {0} and 0.0 with {1} end as one entry with {0, 1}. The union is built in a
      // map of its own before the assignment, so the old set can be one of its inputs.
      entry->second = union_of({&entry->second, &set});
    }
  }
  return std::make_shared<const BitmapIndex>(std::move(index_map), std::move(null_map),
                                             std::move(value_type), size_bytes, std::move(store));
}

// ---- the loaded index ----

uint64_t BitmapIndex::deep_size_of_children(DeepSizeContext& context) const {
  uint64_t size = index_map_size_bytes_;
  // Indexes may share a store; the visit check keeps it from being counted twice within one
  // context.
  if (context.first_visit(store_.get())) size += store_->deep_size_of_children(context);
  return size;
}

Result<std::shared_ptr<const VectorIndexOps>> BitmapIndex::as_vector_index() const {
  return std::unexpected(not_a_vector_index(EngineIndexType::Bitmap));
}

Result<nlohmann::json> BitmapIndex::statistics() const {
  return nlohmann::json{{"num_bitmaps", uint64_t(index_map_.size())}};
}

Result<quarn_core::Bitmap32> BitmapIndex::calculate_included_frags() const {
  quarn_core::Bitmap32 fragments;
  for (const auto& [fragment, selection] : null_map_.fragments()) fragments.add(fragment);
  for (const auto& [key, set] : index_map_) {
    for (const auto& [fragment, selection] : set.fragments()) fragments.add(fragment);
  }
  return fragments;
}

std::string BitmapIndex::debug() const {
  const auto nulls = null_map_.len();
  return fmt::format("BitmapIndex {{ values: {}, null_rows: {}, value_type: {} }}",
                     index_map_.size(), nulls ? std::to_string(*nulls) : std::string("whole"),
                     value_type_.to_string());
}

Result<SearchOutcome> BitmapIndex::search(const IndexQuery& query) const {
  const auto* sargable = query.as_any().as<SargableQuery>();
  if (sargable == nullptr) {
    return std::unexpected(QuarnError::internal(
        fmt::format("Bitmap index was given a query it does not answer: {}", query.debug())));
  }
  using Q = SargableQuery;
  // Borrows a set from the index instead of copying it; a null pointer means the value is absent.
  // Nulls are diverted first because the loader never puts them into `index_map_`.
  auto set_of = [&](const ScalarValue& value) -> const RowIdTreeMap* {
    if (value.is_null()) return &null_map_;
    auto found = index_map_.find(OrderableScalarValue(value));
    return found == index_map_.end() ? nullptr : &found->second;
  };
  return std::visit(
      base::Overloaded{
          [&](const Q::Equals& q) -> Result<SearchOutcome> {
            const RowIdTreeMap* set = set_of(q.value);
            return SearchOutcome::exact(set ? *set : RowIdTreeMap{});
          },
          [&](const Q::IsNull&) -> Result<SearchOutcome> {
            return SearchOutcome::exact(null_map_);
          },
          [&](const Q::IsIn& q) -> Result<SearchOutcome> {
            std::vector<const RowIdTreeMap*> sets;
            for (const auto& value : q.values) {
              if (const RowIdTreeMap* set = set_of(value)) sets.push_back(set);
            }
            return SearchOutcome::exact(union_of(sets));
          },
          [&](const Q::Range& q) -> Result<SearchOutcome> {
            const Bound& lower = q.lower;
            const Bound& upper = q.upper;
            if (!lower.is_unbounded() && !upper.is_unbounded()) {
              // Checked first: the walk's start would otherwise lie past its end.
              const auto order =
                  OrderableScalarValue(lower.value) <=> OrderableScalarValue(upper.value);
              const bool excluded =
                  lower.kind == Bound::Kind::Excluded || upper.kind == Bound::Kind::Excluded;
              // Over the keys 3 5 7, (5, 5) would start at 7 and end at 5, and so would [7, 3]; a
              // walk from there never meets its end. [5, 5] passes.
              if (order > 0 || (order == 0 && excluded)) return SearchOutcome::exact({});
            }
            auto first = index_map_.begin();
            if (!lower.is_unbounded()) {
              const OrderableScalarValue key(lower.value);
              // `lower_bound` gives the first key not below the bound, `upper_bound` the first key
              // above it. Over 1 2 3 5 7, [2, 5) starts at 2 and (2, 5) at 3.
              first = lower.kind == Bound::Kind::Included ? index_map_.lower_bound(key)
                                                          : index_map_.upper_bound(key);
            }
            auto last = index_map_.end();
            if (!upper.is_unbounded()) {
              const OrderableScalarValue key(upper.value);
              // `last` is one past the final match, so the two functions swap roles: [2, 5) ends
              // at 5, itself not visited, and [2, 5] ends at 7.
              last = upper.kind == Bound::Kind::Included ? index_map_.upper_bound(key)
                                                         : index_map_.lower_bound(key);
            }
            std::vector<const RowIdTreeMap*> sets;
            for (auto entry = first; entry != last; ++entry) sets.push_back(&entry->second);
            return SearchOutcome::exact(union_of(sets));
          },
          [&](const Q::FullTextSearch&) -> Result<SearchOutcome> {
            return std::unexpected(
                not_supported("full text search is not supported for bitmap indexes"));
          },
      },
      sargable->kind());
}

Result<void> BitmapIndex::remap(const RowIdMapping& mapping, const IndexFileStore& dest) const {
  BitmapValueMap map;
  for (const auto& [key, set] : index_map_) {
    QUARN_ASSIGN_OR_RETURN(RowIdTreeMap moved, remapped(set, mapping));
    map.emplace(key, std::move(moved));
  }
  QUARN_ASSIGN_OR_RETURN(RowIdTreeMap nulls, remapped(null_map_, mapping));
  map.emplace(OrderableScalarValue(ScalarValue::null(value_type_)), std::move(nulls));
  return write_bitmap_file(map, value_type_, dest);
}

Result<void> BitmapIndex::update(BatchStream new_data, const IndexFileStore& dest) const {
  BitmapValueMap map(index_map_.begin(), index_map_.end());
  // The old null rows must go in before the new data. New nulls then find this entry and join it;
  // emplaced afterwards, the old rows would be dropped, because `emplace` leaves an existing key
  // alone.
  map.emplace(OrderableScalarValue(ScalarValue::null(value_type_)), null_map_);
  QUARN_TRY(add_bitmap_rows(std::move(new_data), value_type_, map));
  return write_bitmap_file(map, value_type_, dest);
}

}  // namespace quarn_index
