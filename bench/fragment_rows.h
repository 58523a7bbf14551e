#pragma once

// What the benchmarks that read fragments whole share: one fragment opened and read to its
// end, counting its rows.

#include <cstdint>

#include "quarn/dataset/fragment.h"

namespace bench {

// The rows of `fragment` read with `projection` in batches of `batch_rows`; 0 on any error.
inline uint64_t read_fragment_rows(const quarn::DatasetFragment& fragment,
                                   const quarn_core::Schema& projection,
                                   const quarn::FragmentReadConfig& config, uint32_t batch_rows) {
  auto reader = fragment.open(projection, config);
  if (!reader) return 0;
  auto tasks = reader->read_all(batch_rows);
  if (!tasks) return 0;
  uint64_t rows = 0;
  while (auto task = (*tasks)->next()) {
    auto batch = task->task();
    if (!batch) return 0;
    rows += uint64_t((*batch)->num_rows());
  }
  return rows;
}

}  // namespace bench
