/*
 * Turns rows of lists into rows of single items and leaves indexing and searching to a bitmap
 * index over those items. Training and updating both pass their batches through the same
 * flattening stream, so each item keeps the other columns of the row it came from. A search runs
 * one equality lookup per label against the wrapped index and merges the row sets as they arrive.
 * Errors from the input, the columnar library and the wrapped index end the operation and go back
 * to the caller.
 */
#include "quarn-index/scalar/label_list.h"

#include <fmt/format.h>

#include <vector>

#include "platform/columnar/compute/selection.h"

namespace quarn_index {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::RecordBatchRef;
using columnar::TypeId;
using quarn_core::RowIdTreeMap;
using runtime::StreamItem;

// The default argument is evaluated at the call, so the error carries the place of the failing
// columnar call and not this helper's.
QuarnError arrow(const columnar::Error& error, SourceLocation where = SourceLocation::current()) {
  return quarn_core::arrow_error_to_quarn_error(error, where);
}

bool is_list(const DataType& type) {
  return type.id() == TypeId::List || type.id() == TypeId::LargeList;
}

// The take positions (row i once per item of row i) and the items' slice of one list array.
template <class ListArray>
Result<std::pair<ArrayRef, ArrayRef>> flatten(const ListArray& lists) {
  // Offsets [2, 4, 4, 7] give positions 0, 0, 2, 2, 2 and the values slice of 5 items from 2: the
  // empty row 1 adds nothing. The list validity is not consulted, just the offsets.
  const auto offsets = lists.value_offsets();
  std::vector<uint64_t> positions;
  // Without this return, front() and back() below would read an empty range.
  if (offsets.empty()) {
    return std::pair{ArrayRef(columnar::UInt64Array::from(std::move(positions))),
                     lists.values()->slice(0, 0)};
  }
  const int64_t first = int64_t(offsets.front());
  const int64_t end = int64_t(offsets.back());
  // A negative span cast to size_t would ask for a huge reservation, hence the floor of zero.
  positions.reserve(size_t(std::max<int64_t>(end - first, 0)));
  for (size_t row = 0; row + 1 < offsets.size(); ++row) {
    for (auto item = offsets[row]; item < offsets[row + 1]; ++item) positions.push_back(row);
  }
  // The slice starts at the first offset, which need not be zero, so that item k of the slice
  // belongs to the row at positions[k].
  return std::pair{ArrayRef(columnar::UInt64Array::from(std::move(positions))),
                   lists.values()->slice(first, end - first)};
}

Result<RecordBatchRef> unnest_batch(const columnar::RecordBatch& batch) {
  if (batch.num_columns() < 1 || !is_list(batch.column(0)->type())) {
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "a label list is trained from a List or LargeList column, got {}",
        batch.schema()->to_string())));
  }
  const ArrayRef& list = batch.column(0);
  // Filled by one of two instantiations, because the two list types are separate array classes;
  // the type check above leaves no third case.
  std::pair<ArrayRef, ArrayRef> flat;
  if (list->type().id() == TypeId::List) {
    QUARN_ASSIGN_OR_RETURN(flat, flatten(*columnar::downcast<columnar::ListArray>(list)));
  } else {
    QUARN_ASSIGN_OR_RETURN(flat, flatten(*columnar::downcast<columnar::LargeListArray>(list)));
  }
  const columnar::FieldRef& list_field = batch.schema()->field(0);
  const columnar::FieldRef& item_field = list->type().value_field();
  std::vector<columnar::FieldRef> fields{columnar::Field::make(
      list_field->name(), item_field->type(), list_field->nullable() || item_field->nullable())};
  std::vector<columnar::FieldRef> rest_fields;
  std::vector<ArrayRef> rest;
  for (int column = 1; column < batch.num_columns(); ++column) {
    rest_fields.push_back(batch.schema()->field(column));
    rest.push_back(batch.column(column));
  }
  std::vector<ArrayRef> columns{flat.second};
  // A batch with nothing but the list column skips the take, and its output is the items alone.
  if (!rest.empty()) {
    auto others = columnar::RecordBatch::make(columnar::Schema::make(rest_fields), rest);
    if (!others) return std::unexpected(arrow(others.error()));
    // Repeats each remaining row once per item by taking it at the flattened positions, which
    // gives these columns the same length as the items.
    auto taken = columnar::compute::take_record_batch(**others, *flat.first);
    if (!taken) return std::unexpected(arrow(taken.error()));
    for (int column = 0; column < (*taken)->num_columns(); ++column) {
      columns.push_back((*taken)->column(column));
    }
  }
  // Fields must follow the order of the columns: the item first, then the rest in their input
  // order.
  fields.insert(fields.end(), rest_fields.begin(), rest_fields.end());
  auto out = columnar::RecordBatch::make(columnar::Schema::make(std::move(fields)),
                                         std::move(columns));
  if (!out) return std::unexpected(arrow(out.error()));
  return std::move(*out);
}

}  // namespace

