/*
 * Builds new arrays and batches from chosen slots of existing ones. take and filter first offer
 * each column to a direct kernel and, where it declines, describe the wanted slots as a RunList
 * for gather; the other operations use runs only, apart from concat of a single array. Runs name
 * rows, not values, so one list can serve all columns of a batch in take, filter and interleave.
 * Types are compared before a column is gathered, because gather leaves that check to its caller.
 */
#include "platform/columnar/compute/selection.h"

#include <vector>

#include "platform/columnar/compute/direct.h"
#include "platform/columnar/compute/gather.h"
#include "platform/columnar/compute/util.h"

namespace columnar::compute {

namespace {

using internal::RunList;

Result<ArrayRef> gather_array(const DataType& type, std::span<const ArrayData* const> sources,
                              const RunList& runs) {
  QUARN_ASSIGN_OR_RETURN(ArrayData data, internal::gather(type, sources, runs));
  return make_array(std::move(data));
}

// A shorter mask is let through, as its runs simply end early. A longer one must stop here, since
// runs_from_mask sees only the mask and could name slots past the end of the values.
Status check_mask(int64_t length, const BooleanArray& mask) {
  if (mask.length() > length) {
    return invalid_argument(
        fmt::format("Filter predicate of length {} is larger than target array of length {}",
                    mask.length(), length));
  }
  return {};
}

// The columns of `batch` selected by `direct` where it serves their layout, else by the
// runs that `make_runs` describes (built once, on first need).
template <class Direct, class MakeRuns>
Result<RecordBatchRef> select_batch(const RecordBatch& batch, int64_t rows, Direct direct,
                                    MakeRuns make_runs) {
  std::optional<RunList> runs;
  std::vector<ArrayRef> columns;
  columns.reserve(static_cast<size_t>(batch.num_columns()));
  for (const ArrayRef& column : batch.columns()) {
    // An empty result means that direct does not serve this layout and the column falls through to
    // the runs; a result that holds an error ends the whole call.
    if (auto done = direct(column->data())) {
      QUARN_ASSIGN_OR_RETURN(ArrayData data, std::move(*done));
      columns.push_back(make_array(std::move(data)));
      continue;
    }
    if (!runs) {
      QUARN_ASSIGN_OR_RETURN(runs, make_runs());
    }
    const ArrayData* source = &column->data();
    QUARN_ASSIGN_OR_RETURN(ArrayRef out, gather_array(column->type(), {&source, 1}, *runs));
    columns.push_back(std::move(out));
  }
  // Without columns the indices are still checked.
  if (batch.num_columns() == 0) QUARN_TRY(make_runs());
  // The row count is passed in because a batch without columns has no array to take it from.
  return std::make_shared<const RecordBatch>(batch.schema(), std::move(columns), rows);
}

// Both bounds are checked before the casts, the source first because it indexes lengths.
// Neighbouring rows merge in RunList: (0, 4), (0, 5), (1, 0) become a run of two slots from source
// 0 and a run of one slot from source 1.
Result<RunList> interleave_runs(std::span<const int64_t> lengths,
                                std::span<const InterleaveIndex> indices) {
  RunList runs;
  runs.reserve(indices.size());
  for (auto [source, row] : indices) {
    if (source >= lengths.size() || row >= static_cast<uint64_t>(lengths[source])) {
      return internal::compute_error(fmt::format(
          "Interleave index ({}, {}) out of bounds for {} inputs", source, row, lengths.size()));
    }
    runs.add(static_cast<int32_t>(source), static_cast<int64_t>(row), 1);
  }
  return runs;
}

// The returned pointers are borrowed from the arrays, which must stay alive until gather has
// finished with them. Types are compared with the first array's, and an empty input gives an empty
// list.
Result<std::vector<const ArrayData*>> same_typed_sources(std::span<const ArrayRef> arrays,
                                                         std::string_view verb) {
  std::vector<const ArrayData*> sources;
  sources.reserve(arrays.size());
  for (const ArrayRef& a : arrays) {
    if (!(a->type() == arrays[0]->type())) {
      return invalid_argument(fmt::format(
          "It is not possible to {} arrays of different data types.", verb));
    }
    sources.push_back(&a->data());
  }
  return sources;
}

// A gathered array can still point to its source's dictionary, so each dictionary found in the
// tree is gathered whole into a new one and the pointer swapped. The source's dictionary is const
// and stays unchanged.
void copy_dictionaries(ArrayData& data) {
  for (ArrayData& child : data.children) copy_dictionaries(child);
  if (!data.dictionary) return;
  RunList all;
  all.add(0, 0, data.dictionary->length);
  const ArrayData* source = data.dictionary.get();
  auto copied = internal::gather(data.dictionary->type, {&source, 1}, all);
  if (!copied) return;  // unreachable: the dictionary's own type gathers
  // Dictionary values may hold dictionaries of their own, which the copy could still share, so it
  // is walked before it becomes const.
  copy_dictionaries(*copied);
  data.dictionary = std::make_shared<const ArrayData>(std::move(*copied));
}

}  // namespace

Result<ArrayRef> take(const Array& values, const Array& indices) {
  if (auto direct = internal::take_direct(values.data(), indices.data())) {
    QUARN_ASSIGN_OR_RETURN(ArrayData data, std::move(*direct));
    return make_array(std::move(data));
  }
  QUARN_ASSIGN_OR_RETURN(RunList runs, internal::runs_from_indices(indices.data(), values.length()));
  const ArrayData* source = &values.data();
  return gather_array(values.type(), {&source, 1}, runs);
}

Result<RecordBatchRef> take_record_batch(const RecordBatch& batch, const Array& indices) {
  return select_batch(
      batch, indices.length(),
      [&](const ArrayData& column) { return internal::take_direct(column, indices.data()); },
      [&] { return internal::runs_from_indices(indices.data(), batch.num_rows()); });
}

Result<ArrayRef> filter(const Array& values, const BooleanArray& mask) {
  QUARN_TRY(check_mask(values.length(), mask));
  if (auto direct = internal::filter_direct(values.data(), mask.data())) {
    QUARN_ASSIGN_OR_RETURN(ArrayData data, std::move(*direct));
    return make_array(std::move(data));
  }
  RunList runs = internal::runs_from_mask(mask.data());
  const ArrayData* source = &values.data();
  return gather_array(values.type(), {&source, 1}, runs);
}

Result<RecordBatchRef> filter_record_batch(const RecordBatch& batch, const BooleanArray& mask) {
  QUARN_TRY(check_mask(batch.num_rows(), mask));
  return select_batch(
      batch, mask.true_count(),
      [&](const ArrayData& column) { return internal::filter_direct(column, mask.data()); },
      [&]() -> Result<RunList> { return internal::runs_from_mask(mask.data()); });
}

Result<ArrayRef> concat(std::span<const ArrayRef> arrays) {
  if (arrays.empty()) return invalid_argument("concat requires input of at least one array");
  if (arrays.size() == 1) return arrays[0];
  QUARN_ASSIGN_OR_RETURN(auto sources, same_typed_sources(arrays, "concatenate"));
  RunList runs;
  // Sources are numbered by position. RunList drops empty runs but the numbers still hold: lengths
  // 3, 0, 2 give runs from sources 0 and 2 only.
  for (size_t i = 0; i < arrays.size(); ++i) {
    runs.add(static_cast<int32_t>(i), 0, arrays[i]->length());
  }
  return gather_array(arrays[0]->type(), sources, runs);
}

Result<RecordBatchRef> concat_batches(const SchemaRef& schema,
                                      std::span<const RecordBatchRef> batches) {
  int n = schema->num_fields();
  // Every batch is checked before any column is copied. This comparison is looser than the one in
  // concat, and the result takes its field names from schema.
  for (size_t b = 0; b < batches.size(); ++b) {
    bool same = batches[b]->num_columns() == n;
    for (int c = 0; same && c < n; ++c) {
      same = batches[b]->column(c)->type().equals_ignoring_fields(schema->field(c)->type());
    }
    if (!same) {
      return invalid_argument(
          fmt::format("batches[{}] schema is different with argument schema.", b));
    }
  }
  int64_t rows = 0;
  for (const RecordBatchRef& b : batches) rows += b->num_rows();
  std::vector<ArrayRef> columns;
  // With no batches this still gathers zero slots for each field, which gives empty columns of the
  // schema's types.
  for (int c = 0; c < n; ++c) {
    std::vector<const ArrayData*> sources;
    RunList runs;
    for (const RecordBatchRef& b : batches) {
      // The source number is read before the push, so it is the index that this batch's column is
      // about to get.
      runs.add(static_cast<int32_t>(sources.size()), 0, b->num_rows());
      sources.push_back(&b->column(c)->data());
    }
    QUARN_ASSIGN_OR_RETURN(ArrayRef column,
                           gather_array(schema->field(c)->type(), sources, runs));
    columns.push_back(std::move(column));
  }
  return std::make_shared<const RecordBatch>(schema, std::move(columns), rows);
}

Result<ArrayRef> interleave(std::span<const ArrayRef> arrays,
                            std::span<const InterleaveIndex> indices) {
  if (arrays.empty()) {
    return invalid_argument("interleave requires input of at least one array");
  }
  QUARN_ASSIGN_OR_RETURN(auto sources, same_typed_sources(arrays, "interleave"));
  std::vector<int64_t> lengths;
  for (const ArrayRef& a : arrays) lengths.push_back(a->length());
  QUARN_ASSIGN_OR_RETURN(RunList runs, interleave_runs(lengths, indices));
  return gather_array(arrays[0]->type(), sources, runs);
}

Result<RecordBatchRef> interleave_record_batch(std::span<const RecordBatchRef> batches,
                                               std::span<const InterleaveIndex> indices) {
  if (batches.empty()) return invalid_argument("Cannot interleave zero RecordBatches");
  const SchemaRef& schema = batches[0]->schema();
  std::vector<int64_t> lengths;
  for (const RecordBatchRef& b : batches) {
    // The column count is checked first so that column(c) exists in each batch. Types are compared
    // later, column by column, so a bad index is reported before a type mismatch.
    if (b->num_columns() != schema->num_fields()) {
      return invalid_argument("It is not possible to interleave arrays of different data types.");
    }
    lengths.push_back(b->num_rows());
  }
  QUARN_ASSIGN_OR_RETURN(RunList runs, interleave_runs(lengths, indices));
  std::vector<ArrayRef> columns;
  for (int c = 0; c < schema->num_fields(); ++c) {
    std::vector<ArrayRef> column_inputs;
    for (const RecordBatchRef& b : batches) column_inputs.push_back(b->column(c));
    QUARN_ASSIGN_OR_RETURN(auto sources, same_typed_sources(column_inputs, "interleave"));
    QUARN_ASSIGN_OR_RETURN(ArrayRef column,
                           gather_array(schema->field(c)->type(), sources, runs));
    columns.push_back(std::move(column));
  }
  return std::make_shared<const RecordBatch>(schema, std::move(columns), runs.total());
}

Result<ArrayRef> deep_copy(const Array& array) {
  RunList all;
  all.add(0, 0, array.length());
  const ArrayData* source = &array.data();
  QUARN_ASSIGN_OR_RETURN(ArrayData data, internal::gather(array.type(), {&source, 1}, all));
  // gather has to run first: it makes the new array whose dictionary pointers are then replaced in
  // place.
  copy_dictionaries(data);
  return make_array(std::move(data));
}

}  // namespace columnar::compute
