/*
 * Turns a list of row ids, row addresses or live-row offsets into one record batch in the order of
 * the list. Ids are mapped through the row-id index and offsets through fragment row counts and
 * deletion vectors, so each route arrives at a list of addresses in a TakeRequest. execute_take
 * sends the request to the core take_rows or, when sibling columns are asked for, to two such
 * takes joined side by side. The core take picks a reading strategy from the shape of the address
 * list, reads the fragments through one scheduler, and evaluates the output expressions last.
 */
#include "quarn/dataset/take.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <unordered_map>

#include "platform/columnar/compute/selection.h"
#include "platform/runtime/buffered.h"
#include "quarn-arrow/record_batch.h"
#include "quarn-io/encodings/page_util.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/storage_options.h"
#include "quarn-table/rowid_attach.h"
#include "quarn/commit.h"
#include "quarn/dataset/rowids.h"

namespace quarn {

using columnar::ArrayRef;
using columnar::RecordBatchRef;
using quarn_core::QuarnError;

namespace {

// Changes the error type from the columnar library's to QuarnError and moves the value through, so
// that columnar calls can be used with QUARN_ASSIGN_OR_RETURN in functions returning the quarn
// Result.
template <class T>
Result<T> arrow_result(columnar::Result<T> result) {
  if (!result) return std::unexpected(quarn_core::arrow_error_to_quarn_error(result.error()));
  return std::move(*result);
}

Result<std::vector<uint64_t>> addresses_of_offsets(const Dataset& dataset,
                                                   std::span<const uint64_t> offsets);

// The upper half of an address is the fragment id: 12884901892 is 3 * 2^32 + 4, so this gives 3
// and offset_of gives 4.
uint32_t fragment_of(uint64_t addr) {
  return uint32_t(addr >> 32);
}
// The narrowing cast is the operation itself: it drops the fragment id and keeps the low 32 bits.
uint32_t offset_of(uint64_t addr) {
  return uint32_t(addr);
}

Result<size_t> io_in_flight(const Dataset& dataset) {
  return quarn_io::io_thread_count(dataset.object_store->io_parallelism);
}

// Concatenating no batches leaves a zero-row batch of the given schema. The schema is the output
// schema, so an empty take has the same columns as the evaluated output expressions and not those
// of the stored columns.
Result<RecordBatchRef> empty_output(const OutputProjection& projection) {
  QUARN_ASSIGN_OR_RETURN(columnar::SchemaRef schema, output_schema(projection));
  return arrow_result(columnar::compute::concat_batches(schema, {}));
}

// One scheduler for all the files of a take: making one per file costs more than the read
// of a few rows.
Result<std::shared_ptr<quarn_io::ScanScheduler>> take_scheduler(const Dataset& dataset) {
  QUARN_ASSIGN_OR_RETURN(uint64_t budget,
                         quarn_io::default_io_buffer_size(dataset.object_store->io_parallelism));
  return quarn_io::ScanScheduler::create(dataset.object_store, budget);
}

// The fragment opened for a take of the stored columns, row address column as asked, its
// files on `scheduler` at `priority` (the take's order, so that earlier fragments' reads
// go first).
Result<FragmentReader> open_for_take(const DatasetFragment& fragment,
                                     const OutputProjection& projection, bool with_row_address,
                                     std::shared_ptr<quarn_io::ScanScheduler> scheduler,
                                     uint64_t priority) {
  FragmentReadConfig config;
  config.with_row_address = with_row_address;
  config.scan_scheduler = std::move(scheduler);
  config.reader_priority = priority;
  return fragment.open(*projection.physical_schema, config);
}

// Needs a non-empty list of consecutive addresses within one fragment, which take_rows checks
// before it comes here. Only the first and last address are then used, and since the range is
// already in the caller's order no row address column is requested.
Result<RecordBatchRef> take_range(const TakeRequest& request, const OutputProjection& projection,
                                  const std::vector<uint64_t>& addrs) {
  std::optional<DatasetFragment> fragment = fragment_by_id(request.dataset, fragment_of(addrs[0]));
  if (!fragment) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("_rowaddr belongs to non-existent fragment: {}", addrs[0])));
  }
  QUARN_ASSIGN_OR_RETURN(auto scheduler, take_scheduler(*request.dataset));
  QUARN_ASSIGN_OR_RETURN(FragmentReader reader,
                         open_for_take(*fragment, projection, false, std::move(scheduler), 0));
  // The range is half-open, hence the + 1: offsets 10, 11 and 12 are read as [10, 13), and a
  // single address at offset 10 as [10, 11).
  return reader.read_range_as_batch(offset_of(addrs.front()), offset_of(addrs.back()) + 1);
}

