/*
 * Turns a stream of vectors into the partition pages of an IVF_PQ index and records in the IVF
 * model where they went. build_ivf_pq_partitions checks its inputs, has rows assigned and encoded,
 * shuffles them by partition and passes the sorted streams to write_pq_partitions. That function
 * walks the partitions in ascending order and gathers codes and row ids into two parallel lists,
 * existing indices first, before writing both. Entry i of one list must describe the same rows as
 * entry i of the other, or codes would be stored under foreign ids.
 */
#include "quarn/index/vector/pq_partitions.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <utility>

#include "platform/base/log.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-io/encodings/plain.h"
#include "quarn/index/vector/pq_index.h"

namespace quarn {

using quarn_core::QuarnError;

namespace {

std::unexpected<QuarnError> index_error(std::string message) {
  return std::unexpected(QuarnError::index(std::move(message)));
}

// Partition `partition` of an existing index, codes turned from column-major (all rows of
// sub-vector 0, then of sub-vector 1, …) to row-major lists of m codes.
Result<void> append_existing_partition(const LegacyIVFIndex& index, uint32_t partition,
                                       std::vector<columnar::ArrayRef>& row_ids,
                                       std::vector<columnar::ArrayRef>& codes) {
  QUARN_ASSIGN_OR_RETURN(quarn_index::VectorIndexPtr loaded,
                         legacy_ivf_load_partition(index, partition, /*write_cache=*/false));
  const auto* pq_index = loaded->as_any().as<PQIndex>();
  if (!pq_index) return index_error("Invalid sub index");
  // A partition without codes or ids leaves both output lists untouched, so they stay parallel.
  if (!pq_index->code() || !pq_index->row_ids_array()) return {};
  const size_t m = pq_index->num_sub_vectors();
  const auto column_major = pq_index->code()->values();
  // Zero is tested first because the remainder would divide by it. Ten codes for four sub-vectors
  // are refused, since the division below would round to two rows and lose two codes.
  if (m == 0 || column_major.size() % m != 0) {
    return index_error(fmt::format("existing partition {} holds {} codes for {} sub-vectors",
                                   partition, column_major.size(), m));
  }
  const size_t rows = column_major.size() / m;
  std::vector<uint8_t> row_major(column_major.size());
  for (size_t sub = 0; sub < m; ++sub) {
    // With 3 rows and m = 2, the code of row 0 in sub-vector 1 sits at 1 * 3 + 0 = 3 and moves to
    // 0 * 2 + 1 = 1.
    for (size_t row = 0; row < rows; ++row)
      row_major[row * m + sub] = column_major[sub * rows + row];
  }
  QUARN_ASSIGN_OR_RETURN(auto list,
                         quarn_index::fixed_size_list_from_values(
                             columnar::UInt8Array::from(std::move(row_major)), int32_t(m)));
  // Both lists grow here, after the last step that can fail, so an error does not leave one longer
  // than the other.
  codes.push_back(std::move(list));
  row_ids.push_back(pq_index->row_ids_array());
  return {};
}

}  // namespace

Result<void> write_pq_partitions(quarn_io::ObjectWriter& writer, quarn_index::IvfModel& ivf,
                                 std::optional<std::vector<quarn_index::BatchStream>> streams,
                                 std::span<const std::shared_ptr<const LegacyIVFIndex>> existing) {
  std::vector<quarn_index::PeekableBatchStream> peekable;
  std::optional<quarn_index::ShuffleMergeHeap> heap;
  if (streams) {
    // All streams are moved into place before the heap is opened over them; the gathers below use
    // the same vector together with the heap.
    for (quarn_index::BatchStream& stream : *streams) peekable.emplace_back(std::move(stream));
    QUARN_ASSIGN_OR_RETURN(heap, quarn_index::open_shuffled_partition_merge(peekable));
  }
  // Fixed before the loop, because the loop appends to ivf.offsets and a size read there would
  // keep growing.
  const size_t partitions = ivf.centroids ? size_t(ivf.centroids->length()) : ivf.offsets.size();
  for (size_t p = 0; p < partitions; ++p) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<columnar::ArrayRef> row_ids;
    std::vector<columnar::ArrayRef> codes;
    for (const auto& index : existing) {
      QUARN_TRY(append_existing_partition(*index, uint32_t(p), row_ids, codes));
    }
    if (heap) {
      QUARN_TRY(quarn_index::gather_shuffled_partition(*heap, peekable, uint32_t(p),
                                                       quarn_index::kPqCodeColumn, row_ids, codes));
    }
    uint64_t total = 0;
    for (const columnar::ArrayRef& ids : row_ids) total += uint64_t(ids->length());
    // The sum is kept in 64 bits so that it cannot wrap before this test, while the model stores
    // lengths in 32 bits. 4294967295 rows still pass. The test precedes the pushes, so a refused
    // partition leaves no entry in the model.
    if (total > std::numeric_limits<uint32_t>::max()) {
      return index_error(
          fmt::format("partition {} holds {} rows, more than a partition can", p, total));
    }
    // Taken before the pages are written, so it is the start of the codes. An empty partition also
    // gets its offset and a length of 0, which keeps both vectors in step with p.
    QUARN_ASSIGN_OR_RETURN(uint64_t offset, writer.tell());
    ivf.offsets.push_back(offset);
    ivf.lengths.push_back(uint32_t(total));
    if (total > 0) {
      // Codes go before ids because a partition is loaded as one block from a single offset, in
      // that order.
      QUARN_TRY(quarn_io::write_plain_page(writer, codes));
      QUARN_TRY(quarn_io::write_plain_page(writer, row_ids));
    }
    base::log_info(kIvfIoLogTarget, "Wrote partition {} in {} ms", p,
                   std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count());
  }
  return {};
}

