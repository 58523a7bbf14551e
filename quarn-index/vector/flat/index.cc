#include "quarn-index/vector/flat/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/flat/scan.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/nearest.h"
#include "quarn-io/io_pool.h"

namespace quarn_index {
namespace {

using quarn_core::Result;

}  // namespace

Result<columnar::RecordBatchRef> flat_sub_index_scan(const PartitionQuery& query,
                                                     const Prefilter& prefilter,
                                                     const PartitionStorage& storage,
                                                     const NearestBound* bound) {
  const bool bounded = query.lower_bound || query.upper_bound;
  const float lower = query.lower_bound.value_or(-std::numeric_limits<float>::max());
  const float upper = query.upper_bound.value_or(std::numeric_limits<float>::max());
  auto keep = [&](float d) { return !bounded || (lower <= d && d < upper); };

  // Each kept row as its distance's key over its row, so that the nearest are found by
  // sorting plain words, equal distances by row.
  const std::size_t rows = storage.len();
  if (rows > std::numeric_limits<std::uint32_t>::max()) {
    return index_error(fmt::format("a partition of {} rows is too large to search", rows));
  }
  const bool plain = prefilter.is_empty() && !bounded;
  // Without a prefilter to wait for, reused from one partition to the next on this thread,
  // as the distances below are.
  thread_local std::vector<std::uint64_t> reused;
  std::vector<std::uint64_t> own;
  std::vector<std::uint64_t>& kept = plain ? reused : own;
  kept.clear();
  const auto keyed = [](float d, std::size_t i) {
    return std::uint64_t{total_order_ukey(d)} << 32 | i;
  };
  const std::size_t limit = query.k * query.refine_factor.value_or(1);
  if (plain) {
    // Reused from one partition to the next on this thread: nothing between filling and
    // reading it runs another search here.
    thread_local std::vector<float> distances;
    QUARN_TRY(storage.distances_into(*query.query, distances));
    // Through a plain pointer: the thread-local vector's address would be looked up again
    // for every row.
    const float* d = distances.data();
    const auto key = [d](std::size_t i) { return total_order_ukey(d[i]); };
    // The selection starts from the rows the share took from its earlier partitions (their
    // keys in the merge's order, which a partition key of total order never comes below
    // unless it is a negative NaN: a partition with a NaN is only capped), so that it keeps
    // only the rows among the nearest of both: with a large limit (a refine factor) most
    // rows of a later partition then no longer go in, nor to the merge.
    std::span<const std::uint32_t> earlier;
    std::uint32_t most = 0xFFFFFFFFu;
    if (bound != nullptr) {
      std::uint32_t nans = 0;
      // By the bits as signed words, in runs of a fixed length, which the compiler
      // vectorises, unlike a float comparison or a loop of unknown length.
      const auto nan = [d](std::size_t i) {
        return (std::bit_cast<std::int32_t>(d[i]) & 0x7FFFFFFF) > 0x7F800000 ? 1u : 0u;
      };
      const std::size_t runs = distances.size() - distances.size() % 16;
      for (std::size_t i = 0; i < runs; i += 16) {
        std::uint32_t run = 0;
        for (std::size_t j = 0; j < 16; ++j) run += nan(i + j);
        nans += run;
      }
      for (std::size_t i = runs; i < distances.size(); ++i) nans += nan(i);
      if (nans == 0 && distances.size() < std::numeric_limits<std::uint32_t>::max()) {
        earlier = bound->held_keys();
      } else {
        most = bound->most_admitted_key();
      }
    }
    keep_smallest_of(distances.size(), limit, key, most, earlier, kept);
  } else if (prefilter.is_empty()) {
    QUARN_ASSIGN_OR_RETURN(auto scorer, storage.query_scorer(*query.query));
    const std::vector<float> distances = scorer->distance_all(rows);
    kept.resize(distances.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < distances.size(); ++i) {
      kept[n] = keyed(distances[i], i);
      n += keep(distances[i]) ? 1 : 0;
    }
    kept.resize(n);
    keep_smallest(kept, limit);
  } else {
    QUARN_TRY(prefilter.wait_for_ready());
    QUARN_ASSIGN_OR_RETURN(auto scorer, storage.query_scorer(*query.query));
    const auto mask = prefilter.mask();
    for (std::size_t i = 0; i < rows; ++i) {
      if (!quarn_core::row_id_mask_selected(*mask, storage.row_id(i))) continue;
      const float d = scorer->distance(i);
      if (keep(d)) kept.push_back(keyed(d, i));
    }
    keep_smallest(kept, limit);
  }

  const std::size_t count = kept.size();
  if (count == 0) {
    // Most partitions of a search with a bound add no row once the bound is full: they share
    // one empty result (batches are immutable).
    static const columnar::RecordBatchRef& empty =
        *new columnar::RecordBatchRef(columnar::RecordBatch::make_unchecked(
            partition_result_schema(),
            {columnar::Float32Array::from(std::vector<float>{}),
             columnar::UInt64Array::from(std::vector<std::uint64_t>{})},
            0));
    return empty;
  }
  std::vector<float> distances(count);
  std::vector<std::uint64_t> row_ids(count);
  for (std::size_t i = 0; i < count; ++i) {
    distances[i] = total_order_value(static_cast<std::uint32_t>(kept[i] >> 32));
    row_ids[i] = storage.row_id(static_cast<std::size_t>(kept[i] & 0xFFFFFFFFu));
  }
  return columnar::RecordBatch::make_unchecked(partition_result_schema(),
                                               {columnar::Float32Array::from(std::move(distances)),
                                                columnar::UInt64Array::from(std::move(row_ids))},
                                               static_cast<std::int64_t>(count));
}

Result<columnar::RecordBatchRef> flat_sub_index_scan(const PartitionQuery& query,
                                                     const Prefilter& prefilter,
                                                     const PartitionStorage& storage) {
  return flat_sub_index_scan(query, prefilter, storage, nullptr);
}

std::string_view to_string(SubIndexKind kind) {
  return kind == SubIndexKind::Hnsw ? "HNSW" : "FLAT";
}

Result<SubIndexKind> sub_index_type_from_str(std::string_view text) {
  if (text == "FLAT") return SubIndexKind::Flat;
  if (text == "HNSW") return SubIndexKind::Hnsw;
  return index_error(fmt::format("unknown sub index type {}", text));
}

const columnar::SchemaRef& flat_index_schema() {
  static const columnar::SchemaRef& schema = *new columnar::SchemaRef(columnar::Schema::make(
      {columnar::Field::make("__flat_marker", columnar::DataType::uint64(), false)}));
  return schema;
}

columnar::RecordBatchRef flat_index_batch() {
  return columnar::RecordBatch::make_unchecked(columnar::Schema::empty(), {}, 0);
}

Result<columnar::RecordBatchRef> flat_sub_index_search(const PartitionQuery& query,
                                                       const Prefilter& prefilter,
                                                       const PartitionStorage& storage) {
  // The scan is CPU work of unbounded length: keep it off the threads that serve tasks.
  auto joined = quarn_io::io_pool()
                    .spawn_blocking([&] { return flat_sub_index_scan(query, prefilter, storage); })
                    .get();
  if (!joined) return std::unexpected(quarn_core::join_error_to_quarn_error(joined.error()));
  return std::move(*joined);
}

}  // namespace quarn_index
