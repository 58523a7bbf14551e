/*
 * Generates the input of the shuffle benchmark from a generator that restarts at the same seed on
 * each call, with row ids running on from batch to batch.
 */
#pragma once

// Rows as the IVF shufflers receive them from the product-quantizer chain: `_rowid`
// counting from 0, a pseudo-random `__ivf_part_id` below `partitions` and `code_bytes`
// bytes of `__pq_code`; the same rows on every call.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-index/vector/transform.h"

namespace bench {

inline std::vector<columnar::RecordBatchRef> shuffle_rows(std::size_t batches, std::size_t rows,
                                                          std::uint32_t partitions,
                                                          std::int32_t code_bytes) {
  std::vector<columnar::RecordBatchRef> out;
  // Must not be zero: the shifts and xors below would then yield zero forever, and all rows would
  // land in partition 0.
  std::uint64_t state = 7;
  const auto schema = columnar::Schema::make(
      {columnar::Field::make("_rowid", columnar::DataType::uint64(), false),
       columnar::Field::make("__ivf_part_id", columnar::DataType::uint32(), true),
       columnar::Field::make(
           "__pq_code",
           columnar::DataType::fixed_size_list(columnar::DataType::uint8(), code_bytes), false)});
  for (std::size_t b = 0; b < batches; ++b) {
    std::vector<std::uint64_t> ids(rows);
    std::vector<std::uint32_t> parts(rows);
    std::vector<std::uint8_t> codes(rows * static_cast<std::size_t>(code_bytes));
    for (std::size_t r = 0; r < rows; ++r) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      // Ids continue across batches: with 4096 rows per batch, row 5 of batch 2 gets 8197.
      ids[r] = b * rows + r;
      // `partitions` must be at least 1, as a remainder by zero is undefined.
      parts[r] = static_cast<std::uint32_t>(state % partitions);
    }
    // The bytes count upwards from the generator's state and wrap after 255. This also advances
    // the state, so `code_bytes` influences the partition ids of later batches.
    for (auto& c : codes) c = static_cast<std::uint8_t>(state++);
    out.push_back(columnar::RecordBatch::make(
                      schema, {columnar::UInt64Array::from(std::move(ids)),
                               columnar::UInt32Array::from(std::move(parts)),
                               quarn_index::fixed_size_list_from_values(
                                   columnar::UInt8Array::from(std::move(codes)), code_bytes)
                                   .value()})
                      .value());
  }
  return out;
}

}  // namespace bench
