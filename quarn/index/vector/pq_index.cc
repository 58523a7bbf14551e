/*
 * Implements a product-quantizer index over one partition of stored codes and row ids. Data enters
 * through `load`, which checks a block against the file size, reads it and turns the codes
 * column-major for an object that shares the template's codebook lanes. A query goes from `search`
 * through `search_within` to a compute-pool task that applies the prefilter, sums one table
 * distance per remaining row and selects the nearest. `remap` and `to_batch_stream` work on the
 * same two arrays, so position r in the row ids must name the same row as entry r of each
 * sub-vector's run of codes. Whole-index operations are refused with errors.
 */
#include "quarn/index/vector/pq_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>

#include "platform/base/log.h"
#include "platform/columnar/compute/selection.h"
#include "platform/columnar/compute/sort.h"
#include "quarn-core/compute_pool.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-core/read_batch_params.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/nearest.h"
#include "quarn-index/vector/pq/storage.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-io/encodings/page_reads.h"
#include "quarn/index/vector/ivf/search.h"

namespace quarn {

namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_index::index_error;
using quarn_index::ProductQuantizer;
using quarn_linalg::DistanceType;

constexpr std::string_view kPqLogTarget = "quarn::index::vector::pq";

// Lets a failed columnar call be returned directly from a function of any `Result` type. The
// default argument is evaluated at the call, so the error carries the place that failed rather
// than this helper.
std::unexpected<QuarnError> arrow_failure(
    const columnar::Error& error,
    quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return std::unexpected(quarn_core::arrow_error_to_quarn_error(error, where));
}

// The field order has to match the columns that `to_batch_stream` pushes: row ids first, then the
// optional code lists, each `num_sub_vectors` bytes wide.
columnar::SchemaRef pq_stream_schema(std::size_t num_sub_vectors, bool with_vector) {
  columnar::Fields fields{
      columnar::Field::make(std::string(quarn_core::kRowIdColumn), columnar::DataType::uint64())};
  if (with_vector) {
    fields.push_back(
        columnar::Field::make(std::string(quarn_index::kPqCodeColumn),
                              columnar::DataType::fixed_size_list(
                                  columnar::Field::make("item", columnar::DataType::uint8()),
                                  static_cast<std::int32_t>(num_sub_vectors))));
  }
  return columnar::Schema::make(std::move(fields));
}

// out[j·n + r] = in[r·m + j] (row-major to column-major), and back with the roles swapped.
std::vector<std::uint8_t> to_column_major(std::span<const std::uint8_t> codes, std::size_t rows,
                                          std::size_t m) {
  // With 2 rows and m = 3, a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2. The input must hold
  // exactly rows × m bytes, since the loops index it without a check.
  std::vector<std::uint8_t> out(codes.size());
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < m; ++j) out[j * rows + r] = codes[r * m + j];
  }
  return out;
}
std::vector<std::uint8_t> to_row_major(std::span<const std::uint8_t> codes, std::size_t rows,
                                       std::size_t m) {
  std::vector<std::uint8_t> out(codes.size());
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < m; ++j) out[r * m + j] = codes[j * rows + r];
  }
  return out;
}

