#pragma once

// Opening a vector index of a dataset by its uuid. The scanner's nearest-neighbour nodes,
// the generic index opening and the rewriting of legacy indices all come through here, so
// one opened object per uuid is shared through the session's index cache (keyed by the
// uuid text alone: a hit returns the cached object whatever column is asked for).
//
// Opening reads only metadata and models (for layout 0.1 the framed `Index` message with
// the centroids and the codebook); partition rows are read later by the object built. A
// failed opening caches nothing. Two concurrent openings that both miss both open, and the
// later insertion replaces the earlier one.

#include <string_view>

#include "quarn-core/error.h"
#include "quarn-index/vector/vector_index.h"
#include "quarn-io/traits.h"
#include "quarn/dataset.h"
#include "quarn/index/index.pb.h"

namespace quarn {

// The opened vector index `uuid` (its text form) over `column` of `dataset`. Layouts 0.0
// and 0.1 open as a `LegacyIVFIndex` over a `PQIndex` (or a bare `PQIndex`); layout 0.3 as an
// `IVFIndex` (ivf/v2.h); layout 0.2 as a `LegacyIVFIndex` over a `LegacyHNSWIndex`
// (hnsw/legacy_hnsw.h).
quarn_core::Result<quarn_index::VectorIndexPtr> open_vector_index(const Dataset& dataset,
                                                                  std::string_view column,
                                                                  std::string_view uuid);

// The object of a layout-0.1 `VectorIndex` message, its stages walked from the last to the
// first: `IO` "unknown enumeration value N" for a metric code of 4 or more, `Index`
// "Invalid vector index stages: [...]" for stages in an order no index has, "DiskANN
// support is removed from Quarn." and "Invalid index stages: [...]" when no stage builds an
// object. A cosine index gets an L2 quantizer and keeps Cosine itself.
quarn_core::Result<quarn_index::VectorIndexPtr> open_legacy_vector_index(
    const Dataset& dataset, std::string_view uuid, const quarn::index::pb::VectorIndex& message,
    quarn_io::ReaderPtr reader);

// "[Ivf, Pq]": the stage kinds in order, "None" for a stage without a member.
std::string stage_list_debug(const quarn::index::pb::VectorIndex& message);

}  // namespace quarn