// The unit of work of run_takes: one fragment and the offsets wanted from it. Both builders fill
// `offsets` strictly ascending and without duplicates; keep that when adding another.
struct FragmentTake {
  DatasetFragment fragment;
  std::vector<uint32_t> offsets;
};

// Reads each entry of `takes` as one batch and returns the batches in the order of `takes`,
// whichever read ends first. Callers depend on this: take_sorted has no other step that restores
// the order.
Result<std::vector<RecordBatchRef>> run_takes(
    const Dataset& dataset, std::shared_ptr<const std::vector<FragmentTake>> takes,
    OutputProjectionPtr projection, bool with_row_address) {
  QUARN_ASSIGN_OR_RETURN(size_t in_flight, io_in_flight(dataset));
  QUARN_ASSIGN_OR_RETURN(auto scheduler, take_scheduler(dataset));
  return quarn_io::read_in_order<RecordBatchRef>(
      takes->size(), in_flight,
      [takes, projection, with_row_address, scheduler](size_t i) -> Result<RecordBatchRef> {
        const FragmentTake& take = (*takes)[i];
        QUARN_ASSIGN_OR_RETURN(
            FragmentReader reader,
            open_for_take(take.fragment, *projection, with_row_address, scheduler, i));
        return reader.take_as_batch(take.offsets);
      });
}

// A single batch is handed back as it is, without a copy, and keeps its reader's schema; `schema`
// matters only for zero or several batches. With zero batches the result is an empty batch of
// `schema`.
Result<RecordBatchRef> concat_all(const std::vector<RecordBatchRef>& batches,
                                  const columnar::SchemaRef& schema) {
  if (batches.size() == 1) return batches.front();
  return arrow_result(columnar::compute::concat_batches(schema, batches));
}

// Needs a non-empty, strictly ascending list. Equal fragment ids are then adjacent, so each
// fragment gets exactly one take, and concatenating the batches gives the caller's order. Written
// as fragment:offset, the list 1:5, 1:9, 4:0 becomes the takes 1:[5, 9] and 4:[0].
Result<RecordBatchRef> take_sorted(const TakeRequest& request,
                                   const OutputProjectionPtr& projection,
                                   const std::vector<uint64_t>& addrs) {
  auto takes = std::make_shared<std::vector<FragmentTake>>();
  for (size_t i = 0; i < addrs.size();) {
    uint32_t id = fragment_of(addrs[i]);
    std::optional<DatasetFragment> fragment = fragment_by_id(request.dataset, id);
    if (!fragment) {
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("_rowaddr {} belongs to non-existent fragment: {}", addrs[i], id)));
    }
    FragmentTake take{std::move(*fragment), {}};
    // Address i itself has this id, so each run consumes at least one address and the outer loop,
    // which has no increment of its own, always advances.
    for (; i < addrs.size() && fragment_of(addrs[i]) == id; ++i)
      take.offsets.push_back(offset_of(addrs[i]));
    takes->push_back(std::move(take));
  }
  QUARN_ASSIGN_OR_RETURN(std::vector<RecordBatchRef> batches,
                         run_takes(*request.dataset, takes, projection, false));
  // front() exists because a non-empty address list has produced at least one take.
  return concat_all(batches, batches.front()->schema());
}

