#pragma once

// The legacy IVF_PQ index file `index.idx` (layout 0.1), one plain byte file:
//
//   region             content
//   partition pages    one per partition in partition order; partition p at byte offsets[p]
//                      with lengths[p] rows: the rows' codes row-major (rows × m bytes), then
//                      their row ids (u64 LE), both plain-encoded, so a page is rows × (m + 8)
//                      bytes; a partition without rows has none
//   index message      u32 LE length L, then L bytes of the `Index` message
//   footer (16 bytes)  the position of the message's length field (u64 LE), major 0 (u16 LE),
//                      minor 1 (u16 LE), "QVRX"
//
// A writer writes the pages with `write_legacy_pq_page` (which records each partition's
// offset and length in the model), then ends the file with `finish_legacy_ivf_pq_file`.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/pq/product_quantizer.h"
#include "quarn-io/object_writer.h"
#include "quarn-linalg/distance_type.h"
#include "quarn/dataset.h"
#include "quarn/index/index.pb.h"

namespace quarn {

inline constexpr uint16_t kLegacyIndexMajorVersion = 0;  // stored
inline constexpr uint16_t kLegacyIndexMinorVersion = 1;  // stored
inline constexpr uint32_t kVectorIndexSpecVersion = 1;   // stored

// A legacy IVF_PQ index before it is written.
struct LegacyIvfPqMetadata {
  std::string name;
  std::string column;
  uint32_t dimension = 0;
  uint64_t dataset_version = 0;
  // The index's distance, Cosine included.
  quarn_linalg::DistanceType metric_type = quarn_linalg::DistanceType::L2;
  // Centroids and, per partition in order, its page's offset and row count.
  quarn_index::IvfModel ivf;
  quarn_index::ProductQuantizer pq;
  // Applied before the IVF stage; written as transform stages in order.
  std::vector<quarn::index::pb::Transform> transforms;
};

// The `Index` message: name, the one column, dataset version, index type 0, and a vector
// index of spec version 1, the dimension, the stages (transforms, IVF, PQ with its codebook
// as a tensor) and the metric code. Errors of the centroid and codebook conversions.
Result<quarn::index::pb::Index> legacy_ivf_pq_metadata_to_pb(const LegacyIvfPqMetadata& metadata);

// Appends one partition's page: `codes` row-major (rows × m bytes) then `row_ids`, and its
// offset (the writer's position) and row count to `ivf`. `Index` when the code count is not
// rows × m or the rows do not fit a partition length.
Result<void> write_legacy_pq_page(quarn_io::ObjectWriter& writer, quarn_index::IvfModel& ivf,
                                  size_t num_sub_vectors, std::span<const uint64_t> row_ids,
                                  std::span<const uint8_t> codes);

// Writes the framed message of `metadata` and the footer, then shuts the writer down, which
// completes the file.
Result<void> finish_legacy_ivf_pq_file(quarn_io::ObjectWriter& writer,
                                       const LegacyIvfPqMetadata& metadata);

}  // namespace quarn
