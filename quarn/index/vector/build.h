#pragma once

// The one entry through which every vector index is built: it checks the stage list and the
// vector column, then trains and writes the index files into the folder `_indices/<uuid>`
// of the dataset; index creation records the index afterwards. An IVF stage then a PQ
// stage in the legacy layout is built here, as one `index.idx`; the stage lists of the IVF
// index builder answer `NotSupported`, that builder not being in this build.
//
// Stateless; builds of different indices share nothing but the dataset's handles.

#include <string_view>

#include "quarn-core/error.h"
#include "quarn-index/vector/ivf/shuffler.h"
#include "quarn-index/vector/pq/builder.h"
#include "quarn-linalg/distance_type.h"
#include "quarn/dataset.h"
#include "quarn/dataset/write/index_params.h"
#include "quarn/index/vector/ivf/train.h"

namespace quarn {

// Checks in order, each an `Index` error: an empty stage list ("Build Vector Index: must
// have at least 1 stage", before the column is looked up); a first stage that is not IVF
// ("Build Vector Index: invalid stages: " + `build_stages_debug`); the errors of
// `check_vector_column` unchanged; a multivector column under another distance than Cosine
// ("Build Vector Index: multivector type supports only cosine distance"); a stage list of
// no buildable shape (the "invalid stages" error; an HNSW stage without a quantizer after
// it among them, which would otherwise build nothing and report success); an HNSW stage list
// over a column of other than Float32 values (`NotSupported` "not implemented"). Nothing is
// created on disk before these pass. Then a fresh temporary folder lives for the build
// (`IO` when it cannot be made) and is removed on every path, also when the caller gives
// up. `[Ivf, PQ]` in the legacy layout is one `index.idx` (`legacy_ivf_pq_build`); every other
// shape goes through the IVF index builder (`build_ivf_index_partitions`) and the partition
// merge into `index.idx` and `auxiliary.idx`. The build's error is returned unchanged; files
// a failed build left in the index folder stay.
quarn_core::Result<void> build_vector_index(const DatasetPtr& dataset, std::string_view column,
                                            std::string_view name, std::string_view uuid,
                                            const VectorIndexParams& params);

// The legacy IVF_PQ index `_indices/<uuid>/index.idx`: IVF centroids, a product quantizer
// (trained on residuals to the centroids for L2 and Cosine), one scan of the column with
// `_rowid`, the disk shuffle and the partition pages, the index message and the footer.
// `Index` refusals of inconsistent precomputed settings come first, before anything is
// read; training, scan, shuffle and write errors pass unchanged. A precomputed partitions
// dataset (`row_id` UInt64, `partition` UInt32, the later entry of a row id winning) that
// lacks a column or has another type is `Index` "malformed partition file: …".
quarn_core::Result<void> legacy_ivf_pq_build(const DatasetPtr& dataset, std::string_view column,
                                             std::string_view name, std::string_view uuid,
                                             quarn_linalg::DistanceType distance_type,
                                             const IvfBuildParams& ivf_params,
                                             const quarn_index::PQBuildParams& pq_params);

// The assignments of a precomputed partitions dataset at `uri` (opened with
// `storage_options` when given), row id to partition.
quarn_core::Result<quarn_index::PartitionMapRef> load_precomputed_partitions(
    const std::string& uri, const std::optional<quarn_io::StorageOptionsMap>& storage_options);

}  // namespace quarn