// Handles lists in any order and with duplicates. Each distinct address is read once together with
// its row address, and that column is then used to look up where each requested row landed. For
// 5:2, 1:7, 5:2 with fragment 1 first in the manifest, the rows read are 1:7 and 5:2, and the
// indices 1, 0, 1 rebuild the request.
Result<RecordBatchRef> take_general(const TakeRequest& request,
                                    const OutputProjectionPtr& projection,
                                    const std::vector<uint64_t>& addrs) {
  columnar::Fields fields = quarn_core::schema_to_arrow(*projection->physical_schema)->fields();
  // The address field is removed wherever the projection may have put it and added once at the
  // end, so the merged schema has it exactly once. This schema also shapes the result when no
  // fragment matches and there are no batches to take one from.
  std::erase_if(
      fields, [](const columnar::FieldRef& f) { return f->name() == quarn_core::kRowAddrColumn; });
  fields.push_back(quarn_table::row_addr_field());
  columnar::SchemaRef merged = columnar::Schema::make(std::move(fields));

  // Sorting before grouping is what makes each fragment's offset list ascending, and removing
  // duplicates keeps a row from being read twice.
  std::vector<uint64_t> distinct = addrs;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::map<uint32_t, std::vector<uint32_t>> wanted;
  for (uint64_t addr : distinct) wanted[fragment_of(addr)].push_back(offset_of(addr));

  auto takes = std::make_shared<std::vector<FragmentTake>>();
  // Walking the manifest's fragments means that an address of an absent fragment matches nothing
  // and raises no error; its row is missing from the result, unlike in take_range and take_sorted.
  for (DatasetFragment& fragment : dataset_fragments(*request.dataset)) {
    auto found = wanted.find(uint32_t(fragment.id()));
    // The lookup narrows the id to 32 bits, so a fragment with id 2^32 + 1 would match requests
    // for fragment 1. The second test excludes such ids, which no address can express.
    if (found == wanted.end() || fragment.id() > UINT32_MAX) continue;
    takes->push_back(FragmentTake{std::move(fragment), std::move(found->second)});
  }
  QUARN_ASSIGN_OR_RETURN(std::vector<RecordBatchRef> batches,
                         run_takes(*request.dataset, takes, projection, true));
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch, concat_all(batches, merged));
  auto column =
      columnar::downcast<columnar::UInt64Array>(batch->column_by_name(quarn_core::kRowAddrColumn));
  if (!column) return std::unexpected(QuarnError::internal("_rowaddr column not found"));

  // Maps each address to its row in the batch just read. Going through the column that was read,
  // and not through counted positions, stays right when a fragment returns fewer rows than were
  // asked for.
  std::unordered_map<uint64_t, uint64_t> first_row;
  first_row.reserve(size_t(column->length()));
  for (int64_t i = 0; i < column->length(); ++i) first_row.try_emplace(column->value(i), i);
  std::vector<uint64_t> indices;
  indices.reserve(addrs.size());
  // Walks the original list, duplicates included, so repeated addresses repeat the row. An address
  // with no row in the batch is skipped, and the output can therefore be shorter than `addrs`.
  for (uint64_t addr : addrs) {
    auto found = first_row.find(addr);
    if (found != first_row.end()) indices.push_back(found->second);
  }
  auto index_array = columnar::UInt64Array::from(std::move(indices));
  // The batch is wrapped as a struct without nulls so that a single call gathers all columns by
  // the same indices. The batch's own schema is passed along again afterwards to restore its
  // metadata.
  QUARN_ASSIGN_OR_RETURN(auto as_struct, arrow_result(columnar::StructArray::make(
                                             batch->schema()->fields(), batch->columns(),
                                             std::nullopt, batch->num_rows())));
  QUARN_ASSIGN_OR_RETURN(ArrayRef taken, take_struct_rows(*as_struct, *index_array));
  return arrow_result(quarn_arrow::batch_from_struct_with_metadata(
      static_cast<const columnar::StructArray&>(*taken), *batch->schema()));
}

// Ids paired with their addresses; ids the row-id index lacks are dropped.
Result<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> ids_with_addresses(
    const Dataset& dataset, const std::vector<uint64_t>& row_ids) {
  QUARN_ASSIGN_OR_RETURN(RowIdIndexPtr index, load_row_id_index(dataset));
  std::vector<uint64_t> ids;
  std::vector<uint64_t> addrs;
  for (uint64_t id : row_ids) {
    // A null index stands for a dataset without stable row ids, where the id already is the
    // address. The two vectors grow together, so entry i of one always belongs to entry i of the
    // other, even after ids have been dropped.
    std::optional<uint64_t> addr = index ? index->get(id) : std::optional<uint64_t>(id);
    if (!addr) continue;
    ids.push_back(id);
    addrs.push_back(*addr);
  }
  return std::make_pair(std::move(ids), std::move(addrs));
}

