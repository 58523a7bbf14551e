#pragma once

// Training of a product quantizer: `pq_build` cuts every vector into its m sub-vectors,
// trains one codebook block per sub-vector position with sampled k-means (always L2), and
// joins the blocks into the codebook laid out as "quarn-index/vector/pq/product_quantizer.h"
// describes.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/columnar/array.h"
#include "quarn-core/error.h"
#include "quarn-index/vector/pq/product_quantizer.h"

namespace quarn_index {

// Every field is the caller's; there are no defaults here.
struct PQBuildParams {
  std::size_t num_sub_vectors = 0;
  // Each sub-vector gets 2^num_bits centroids; encoding takes only 4 and 8.
  std::size_t num_bits = 0;
  std::size_t max_iters = 0;
  std::size_t kmeans_redos = 0;
  // A ready codebook (flat centroid values): nothing is trained.
  std::optional<columnar::ArrayRef> codebook;
  // Training rows sampled per centroid.
  std::size_t sample_rate = 0;

  // A codebook compares by identity.
  bool operator==(const PQBuildParams&) const = default;
};

// A quantizer for the vectors of `vectors` (a fixed-size list), distance type L2.
//
// With a ready codebook the quantizer takes it as it is, the dimension being the column's
// list size; m of 0 and a codebook of another size than 2^b × d values are `InvalidInput`.
// Otherwise the m trainings run in parallel on the data-parallel pool, each with its own
// generator, seeded from the operating system or, given `seed`, sub-vector i from seed + i
// (the same codebook from run to run), and the result waits for all of them.
//
// Errors: `Index` "PQ builder: input is not a FixedSizeList: …", "PQ builder: unsupported
// data type: …"; `InvalidInput` "num_sub_vectors must divide vector dimension 768, but got
// 100" (also for m = 0), num_bits outside 1 to 16, and null vectors; the first failed
// training's error in sub-vector order (too few vectors: `Index`).
quarn_core::Result<ProductQuantizer> pq_build(const columnar::Array& vectors,
                                              const PQBuildParams& params,
                                              std::optional<std::uint64_t> seed = std::nullopt);

}  // namespace quarn_index