// One distance per row of column-major codes, into `out`: the table entries its codes
// pick, summed in sub-vector order (codes were checked against 2^num_bits when the
// partition was loaded). The table is built through the codebook's lanes where they serve,
// into a buffer that lives from one partition to the next on this thread.
Result<void> pq_distances(const ProductQuantizer& pq, const quarn_index::PqCodebookLanes* lanes,
                          const columnar::Array& key, std::span<const std::uint8_t> codes,
                          std::size_t rows, std::vector<float>& out) {
  // The caller hands in a buffer reused between partitions, so it is cleared first: an empty
  // partition must not leave the previous one's distances behind. That early return also comes
  // before the type checks, so zero rows succeed whatever the key's type.
  out.clear();
  if (rows == 0) return {};
  if (pq.distance_type == DistanceType::Hamming) {
    return index_error(fmt::format("ProductQuantization: distance type {} not supported",
                                   quarn_linalg::to_string(pq.distance_type)));
  }
  if (!quarn_index::is_float_element(key.type())) {
    return index_error(fmt::format("unsupported data type: {}", key.type().to_string()));
  }
  // Key and codebook are both read below as the same element type T, chosen from the codebook. A
  // key of another float width is therefore refused here, not converted.
  const columnar::DataType& element = pq.codebook->values()->type();
  if (key.type() != element) {
    return index_error(fmt::format("PQ: query of type {} for a codebook of type {}",
                                   key.type().to_string(), element.to_string()));
  }
  // One buffer per thread, overwritten by the next call on that thread. The `table` span may point
  // into it, so it must not be kept beyond this call.
  thread_local std::vector<float> lanes_table;
  return quarn_index::dispatch_float_type(
      element.id(),
      [&]<class T>() -> Result<void> {
        const auto codebook = quarn_index::vector_values<T>(*pq.codebook);
        const auto query = quarn_index::primitive_values<T>(key);
        std::span<const float> table;
        // Declared outside the branch that fills it because `table` may view its contents, which
        // must stay alive until the codes have been summed.
        Result<std::vector<float>> built = std::vector<float>{};
        bool fast = false;
        // The lanes serve only float32 codebooks. For other element types, for null lanes, or when
        // `pq_lanes_table_into` returns false, `fast` stays false and the table is built from the
        // codebook itself.
        if constexpr (std::is_same_v<T, float>) {
          if (lanes != nullptr) {
            lanes_table.resize(lanes->num_sub_vectors * lanes->centroids);
            fast = quarn_index::pq_lanes_table_into(*lanes, query, pq.distance_type, lanes_table);
          }
        }
        if (fast) {
          table = lanes_table;
        } else {
          // Only Dot has its own table. Cosine shares the L2 one and is rescaled after the sum;
          // Hamming was refused above.
          built = pq.distance_type == DistanceType::Dot
                      ? quarn_index::build_distance_table_dot<T>(codebook, pq.num_bits,
                                                                 pq.num_sub_vectors, query)
                      : quarn_index::build_distance_table_l2<T>(codebook, pq.num_bits,
                                                                pq.num_sub_vectors, query);
          if (!built) return std::unexpected(std::move(built.error()));
          table = *built;
        }
        out.resize(rows);
        // The second argument is the number of table entries per sub-vector: 16 for 4-bit codes,
        // 256 for 8-bit ones. A code at or above it would pick an entry outside its sub-vector's
        // part, which is why `load` checks the range.
        quarn_index::sum_code_tables(table, std::size_t{1} << pq.num_bits, pq.num_sub_vectors,
                                     codes, out);
        // For unit-length vectors the squared L2 distance is 2 − 2·cos, so half of it is the
        // cosine distance 1 − cos: a sum of 0.6 is reported as 0.3. This applies to tables from
        // either source, so both have to be on the same scale.
        if (pq.distance_type == DistanceType::Cosine) {
          for (float& d : out) d *= 0.5f;
        }
        return {};
      },
      [&]() -> Result<void> {
        return index_error(fmt::format("unsupported data type: {}", element.to_string()));
      });
}