// Needs row ids, since they are what the stored columns and the blob dataset have in common. Dead
// rows are filtered out of the id list before the blob take, because the blob dataset is asked for
// ids and does not see which rows this version has deleted.
Result<RecordBatchRef> take_with_blobs(TakeRequest& request) {
  const OutputProjection& projection = *request.projection;
  std::vector<uint64_t> surviving;
  if (request.row_addrs) {
    QUARN_TRY(filter_live_rows(*request.dataset, *request.row_addrs, *request.row_addrs));
    return std::unexpected(QuarnError::not_supported(quarn_core::make_boxed_error(
        quarn_core::MessageError("mapping from row addresses to row ids"))));
  }
  QUARN_ASSIGN_OR_RETURN(auto paired, ids_with_addresses(*request.dataset, *request.row_ids));
  QUARN_ASSIGN_OR_RETURN(surviving,
                         filter_live_rows(*request.dataset, paired.first, paired.second));

  QUARN_ASSIGN_OR_RETURN(std::optional<Dataset> sibling, open_blob_sibling(*request.dataset));
  if (!sibling) {
    return std::unexpected(
        QuarnError::internal("schema referenced sibling columns but there was no blob dataset"));
  }
  QUARN_ASSIGN_OR_RETURN(OutputProjectionPtr blob_projection,
                         output_projection_from_schema(**projection.sibling_schema));
  TakeRequest blob{surviving, std::nullopt, std::make_shared<const Dataset>(std::move(*sibling)),
                   blob_projection};
  if (projection.physical_schema->fields.empty()) return take_rows(blob, *blob_projection);

  QUARN_ASSIGN_OR_RETURN(OutputProjectionPtr main_projection,
                         output_projection_from_schema(*projection.physical_schema));
  // The blob take runs beside the main one; both must finish.
  auto blob_take =
      quarn_io::io_pool().spawn_blocking([blob = std::move(blob), blob_projection]() mutable {
        return take_rows(blob, *blob_projection);
      });
  Result<RecordBatchRef> main = take_rows(request, *main_projection);
  // Waiting comes before either result is looked at, so an error in the main take doesn't leave
  // the blob task running. The main error is reported first, then a failure of the task itself,
  // then an error of the blob take.
  auto blobs = blob_take.get();
  if (!main) return main;
  if (!blobs) return std::unexpected(quarn_core::join_error_to_quarn_error(blobs.error()));
  if (!*blobs) return std::move(*blobs);
  const RecordBatchRef& left = *main;
  const RecordBatchRef& right = **blobs;
  // Rows are paired purely by position, so differing counts would set blobs beside the wrong rows.
  // Both takes follow the order of the requested ids, and equal counts are the check that they
  // dropped the same number.
  if (left->num_rows() != right->num_rows()) {
    return std::unexpected(QuarnError::internal(fmt::format(
        "the stored take gave {} rows and the blob take {}", left->num_rows(), right->num_rows())));
  }
  columnar::Fields fields = left->schema()->fields();
  std::vector<ArrayRef> columns = left->columns();
  for (const auto& f : right->schema()->fields()) fields.push_back(f);
  for (const auto& c : right->columns()) columns.push_back(c);
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef joined, arrow_result(columnar::RecordBatch::make(
                                                    columnar::Schema::make(std::move(fields)),
                                                    std::move(columns), left->num_rows())));
  // The expressions of the full projection run only now, when stored and blob columns are in one
  // batch and can both be referred to.
  return apply_projection_to_batch(projection, std::move(joined));
}

}  // namespace

// A linear scan that copies the fragment found, so callers look up once per distinct fragment or
// run and not once per row.
std::optional<DatasetFragment> fragment_by_id(const DatasetPtr& dataset, uint64_t id) {
  for (const quarn_table::Fragment& fragment : *dataset->manifest->fragments) {
    if (fragment.id == id) return DatasetFragment{fragment, dataset};
  }
  return std::nullopt;
}

