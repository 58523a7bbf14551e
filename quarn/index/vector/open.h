#pragma once

// Opening a vector index of a dataset by its uuid. The scanner's nearest-neighbour nodes,
// the generic index opening and the rewriting of legacy indices all come through here, so
// one opened object per uuid is shared through the session's index cache.

#include <string_view>

#include "quarn-core/error.h"
#include "quarn-index/vector/vector_index.h"
#include "quarn/dataset.h"

namespace quarn {

// The opened vector index `uuid` (its text form) over `column` of `dataset`.
quarn_core::Result<quarn_index::VectorIndexPtr> open_vector_index(const Dataset& dataset,
                                                                  std::string_view column,
                                                                  std::string_view uuid);

}  // namespace quarn