// Searches one partition in three steps: narrow codes and ids to the rows the prefilter selects,
// compute all their distances, then select. Without distance bounds the selection works on packed
// 64-bit words; with them, or with too many rows for 32-bit positions, it goes through the
// columnar sort.
Result<RecordBatchRef> pq_search_task(const PQIndex::CodesPtr& all_codes,
                                      const PQIndex::RowIdsPtr& all_row_ids,
                                      const quarn_index::Prefilter& prefilter,
                                      const ProductQuantizer& pq,
                                      const quarn_index::PqCodebookLanes* lanes,
                                      const quarn_index::Query& query,
                                      const quarn_index::NearestBound* bound) {
  // These are local pointers that the filter step may redirect to new arrays. The index's own
  // arrays stay as they are, since other searches may be reading them.
  PQIndex::CodesPtr codes = all_codes;
  PQIndex::RowIdsPtr row_ids = all_row_ids;
  if (!prefilter.is_empty()) {
    if (row_ids->length() == 0) {
      base::log_warn(kPqLogTarget, "Filtering on empty PQ code array");
    } else {
      // `kept` holds positions within the partition, not row ids. The same list drives the codes
      // and the ids, which keeps them aligned: for kept = {1, 4}, new row 0 has the codes and the
      // id of old row 1.
      const std::vector<std::uint64_t> kept = prefilter.selected_positions(row_ids->values());
      QUARN_ASSIGN_OR_RETURN(
          codes, quarn_index::filter_transposed_codes(
                     codes->values(), static_cast<std::size_t>(row_ids->length()), kept));
      std::vector<std::uint64_t> ids;
      ids.reserve(kept.size());
      for (const std::uint64_t position : kept) {
        ids.push_back(row_ids->value(static_cast<std::int64_t>(position)));
      }
      row_ids = columnar::UInt64Array::from(std::move(ids));
    }
  }
  // Counted after filtering, because this is also the stride between sub-vectors in the codes now
  // held by `codes`.
  const std::size_t rows = static_cast<std::size_t>(row_ids->length());
  const std::int64_t limit = search_limit(query);
  const bool bounded = query.lower_bound || query.upper_bound;
  // The row position has to fit in the low 32 bits of a word, hence the limit on `rows`. A
  // distance bound also rules this path out, as nothing in it compares distances with the query's
  // bounds.
  if (!bounded && rows <= std::numeric_limits<std::uint32_t>::max()) {
    // Reused from one partition to the next on this thread.
    thread_local std::vector<float> distances;
    QUARN_TRY(pq_distances(pq, lanes, *query.key, codes->values(), rows, distances));
    // The engine's sort order of the distances (ties by row), from plain words; reused too.
    thread_local std::vector<std::uint64_t> keyed;
    // Through a plain pointer: the thread-local vector's address would be looked up again
    // for every row.
    const float* d = distances.data();
    const auto key = [d](std::size_t i) { return quarn_index::ascending_distance_key(d[i]); };
    // The selection starts from the rows the share took from its earlier partitions, so that
    // it keeps only the rows that are among the nearest of both: with a large limit (a
    // refine factor) most rows of a later partition then no longer go in, nor to the merge.
    const std::span<const std::uint32_t> earlier =
        bound != nullptr && rows < std::numeric_limits<std::uint32_t>::max()
            ? bound->held_keys()
            : std::span<const std::uint32_t>();
    quarn_index::keep_smallest_of(rows, static_cast<std::size_t>(limit), key, 0xFFFFFFFFu, earlier,
                                  keyed);
    if (keyed.empty()) {
      // Most partitions of a search with earlier rows add none once it holds its limit: they
      // share one empty result (batches are immutable).
      static const RecordBatchRef& empty =
          *new RecordBatchRef(columnar::RecordBatch::make_unchecked(
              pq_search_result_schema(),
              {columnar::Float32Array::from(std::vector<float>{}),
               columnar::UInt64Array::from(std::vector<std::uint64_t>{})},
              0));
      return empty;
    }
    std::vector<float> nearest(keyed.size());
    std::vector<std::uint64_t> ids(keyed.size());
    // The output keeps the order of `keyed`, so nearest-first results depend on `keep_smallest_of`
    // leaving it ascending. The low 32 bits of each word are the row: a word ending in 5 takes
    // distance 5 and row id 5. The distance is read from the array, not decoded from the key.
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      const std::size_t row = static_cast<std::size_t>(keyed[i] & 0xFFFFFFFFu);
      nearest[i] = distances[row];
      ids[i] = row_ids->value(static_cast<std::int64_t>(row));
    }
    const auto count = static_cast<std::int64_t>(keyed.size());
    return columnar::RecordBatch::make_unchecked(pq_search_result_schema(),
                                                 {columnar::Float32Array::from(std::move(nearest)),
                                                  columnar::UInt64Array::from(std::move(ids))},
                                                 count);
  }
  // A local vector, not the reused one, because its storage is moved into the array that the sort
  // and `take` read.
  std::vector<float> distances;
  QUARN_TRY(pq_distances(pq, lanes, *query.key, codes->values(), rows, distances));
  const auto distance_array = columnar::Float32Array::from(std::move(distances));
  std::shared_ptr<const columnar::UInt32Array> picked;
  if (!bounded) {
    auto sorted = columnar::compute::sort_to_indices(*distance_array, {}, limit);
    if (!sorted) return arrow_failure(sorted.error());
    picked = std::move(*sorted);
  } else {
    // Sorted without a limit, because rows under the lower bound do not count towards it. With
    // distances 0.1 and 0.3, a lower bound of 0.2 and limit 1, a limited sort would yield only 0.1
    // and the search would miss 0.3.
    auto sorted = columnar::compute::sort_to_indices(*distance_array);
    if (!sorted) return arrow_failure(sorted.error());
    std::vector<std::uint32_t> kept;
    // Distances come in ascending order, so a row under the lower bound is skipped while the first
    // one at the upper bound ends the scan. For 0.1, 0.2, 0.4, 0.5 with bounds 0.2 and 0.5 and
    // limit 10, rows 0.2 and 0.4 are kept: the lower bound is inclusive, the upper exclusive.
    for (const std::uint32_t i : (*sorted)->values()) {
      if (static_cast<std::int64_t>(kept.size()) >= limit) break;
      const float d = distance_array->value(i);
      if (query.lower_bound && d < *query.lower_bound) continue;
      if (query.upper_bound && d >= *query.upper_bound) break;
      kept.push_back(i);
    }
    picked = columnar::UInt32Array::from(std::move(kept));
  }
  // Distances and row ids are taken with the same index list, which pairs each distance with its
  // own row.
  auto distance_column = columnar::compute::take(*distance_array, *picked);
  if (!distance_column) return arrow_failure(distance_column.error());
  auto row_id_column = columnar::compute::take(*row_ids, *picked);
  if (!row_id_column) return arrow_failure(row_id_column.error());
  auto batch = columnar::RecordBatch::make(pq_search_result_schema(),
                                           {std::move(*distance_column), std::move(*row_id_column)},
                                           picked->length());
  if (!batch) return arrow_failure(batch.error());
  return std::move(*batch);
}

}  // namespace

