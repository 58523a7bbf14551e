#pragma once

// The rebuild of a legacy (layout 0.2, see legacy_hnsw.h) IVF_HNSW index when rows were
// appended: the existing centroids route the new rows to their partitions; every partition
// gets the rows of the existing indices merged with the new ones, a fresh HNSW graph over
// their raw vectors (bounded parallel tasks, one per non-empty partition) and their PQ codes;
// the partitions are concatenated in order into a new `index.idx` and `auxiliary.idx`.
//
// The codes of a merged partition's rows are that partition's stored codes, placed with
// their row ids in storage order, so that every row of `auxiliary.idx` carries its own code;
// the codes of new rows are computed by the IVF transform. Rows deleted since the existing
// index was built are dropped together with their codes.
//
// Scratch part files ("hnsw_part_N", "hnsw_part_aux_N") live in a private folder under the
// system's temporary folder, removed with everything left in it once the call and its tasks
// are done. On failure the two output files are left unfinished (never completed).
//
// Log target "quarn::index::vector::ivf::io" (Debug per partition task).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/runtime/semaphore.h"
#include "quarn-file/writer.h"
#include "quarn-index/vector/hnsw/builder.h"
#include "quarn-index/vector/ivf/shuffler.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/quantizer.h"
#include "quarn-io/traits.h"
#include "quarn/dataset.h"
#include "quarn/index/vector/hnsw/legacy_hnsw.h"
#include "quarn/index/vector/legacy_ivf.h"

namespace quarn {

// Stores `model` in a legacy file: its `Ivf` message framed at the writer's position P,
// and "quarn:ivf" = {"pb_position":P}. Conversion and write errors are returned.
quarn_core::Result<void> write_ivf_model(const quarn_index::IvfModel& model,
                                         quarn_file::FileWriter& writer);

// The storage half of a partition task: `row_ids` with the codes of `codes` (row-major
// lists of the quantizer's code width, one per row id, in the same order) written to
// `auxiliary` as `_rowid`, `__pq_code`, and the writer finished. `Index` when the codes
// do not give one code per row id.
quarn_core::Result<void> write_pq_storage_partition(
    quarn_linalg::DistanceType distance_type,
    const std::shared_ptr<const columnar::UInt64Array>& row_ids,
    std::span<const columnar::ArrayRef> codes, const quarn_index::ProductQuantizer& quantizer,
    quarn_file::FileWriter& auxiliary);

// One partition task: under a permit of `permits`, the vectors of the rows in `row_ids`
// (Cosine normalised, then L2) give the graph, written with its "quarn:hnsw" metadata to
// `part`; the rows and `codes` give the storage, written to `auxiliary`. Returns the number
// of rows. `Index` "Flat quantizer is not supported for IVF_HNSW"; `NotSupported` "IVF_HNSW_SQ
// has been moved to v2 index builder" for the flat Hamming and scalar quantizers.
quarn_core::Result<std::uint64_t> build_hnsw_partition(
    const DatasetPtr& dataset, std::string_view column, const quarn_index::HnswBuildParams& params,
    quarn_linalg::DistanceType distance_type, const quarn_index::QuantizerKind& quantizer,
    std::shared_ptr<quarn_file::FileWriter> part, std::shared_ptr<quarn_file::FileWriter> auxiliary,
    std::vector<columnar::ArrayRef> row_ids, std::vector<columnar::ArrayRef> codes,
    const runtime::Semaphore& permits, std::uint32_t partition);

// The rebuild. `first_index` gives the centroids and the distance, `hnsw` (its sub-index)
// the quantizer and the build parameters of its partition 0; the last
// `num_indices_to_merge` of `existing_indices` (all of them when fewer) are merged, each of
// which must be a legacy IVF index (`Index` "optimizing vector index: it is not a IVF
// index"); `new_rows` (`_rowid` and `column`) are shuffled on disk. Writes and finishes both
// files and returns the number of indices merged.
quarn_core::Result<std::size_t> write_ivf_hnsw_partitions(
    const DatasetPtr& dataset, std::string_view column,
    std::unique_ptr<quarn_io::Writer> index_writer,
    std::unique_ptr<quarn_io::Writer> auxiliary_writer, const LegacyIVFIndex& first_index,
    const LegacyHNSWIndex& hnsw, std::span<const quarn_index::VectorIndexPtr> existing_indices,
    std::optional<quarn_index::BatchStream> new_rows, std::size_t num_indices_to_merge);

// The schemas of the two files: the graph columns, and `_rowid` with the quantizer's code
// column (a non-nullable fixed-size list of nullable UInt8 "item").
const columnar::SchemaRef& ivf_hnsw_index_schema();
quarn_core::Result<columnar::SchemaRef> ivf_hnsw_auxiliary_schema(
    const quarn_index::QuantizerKind& quantizer);

}  // namespace quarn
