#pragma once

// The IVF model: the coarse quantizer of an IVF index (one centroid per partition) with the
// row layout of the partitions in the index's partition data; its stored form, the message
// `Ivf`; the choice of the partitions a query probes; and the result schema of a partition
// search.
//
// A model is a plain value: it owns its lists and shares the centroid buffers by reference
// count. A loaded model is never changed and may be read by any number of threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/type.h"
#include "quarn-core/error.h"
#include "quarn-file/reader.h"
#include "quarn-linalg/distance.h"
#include "quarn-linalg/distance_type.h"
#include "quarn/index/ivf.pb.h"

namespace quarn_index {

struct IvfModel {
  // One row per partition, list size = the dimension: Float16, Float32 or Float64, or UInt8
  // for byte vectors compared by Hamming distance. Null when the model has none.
  std::shared_ptr<const columnar::FixedSizeListArray> centroids;
  // The first row of each partition.
  std::vector<std::uint64_t> offsets;
  // The rows of each partition; as many entries as `offsets`.
  std::vector<std::uint32_t> lengths;
};

struct RowRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

// Partition indices come from the model itself; one out of range is a programming error.
std::uint32_t ivf_partition_size(const IvfModel& model, std::size_t partition);
RowRange ivf_partition_range(const IvfModel& model, std::size_t partition);

// Appends a partition of `rows` rows after the last one (the first starts at 0).
void ivf_model_add_partition(IvfModel& model, std::uint32_t rows);

// The centroid of a partition as a zero-copy slice of the centroid values; none without
// centroids or past the last centroid.
std::optional<columnar::ArrayRef> ivf_model_centroid(const IvfModel& model, std::size_t partition);

// The bytes charged for the model in the engine's caches.
std::size_t ivf_model_memory_size(const IvfModel& model);

// The stored message: the legacy `centroids` list empty, the centroids as a tensor.
quarn_core::Result<quarn::index::pb::Ivf> ivf_model_to_pb(const IvfModel& model);

// The model of a stored message: the tensor's centroids, or the legacy Float32 values cut
// into one row per partition; offsets rebuilt from the lengths when absent. `Index` errors
// for messages that do not form a model: legacy values without lengths or not a whole number
// of rows per partition, offsets and lengths of different counts, and centroids whose row
// count is not the partition count.
quarn_core::Result<IvfModel> ivf_model_load(const quarn::index::pb::Ivf& message);

// The schema-metadata key of an index file of the legacy layout that records where its
// framed `Ivf` message lies (stored).
inline constexpr std::string_view kIvfMetadataKey = "quarn:ivf";

// The record under `kIvfMetadataKey`: {"pb_position": P}, or the array [P].
struct IvfMetadata {
  std::uint64_t pb_position = 0;
};

// Members other than `pb_position` are ignored; a missing or repeated `pb_position`, a value
// that is not an unsigned integer, an array of another length and malformed JSON are `Arrow`
// errors with the reader's text.
quarn_core::Result<IvfMetadata> parse_ivf_metadata(std::string_view text);

// The model of an index file of the legacy layout: the `Ivf` message framed at the position
// its schema metadata names, read from the file's own object reader. `Index` "quarn:ivf not
// found during search" without the key, "Failed to parse IVF metadata: <reader's text>" for
// a value `parse_ivf_metadata` refuses; the framing's `IO` errors and `ivf_model_load`'s
// refusals are returned as they come. Reads only.
quarn_core::Result<IvfModel> load_legacy_ivf_model(const quarn_file::FileReader& reader);

// One list of Float32 values per centroid, in order: Float16 widened, Float64 narrowed,
// UInt8 converted. `Index` "Invalid centroid" for a null centroid, "IVF centroids must be
// FixedSizeList of floating number, got: <type>" for any other element type.
quarn_core::Result<std::vector<std::vector<float>>> centroids_as_float_lists(
    const columnar::FixedSizeListArray& centroids);

// The indices of the `nprobes` partitions whose centroids are nearest to `query` (a primitive
// array holding one vector), nearest first; every partition when there are fewer, none for
// 0. Equal distances come in no defined order. Float centroids take L2 or Dot, UInt8
// centroids Hamming. Errors: `Arrow` carrying the invalid-argument text for a query of
// another dimension or type than the centroids; `Index` for a model without centroids and
// a distance type the centroids cannot take.
quarn_core::Result<std::shared_ptr<const columnar::UInt32Array>> find_partitions(
    const IvfModel& model, const columnar::Array& query, std::uint32_t nprobes,
    quarn_linalg::DistanceType distance_type);

// The first centroid nearest to `vector` among `centroids` (rows of the vector's length,
// back to back) by Dot for `Dot` and by L2 otherwise; none when no distance is below
// infinity (all NaN) or the vector is empty.
std::optional<std::uint32_t> compute_partition(std::span<const quarn_linalg::Half> centroids,
                                               std::span<const quarn_linalg::Half> vector,
                                               quarn_linalg::DistanceType distance_type);
std::optional<std::uint32_t> compute_partition(std::span<const float> centroids,
                                               std::span<const float> vector,
                                               quarn_linalg::DistanceType distance_type);
std::optional<std::uint32_t> compute_partition(std::span<const double> centroids,
                                               std::span<const double> vector,
                                               quarn_linalg::DistanceType distance_type);

// `_distance` (Float32, not nullable) then `_rowid` (UInt64): the schema of a partition
// search's results, built once and shared.
const columnar::SchemaRef& partition_result_schema();

}  // namespace quarn_index