const columnar::SchemaRef& pq_search_result_schema() {
  // Held through a reference to a heap object that is not destroyed, so it stays usable by code
  // that runs during program exit. Initialization of a local static is thread-safe, so concurrent
  // first searches can call this.
  static const columnar::SchemaRef& schema = *new columnar::SchemaRef(columnar::Schema::make({
      columnar::Field::make("_distance", columnar::DataType::float32()),
      columnar::Field::make(std::string(quarn_core::kRowIdColumn), columnar::DataType::uint64()),
  }));
  return schema;
}

std::int64_t search_limit(const quarn_index::Query& query) {
  const std::uint64_t factor = query.refine_factor.value_or(1);
  const std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Dividing first avoids the overflow that k × factor could cause. k = 10 with factor 3 gives 30;
  // k = 2^62 with factor 4 exceeds max / 4 and gives the int64 maximum. The zero test prevents a
  // division by zero, and a factor of 0 then gives a limit of 0.
  if (factor != 0 && query.k > max / factor) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(query.k * factor);
}

QuarnError not_offered(std::string text, quarn_core::SourceLocation where) {
  return QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError(std::move(text))), where);
}

// `lanes_` is built from the member `pq_`, not from the moved-from parameter. This relies on `pq_`
// being declared before `lanes_` in the class, since members are initialized in declaration order.
PQIndex::PQIndex(quarn_index::ProductQuantizer pq, quarn_linalg::DistanceType metric_type)
    : pq_(std::move(pq)), lanes_(quarn_index::pq_codebook_lanes(pq_)), metric_type_(metric_type) {}

// Each array is added only on its first visit in this context. Partitions loaded from one template
// hold the same codebook, so a walk over several of them with one context counts it once.
uint64_t PQIndex::deep_size_of_children(quarn_index::DeepSizeContext& context) const {
  uint64_t total = 0;
  if (context.first_visit(code_.get())) total += static_cast<uint64_t>(code_->array_memory_size());
  if (context.first_visit(row_ids_.get())) {
    total += static_cast<uint64_t>(row_ids_->array_memory_size());
  }
  if (context.first_visit(pq_.codebook.get())) {
    total += static_cast<uint64_t>(pq_.codebook->array_memory_size());
  }
  return total;
}

Result<nlohmann::json> PQIndex::statistics() const {
  // The default nlohmann object keeps its keys sorted, so the order of the assignments below does
  // not affect the output.
  nlohmann::json out = nlohmann::json::object();
  out["index_type"] = "PQ";
  out["nbits"] = pq_.num_bits;
  out["num_sub_vectors"] = pq_.num_sub_vectors;
  out["dimension"] = pq_.dimension;
  out["metric_type"] = std::string(quarn_linalg::to_string(metric_type_));
  return out;
}

Result<quarn_core::Bitmap32> PQIndex::calculate_included_frags() const {
  return quarn_index::included_fragments(row_ids_);
}

std::string PQIndex::text() const {
  return fmt::format("PQ(m={}, nbits={}, {})", pq_.num_sub_vectors, pq_.num_bits,
                     quarn_linalg::to_string(metric_type_));
}

Result<RecordBatchRef> PQIndex::search(const quarn_index::Query& query,
                                       const quarn_index::PrefilterPtr& prefilter) const {
  // A null bound means there are no rows from earlier partitions to compare with, so the selection
  // depends on this partition alone.
  return search_within(query, prefilter, nullptr);
}