Result<DataType> list_item_type(const DataType& list_type) {
  if (!is_list(list_type)) {
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "a label list needs a List or LargeList column, got {}", list_type.to_string())));
  }
  return list_type.value_field()->type();
}

BatchStream unnest_list_stream(BatchStream input) {
  // The closure owns the input and pulls one batch per call. The done flag makes an error the last
  // element: it is handed out once, and later calls end the stream without touching the input
  // again.
  return BatchStream::from_fn([input = std::move(input), done = false]() mutable
                              -> StreamItem<RecordBatchRef, QuarnError> {
    if (done) return std::nullopt;
    auto item = input.next();
    if (!item) return std::nullopt;
    if (!item->has_value()) {
      done = true;
      return item;
    }
    auto flat = unnest_batch(***item);
    if (!flat) done = true;
    return flat;
  });
}

// Flattening keeps the order of the wrapped stream's rows and of the items inside each list; it
// does not sort by item value.
Result<BatchStream> ListItemTrainingSource::ordered_chunks(uint32_t chunk_size) {
  QUARN_ASSIGN_OR_RETURN(BatchStream lists, inner_.ordered_chunks(chunk_size));
  return unnest_list_stream(std::move(lists));
}

Result<BatchStream> ListItemTrainingSource::unordered_chunks(uint32_t chunk_size) {
  QUARN_ASSIGN_OR_RETURN(BatchStream lists, inner_.unordered_chunks(chunk_size));
  return unnest_list_stream(std::move(lists));
}

Result<void> build_label_list_index(TrainingData& source, const DataType& list_type,
                                    const IndexFileStore& dest) {
  // Resolved first, so that a column type that is no list fails before any training data is read.
  QUARN_ASSIGN_OR_RETURN(DataType item_type, list_item_type(list_type));
  // Holds a reference to the source, which therefore has to outlive the build call below.
  ListItemTrainingSource items(source);
  return build_bitmap_index(items, item_type, dest);
}

uint64_t LabelListIndex::deep_size_of_children(DeepSizeContext& context) const {
  // An index already counted in this pass adds nothing, so sharing it does not count it twice.
  if (!context.first_visit(values_index_.get())) return 0;
  // The object's own size is added just for a BitmapIndex; any other wrapped type contributes its
  // children alone.
  const uint64_t own = values_index_->as_any().as<BitmapIndex>() ? sizeof(BitmapIndex) : 0;
  return own + values_index_->deep_size_of_children(context);
}

Result<std::shared_ptr<const VectorIndexOps>> LabelListIndex::as_vector_index() const {
  return std::unexpected(not_a_vector_index(EngineIndexType::LabelList));
}

std::string LabelListIndex::debug() const {
  return fmt::format("LabelListIndex {{ values_index: {} }}", values_index_->debug());
}

Result<SearchOutcome> LabelListIndex::search(const IndexQuery& query) const {
  const auto* labels = query.as_any().as<LabelListQuery>();
  if (labels == nullptr) {
    return std::unexpected(QuarnError::internal(
        fmt::format("LabelList index was given a query it does not answer: {}", query.debug())));
  }
  const bool any = labels->kind() == LabelListQuery::Kind::HasAnyLabel;
  if (labels->labels().empty()) {
    if (any) return SearchOutcome::exact({});
    return std::unexpected(
        quarn_core::invalid_input_error("a query for all of some labels needs at least one label"));
  }
  // Unset until the first label's set arrives. Starting from an empty set would make every
  // intersection empty. With sets {1, 2} and {2, 3}, any gives {1, 2, 3} and all gives {2}; a
  // repeated label changes neither.
  std::optional<RowIdTreeMap> result;
  for (const auto& label : labels->labels()) {
    QUARN_ASSIGN_OR_RETURN(SearchOutcome found,
                           values_index_->search(SargableQuery::equals(label)));
    // The merged set is returned as exact, which holds only if each part is exact.
    if (found.kind != SearchOutcomeKind::Exact) {
      return std::unexpected(
          QuarnError::internal("Label list sub-index should return exact results"));
    }
    if (!result) {
      result.emplace(std::move(found.row_ids));
    } else if (any) {
      result->union_in_place(std::move(found.row_ids));
    } else {
      result->intersect_in_place(std::move(found.row_ids));
    }
  }
  // Holds a value here, since an empty label list has already returned and the first pass of the
  // loop sets it.
  return SearchOutcome::exact(std::move(*result));
}

Result<void> LabelListIndex::update(BatchStream new_data, const IndexFileStore& dest) const {
  // Flattened just as in training, so the wrapped index receives items and row ids, never lists.
  return values_index_->update(unnest_list_stream(std::move(new_data)), dest);
}

Result<std::shared_ptr<const LabelListIndex>> label_list_load(
    std::shared_ptr<const IndexFileStore> store) {
  QUARN_ASSIGN_OR_RETURN(auto values, bitmap_load(std::move(store)));
  return std::make_shared<const LabelListIndex>(std::move(values));
}

}  // namespace quarn_index
