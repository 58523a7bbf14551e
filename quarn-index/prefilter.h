#pragma once

// `Prefilter`: what an index search asks about the rows it may return. A search waits for
// the prefilter once (`wait_for_ready`) before it reads the mask; an empty prefilter
// filters nothing, and the search then scores every row.
//
// Implementations are shared by every partition search of one query and are thread-safe.
// The dataset's prefilter (deleted rows and the query's filter) lives with the scanner;
// this library holds the interface and the prefilter that filters nothing.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quarn-core/error.h"
#include "quarn-core/mask.h"

namespace quarn_index {

class Prefilter {
 public:
  virtual ~Prefilter() = default;
  // Waits until the mask is known; the failure of a load is returned on every call.
  virtual quarn_core::Result<void> wait_for_ready() const = 0;
  // True when nothing is filtered (no deletions and no filter apply).
  virtual bool is_empty() const = 0;
  // The combined mask. Only after a successful `wait_for_ready`.
  virtual std::shared_ptr<const quarn_core::RowIdMask> mask() const = 0;
  // The ascending positions of the `row_ids` that pass the mask. Only after a successful
  // `wait_for_ready`.
  virtual std::vector<uint64_t> selected_positions(std::span<const uint64_t> row_ids) const = 0;
};

using PrefilterPtr = std::shared_ptr<const Prefilter>;

// The prefilter that filters nothing: empty, ready at once, a mask with no lists, every
// position selected.
PrefilterPtr no_prefilter();

// A prefilter over a mask that is already known (ready at once, never empty). Row-id
// filters that index code builds itself (and tests) use it.
PrefilterPtr mask_prefilter(quarn_core::RowIdMask mask);

}  // namespace quarn_index