Result<void> build_ivf_pq_partitions(quarn_io::ObjectWriter& writer, const columnar::Schema& schema,
                                     quarn_index::BatchStream data, std::string_view column,
                                     quarn_index::IvfModel& ivf,
                                     const quarn_index::ProductQuantizer& pq,
                                     quarn_linalg::DistanceType distance_type,
                                     const IvfPqPartitionOptions& options,
                                     std::span<const std::shared_ptr<const LegacyIVFIndex>>
                                         existing) {
  // These checks run before data is handed on, so a refusal reads no batch and writes no byte.
  if (!schema.field_by_name(column)) {
    return std::unexpected(
        QuarnError::schema(fmt::format("column {} does not exist in data stream", column)));
  }
  if (!schema.field_by_name(quarn_core::kRowIdColumn)) {
    return std::unexpected(QuarnError::schema("ROW ID is not set when building index partitions"));
  }
  // Checked here rather than assumed: the partition count and every assignment need them.
  if (!ivf.centroids) return index_error("IVF model has no centroids to build partitions with");
  // Codes are computed ahead of the shuffle, so rows travel through it as a code and an id, and
  // the writer can pick the codes up by column name.
  auto transformer =
      std::make_shared<const quarn_index::IvfTransformer>(quarn_index::ivf_transformer_with_pq(
          ivf.centroids, distance_type, column, pq, options.partition_range, /*with_codes=*/true));
  quarn_index::ShuffleIvfOptions shuffle;
  // The same centroid count bounds the loop in write_pq_partitions, so a partition number the
  // shuffle gives out is one the writer visits.
  shuffle.num_partitions = uint32_t(ivf.centroids->length());
  shuffle.shuffle_partition_batches = options.shuffle_partition_batches;
  shuffle.shuffle_partition_concurrency = options.shuffle_partition_concurrency;
  shuffle.precomputed_partitions = options.precomputed_partitions;
  shuffle.precomputed_shuffle_buffers = options.precomputed_shuffle_buffers;
  QUARN_ASSIGN_OR_RETURN(std::vector<quarn_index::BatchStream> streams,
                         quarn_index::shuffle_ivf_partitions(std::move(data), std::string(column),
                                                             std::move(transformer), shuffle));
  return write_pq_partitions(writer, ivf, std::move(streams), existing);
}

}  // namespace quarn