Result<ArrayRef> take_struct_rows(const columnar::StructArray& array,
                                  const columnar::UInt64Array& indices) {
  std::vector<ArrayRef> children;
  for (int i = 0; i < array.num_fields(); ++i) {
    ArrayRef child = array.field(i);
    if (const auto* nested = columnar::as<columnar::StructArray>(*child)) {
      QUARN_ASSIGN_OR_RETURN(ArrayRef taken, take_struct_rows(*nested, indices));
      children.push_back(std::move(taken));
    } else {
      QUARN_ASSIGN_OR_RETURN(ArrayRef taken,
                             arrow_result(columnar::compute::take(*child, indices)));
      children.push_back(std::move(taken));
    }
  }
  std::optional<columnar::Bitmap> nulls;
  // The validity bitmap is built only if a null can arise, from the struct's own slots or from a
  // null index.
  if (array.nulls() || indices.null_count() > 0) {
    // A plain bool array is used because std::vector<bool> packs its bits and can't be viewed as a
    // span of bool.
    std::unique_ptr<bool[]> valid(new bool[size_t(indices.length())]);
    for (int64_t i = 0; i < indices.length(); ++i) {
      // The index is tested first: a null index has no meaningful value, and the short circuit
      // keeps it from being used as a position.
      valid[size_t(i)] = indices.is_valid(i) && array.is_valid(int64_t(indices.value(i)));
    }
    nulls =
        columnar::Bitmap::from_bools(std::span<const bool>(valid.get(), size_t(indices.length())));
  }
  QUARN_ASSIGN_OR_RETURN(
      auto result, arrow_result(columnar::StructArray::make(array.fields(), std::move(children),
                                                            std::move(nulls), indices.length())));
  return ArrayRef(std::move(result));
}

Result<RecordBatchRef> apply_projection_to_batch(const OutputProjection& projection,
                                                 RecordBatchRef batch) {
  if (!projection.output_exprs) return batch;
  QUARN_ASSIGN_OR_RETURN(auto exprs, quarn_sql::read_projection_exprs(projection));
  QUARN_ASSIGN_OR_RETURN(columnar::SchemaRef schema, output_schema(projection));
  std::vector<ArrayRef> columns;
  columns.reserve(exprs.size());
  // Columns are matched to the output schema by position and `name` is not used, so the
  // expressions must come in the order of the schema's fields. The row count is passed on
  // explicitly, which keeps it even if there are no columns.
  for (const auto& [expr, name] : exprs) {
    auto value = expr->evaluate(*batch);
    if (!value) return std::unexpected(quarn_core::sql_error_to_quarn_error(value.error()));
    columns.push_back(std::move(*value));
  }
  return arrow_result(columnar::RecordBatch::make(schema, std::move(columns), batch->num_rows()));
}

Result<void> resolve_row_addresses(TakeRequest& request) {
  // Addresses already present are kept, so a second call on the same request does no index lookup.
  if (request.row_addrs) return {};
  if (!request.row_ids)
    return std::unexpected(QuarnError::internal("row_ids must be set if row_addrs is not"));
  QUARN_ASSIGN_OR_RETURN(auto paired, ids_with_addresses(*request.dataset, *request.row_ids));
  request.row_addrs = std::move(paired.second);
  return {};
}

Result<RecordBatchRef> take_rows(TakeRequest& request, const OutputProjection& projection) {
  QUARN_TRY(resolve_row_addresses(request));
  const std::vector<uint64_t>& addrs = *request.row_addrs;
  if (addrs.empty()) return empty_output(projection);
  // One pass classifies the list. A single address counts as contiguous because the loop doesn't
  // run, and equal neighbours break both flags, which sends duplicates to take_general. The
  // fragment test is needed because 1:4294967295 and 2:0 differ by one as integers but lie in two
  // fragments; that pair goes to take_sorted. A contiguous list is also sorted, so the cheaper
  // range read has to be tested first.
  bool contiguous = true;
  bool sorted = true;
  for (size_t i = 1; i < addrs.size(); ++i) {
    contiguous = contiguous && addrs[i] == addrs[i - 1] + 1 &&
                 fragment_of(addrs[i]) == fragment_of(addrs[0]);
    sorted = sorted && addrs[i] > addrs[i - 1];
  }
  // Reads abandoned after a failure may still run: they hold a copy of their own.
  auto shared = std::make_shared<const OutputProjection>(projection);
  Result<RecordBatchRef> batch = contiguous ? take_range(request, projection, addrs)
                                 : sorted   ? take_sorted(request, shared, addrs)
                                            : take_general(request, shared, addrs);
  if (!batch) return batch;
  return apply_projection_to_batch(projection, std::move(*batch));
}