Result<RecordBatchRef> PQIndex::search_within(const quarn_index::Query& query,
                                              const quarn_index::PrefilterPtr& prefilter,
                                              const quarn_index::NearestBound* bound) const {
  // A template has neither array, so searching it ends here, before the task dereferences them.
  if (!code_ || !row_ids_) return index_error("PQIndex::search: PQ is not initialized");
  if (!query.key) return index_error("PQIndex::search: the query has no key");
  // A missing prefilter is replaced by the shared no-op one, so the task can dereference `filter`
  // unconditionally. The wait must come before the task starts, because `pq_search_task` reads the
  // selection without waiting.
  const quarn_index::PrefilterPtr filter = prefilter ? prefilter : quarn_index::no_prefilter();
  QUARN_TRY(filter->wait_for_ready());
  // Everything is held by reference, the quantizer and query not copied per partition: the
  // caller waits for the task's result, so all of it outlives the task.
  return ivf_run_partition_task([&]() -> Result<RecordBatchRef> {
    return pq_search_task(code_, row_ids_, *filter, pq_, lanes_.get(), query, bound);
  });
}

Result<std::shared_ptr<const columnar::UInt32Array>> PQIndex::find_partitions(
    const quarn_index::Query&) const {
  return std::unexpected(not_offered("not implemented: only for IVF"));
}

Result<RecordBatchRef> PQIndex::search_in_partition(std::uint64_t, const quarn_index::Query&,
                                                    const quarn_index::PrefilterPtr&) const {
  return std::unexpected(not_offered("not implemented: only for IVF"));
}

bool PQIndex::use_residual() const {
  return metric_type_ == DistanceType::L2 || metric_type_ == DistanceType::Cosine;
}

Result<quarn_index::BoxedVectorIndex> PQIndex::load(quarn_io::ReaderPtr reader,
                                                    std::uint64_t offset,
                                                    std::uint64_t length) const {
  const std::uint64_t m = pq_.num_sub_vectors;
  if (m == 0) return index_error("PQIndex::load: the quantizer has no sub-vectors");
  auto size = reader->size();
  if (!size) {
    return std::unexpected(
        quarn_core::object_storage_error_to_quarn_error(std::move(size.error())));
  }
  // Both checks before any read: stored offsets and lengths are input.
  const std::uint64_t row_bytes = m + 8;
  // Dividing the file size keeps a huge stored `length` from overflowing a product. With m = 16 a
  // row takes 24 bytes, so a 2400-byte file admits at most 100 rows and a length of 101 is
  // refused.
  if (length > *size / row_bytes) {
    return index_error(fmt::format(
        "PQ partition of {} rows ({} bytes each) does not fit the index file of {} bytes", length,
        row_bytes, *size));
  }
  // Cannot wrap, because `length` is now at most size / row_bytes. It also makes `bytes` no larger
  // than the file, so the subtraction in the next check cannot go below zero.
  const std::uint64_t bytes = length * row_bytes;
  if (offset > *size - bytes) {
    return index_error(fmt::format(
        "PQ partition at byte {} with {} rows reaches past the end of the index file ({} bytes)",
        offset, length, *size));
  }
  const auto all = quarn_core::ReadBatchParams::range_full();
  // The ids follow directly after the codes. For 100 rows with m = 16 at offset 1000, the codes
  // fill bytes 1000 to 2599 and the ids start at 2600.
  QUARN_ASSIGN_OR_RETURN(columnar::ArrayRef code_values,
                         quarn_io::read_fixed_stride_values(reader, columnar::DataType::uint8(),
                                                            offset, length * m, all));
  QUARN_ASSIGN_OR_RETURN(columnar::ArrayRef id_values,
                         quarn_io::read_fixed_stride_values(reader, columnar::DataType::uint64(),
                                                            offset + length * m, length, all));
  auto codes = columnar::downcast<columnar::UInt8Array>(code_values);
  auto ids = columnar::downcast<columnar::UInt64Array>(id_values);
  // The transposition below indexes rows × m codes without checks, and searches pair codes with
  // ids by position, so both arrays must have exactly the requested length.
  if (!codes || !ids || static_cast<std::uint64_t>(codes->length()) != length * m ||
      static_cast<std::uint64_t>(ids->length()) != length) {
    return index_error("PQIndex::load: the partition block did not read back whole");
  }
  const std::size_t rows = static_cast<std::size_t>(ids->length());
  // Codes index distance tables of 2^num_bits entries per sub-vector, and the summing relies on
  // this check. With 4 bits the bound is 16, so a byte of 16 is refused. At 8 bits a byte cannot
  // exceed the table, and the scan is skipped.
  if (pq_.num_bits < 8) {
    const std::uint32_t bound = 1u << pq_.num_bits;
    for (const std::uint8_t c : codes->values()) {
      if (c >= bound) {
        return index_error(
            fmt::format("PQ code {} is out of range for {}-bit codes", c, pq_.num_bits));
      }
    }
  }
  auto column_major = columnar::UInt8Array::from(
      to_column_major(codes->values(), rows, static_cast<std::size_t>(m)));
  // The new object gets this one's lanes, so loading a partition does not lay out the codebook
  // again.
  return std::make_unique<PQIndex>(pq_, metric_type_, std::move(column_major), std::move(ids),
                                   lanes_);
}

