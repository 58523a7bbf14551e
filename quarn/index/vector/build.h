#pragma once

// The one entry through which every vector index is built: it trains and writes the index
// files into the folder `_indices/<uuid>` of the dataset, and index creation records the
// index afterwards. The builders are not in this build yet, so the entry answers
// `NotSupported` and writes nothing.

#include <string_view>

#include "quarn-core/error.h"
#include "quarn/dataset.h"
#include "quarn/dataset/write/index_params.h"

namespace quarn {

quarn_core::Result<void> build_vector_index(const DatasetPtr& dataset, std::string_view column,
                                            std::string_view name, std::string_view uuid,
                                            const VectorIndexParams& params);

}  // namespace quarn