Result<RecordBatchRef> execute_take(TakeRequest& request) {
  // This choice serves only the test for presence and emptiness. Which list is read is settled
  // later by resolve_row_addresses. An empty list returns before any blob dataset is opened.
  const std::vector<uint64_t>* working = request.row_ids     ? &*request.row_ids
                                         : request.row_addrs ? &*request.row_addrs
                                                             : nullptr;
  if (!working) {
    return std::unexpected(QuarnError::internal("a take names neither row ids nor row addresses"));
  }
  if (working->empty()) return empty_output(*request.projection);
  if (request.projection->sibling_schema) return take_with_blobs(request);
  return take_rows(request, *request.projection);
}

Result<TakeRequest> take_builder_from_ids(DatasetPtr dataset, std::span<const uint64_t> row_ids,
                                          const ProjectionRequest& projection) {
  QUARN_ASSIGN_OR_RETURN(OutputProjectionPtr output,
                         into_output_projection(projection, dataset->manifest->schema));
  return TakeRequest{std::vector<uint64_t>(row_ids.begin(), row_ids.end()), std::nullopt,
                     std::move(dataset), std::move(output)};
}

Result<RecordBatchRef> take_rows(const Dataset& dataset, std::span<const uint64_t> row_ids,
                                 const ProjectionRequest& projection) {
  QUARN_ASSIGN_OR_RETURN(
      TakeRequest request,
      take_builder_from_ids(std::make_shared<const Dataset>(dataset), row_ids, projection));
  return execute_take(request);
}