Result<quarn_index::BatchStream> PQIndex::partition_reader(std::uint64_t, bool) const {
  return std::unexpected(not_offered("not implemented: only for IVF"));
}

Result<quarn_index::BatchStream> PQIndex::to_batch_stream(bool with_vector) const {
  if (!row_ids_) return index_error("PQIndex::to_batch_stream: row ids not loaded for PQ");
  std::vector<columnar::ArrayRef> columns{row_ids_};
  if (with_vector) {
    if (!code_) return index_error("PQIndex::to_batch_stream: PQ codes not loaded for PQ");
    const std::size_t rows = static_cast<std::size_t>(row_ids_->length());
    // Undoes the column-major layout, since each list in the output column must hold the
    // consecutive codes of one row.
    auto values =
        columnar::UInt8Array::from(to_row_major(code_->values(), rows, num_sub_vectors()));
    auto list = columnar::FixedSizeListArray::make(std::move(values),
                                                   static_cast<std::int32_t>(num_sub_vectors()));
    if (!list) return arrow_failure(list.error());
    columns.push_back(std::move(*list));
  }
  auto batch = columnar::RecordBatch::make(pq_stream_schema(num_sub_vectors(), with_vector),
                                           std::move(columns), row_ids_->length());
  if (!batch) return arrow_failure(batch.error());
  return quarn_index::BatchStream::from_values({std::move(*batch)});
}

Result<std::vector<std::uint64_t>> PQIndex::row_ids() const {
  return std::unexpected(quarn_index::hnsw_only_error());
}

// A row whose id is absent from `mapping` keeps its id, one mapped to an empty value is dropped,
// and one mapped to a value takes it. With ids 1, 2, 3 and the mapping 1 → none, 2 → 20, the
// result is 20, 3.
Result<void> PQIndex::remap(const quarn_index::RowIdMapping& mapping) {
  if (!code_ || !row_ids_) return index_error("PQIndex::remap: PQ is not initialized");
  const std::size_t rows = static_cast<std::size_t>(row_ids_->length());
  const std::size_t m = num_sub_vectors();
  const auto codes = code_->values();
  std::vector<std::uint64_t> ids;
  std::vector<std::uint8_t> kept;  // row-major
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint64_t old_id = row_ids_->value(static_cast<std::int64_t>(r));
    std::uint64_t new_id = old_id;
    if (auto it = mapping.find(old_id); it != mapping.end()) {
      if (!it->second) continue;
      new_id = *it->second;
    }
    ids.push_back(new_id);
    // Survivors are gathered row by row because the column-major stride is the final row count,
    // unknown until the loop ends. The read still uses the old stride `rows`; with m = 2 and row 0
    // dropped, a0 a1 a2 b0 b1 b2 yields a1 b1 a2 b2.
    for (std::size_t j = 0; j < m; ++j) kept.push_back(codes[j * rows + r]);
  }
  const std::size_t new_rows = ids.size();
  // Replaced only after the loop, since `codes` views the old array. The two members change one
  // after the other, so a search running between them would pair new codes with old ids.
  code_ = columnar::UInt8Array::from(to_column_major(kept, new_rows, m));
  row_ids_ = columnar::UInt64Array::from(std::move(ids));
  return {};
}

Result<void> PQIndex::remap_to(const quarn_index::VectorIndexPtr&, const quarn_io::ObjectStore&,
                               const quarn_index::RowIdMapping&, const std::string&,
                               const objstore::Path&) const {
  return std::unexpected(not_offered("not implemented: only for v3 index"));
}

}  // namespace quarn