namespace {

// Visits the offsets in ascending order through `order`, so one forward pass over the fragments is
// enough and each deletion vector is loaded at most once. Results are written to the original
// positions, which keeps the caller's order and permits duplicates.
Result<std::vector<uint64_t>> addresses_of_offsets(const Dataset& dataset,
                                                   std::span<const uint64_t> offsets) {
  std::vector<size_t> order(offsets.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
  std::vector<DatasetFragment> fragments = dataset_fragments(dataset);
  std::vector<uint64_t> addrs(offsets.size());
  size_t next_fragment = 0;
  uint64_t before = 0;  // live rows of the fragments passed
  uint64_t rows = 0;    // live rows of the current fragment
  const DatasetFragment* current = nullptr;
  std::vector<uint32_t> deleted;  // ascending
  for (size_t position : order) {
    const uint64_t offset = offsets[position];
    // Moves on until the offset falls inside the current fragment; a fragment without live rows is
    // passed over at once. With 3 and 5 live rows, offset 4 passes the first fragment, `before`
    // becomes 3, and the row wanted is number 1 of the second, counted from 0.
    while (!current || offset >= before + rows) {
      if (current) before += rows;
      if (next_fragment == fragments.size()) {
        // An address that names no fragment would fail or vanish depending on the order of
        // the other offsets; the caller's mistake is named instead.
        return std::unexpected(quarn_core::invalid_input_error_owned(
            fmt::format("Offset {} is out of range: the version has {} rows", offset, before)));
      }
      current = &fragments[next_fragment++];
      QUARN_ASSIGN_OR_RETURN(rows, current->count_rows());
      QUARN_ASSIGN_OR_RETURN(DeletionVectorPtr deletions, current->load_deletion_vector());
      deleted = deletions ? deletions->sorted_offsets() : std::vector<uint32_t>();
    }
    // The (m + 1)-th live row: m moved past every deleted offset at or below it.
    uint64_t physical = offset - before;
    auto passed = deleted.begin();
    // Each round shifts the position by the deleted offsets newly found at or below it, and the
    // shift may uncover more. With offsets 1 and 3 deleted and physical starting at 2, the first
    // round passes 1 and gives 3, the second passes 3 and gives 4, and the third finds nothing.
    // The live rows are 0, 2, 4, so 4 is right.
    for (;;) {
      auto upto = std::upper_bound(passed, deleted.end(), physical,
                                   [](uint64_t v, uint32_t d) { return v < d; });
      if (upto == passed) break;
      physical += uint64_t(upto - passed);
      passed = upto;
    }
    // The id is shifted as a 64-bit value and the offset fills the low half, the inverse of
    // fragment_of and offset_of.
    addrs[position] = (current->id() << 32) | physical;
  }
  return addrs;
}

}  // namespace

Result<RecordBatchRef> take_offsets(const Dataset& dataset, std::span<const uint64_t> offsets,
                                    const ProjectionRequest& projection) {
  QUARN_ASSIGN_OR_RETURN(OutputProjectionPtr output,
                         into_output_projection(projection, dataset.manifest->schema));
  // The projection is resolved before this test, so a bad projection is reported even for an empty
  // list.
  if (offsets.empty()) return empty_output(*output);
  QUARN_ASSIGN_OR_RETURN(std::vector<uint64_t> addrs, addresses_of_offsets(dataset, offsets));
  TakeRequest request{std::nullopt, std::move(addrs), std::make_shared<const Dataset>(dataset),
                      std::move(output)};
  return execute_take(request);
}

BatchResultStream take_range_stream(DatasetPtr dataset, OffsetRangeStream ranges,
                                    OutputProjectionPtr projection, size_t batch_readahead) {
  // Dataset and projection are captured as shared pointers because the takes run on pool threads
  // after this function has returned. A range whose end is not above its start yields an empty
  // batch, so the stream still has one item per range.
  auto take = [dataset, projection](OffsetRange range) -> Result<RecordBatchRef> {
    std::vector<uint64_t> offsets;
    for (uint64_t o = range.first; o < range.second; ++o) offsets.push_back(o);
    if (offsets.empty()) return empty_output(*projection);
    QUARN_ASSIGN_OR_RETURN(std::vector<uint64_t> addrs, addresses_of_offsets(*dataset, offsets));
    TakeRequest request{std::nullopt, std::move(addrs), dataset, projection};
    return execute_take(request);
  };
  // A readahead of 0 is raised to 1 so that at least one take can run.
  return runtime::buffered(std::move(ranges), std::max<size_t>(batch_readahead, 1),
                           quarn_io::io_pool().blocking(), std::move(take),
                           [](runtime::JoinError error) {
                             return quarn_core::join_error_to_quarn_error(std::move(error));
                           });
}

// `values` and `addrs` must be parallel, with a value for each address. Deletion vectors are
// loaded once per distinct fragment, and `ids`, the fragments and the vectors share the same
// indexing, which the binary search below relies on.
Result<std::vector<uint64_t>> filter_live_rows(const Dataset& dataset,
                                               std::span<const uint64_t> values,
                                               std::span<const uint64_t> addrs) {
  if (addrs.empty()) return std::vector<uint64_t>();
  std::vector<uint32_t> ids;
  for (uint64_t addr : addrs) ids.push_back(fragment_of(addr));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto shared = std::make_shared<const Dataset>(dataset);
  auto wanted = std::make_shared<std::vector<std::optional<DatasetFragment>>>();
  for (uint32_t id : ids) wanted->push_back(fragment_by_id(shared, id));
  QUARN_ASSIGN_OR_RETURN(size_t in_flight, io_in_flight(dataset));
  auto frozen = std::shared_ptr<const std::vector<std::optional<DatasetFragment>>>(wanted);
  QUARN_ASSIGN_OR_RETURN(
      std::vector<DeletionVectorPtr> deletions,
      quarn_io::read_in_order<DeletionVectorPtr>(frozen->size(), in_flight,
                                                 [frozen](size_t i) -> Result<DeletionVectorPtr> {
                                                   // An absent fragment gets a null vector as a
                                                   // placeholder to keep the indexes aligned; its rows
                                                   // are dropped in the final loop by the fragment
                                                   // test, not by this null. For a fragment that
                                                   // exists, a null vector means that nothing is
                                                   // deleted.
                                                   if (!(*frozen)[i]) return DeletionVectorPtr();
                                                   return (*frozen)[i]->load_deletion_vector();
                                                 }));
  std::vector<uint64_t> live;
  for (size_t i = 0; i < addrs.size(); ++i) {
    size_t at =
        size_t(std::lower_bound(ids.begin(), ids.end(), fragment_of(addrs[i])) - ids.begin());
    if (!(*frozen)[at]) continue;
    if (deletions[at] && deletions[at]->contains(offset_of(addrs[i]))) continue;
    live.push_back(values[i]);
  }
  return live;
}

}  // namespace quarn

namespace quarn {

Result<std::vector<uint64_t>> filter_live_row_ids(const Dataset& dataset,
                                                  std::span<const uint64_t> row_ids) {
  QUARN_ASSIGN_OR_RETURN(
      auto paired,
      ids_with_addresses(dataset, std::vector<uint64_t>(row_ids.begin(), row_ids.end())));
  // The ids come from `paired` and not from `row_ids`: unknown ids have been dropped, and only
  // paired.first still lines up with the addresses.
  return filter_live_rows(dataset, paired.first, paired.second);
}

}  // namespace quarn
