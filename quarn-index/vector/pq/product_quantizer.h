#pragma once

// The product quantizer: a vector of dimension d is cut into `num_sub_vectors` (m)
// sub-vectors of width s = d / m, and each sub-vector is replaced by the number of its
// nearest centroid among the 2^`num_bits` centroids trained for its position.
//
// Codebook layout (stored, do not change): 2^b × d values of the training element type,
// held as a fixed-size list of list size d whose rows carry no meaning. The block of
// sub-vector i is values [i·2^b·s, (i+1)·2^b·s); centroid c of that block is values
// [i·2^b·s + c·s, i·2^b·s + (c+1)·s).
//
// Codes (stored): a fixed-size list of UInt8 with a nullable child "item", one row per
// vector. With b = 8 the list size is m and byte j is the code of sub-vector j; with b = 4
// the list size is m / 2 and byte k is code[2k] | (code[2k+1] << 4).
//
// A `ProductQuantizer` is immutable; copies share the codebook's buffers, and any number of
// threads may encode with one at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/columnar/array.h"
#include "quarn-core/error.h"
#include "quarn-linalg/distance.h"
#include "quarn-linalg/distance_type.h"

namespace quarn_index {

// The column of a row's PQ code, in transformed batches and in stored partitions.
inline constexpr std::string_view kPqCodeColumn = "__pq_code";

struct ProductQuantizer {
  std::size_t num_sub_vectors = 0;
  std::uint32_t num_bits = 0;
  std::size_t dimension = 0;
  std::shared_ptr<const columnar::FixedSizeListArray> codebook;
  quarn_linalg::DistanceType distance_type = quarn_linalg::DistanceType::L2;
};

// The codebook block of sub-vector `sub_vector`, cut to what `codebook` holds (empty past
// its end, and for m = 0).
template <class T>
std::span<const T> codebook_sub_slice(std::span<const T> codebook, std::size_t dimension,
                                      std::size_t num_sub_vectors, std::size_t sub_vector,
                                      std::uint32_t num_bits);

// A fixed-size list over `values` with a nullable child "item" of the values' type. An
// `Arrow` error when the value count is no multiple of `list_size` or the size is not
// positive.
quarn_core::Result<std::shared_ptr<const columnar::FixedSizeListArray>> fixed_size_list_from_values(
    columnar::ArrayRef values, std::int32_t list_size);

// What every reader of a quantizer's codebook and codes relies on, checked wherever a
// stored quantizer arrives: `num_bits` 4 or 8, an even m for 4 bits, m ≥ 1 dividing the
// dimension, and a float codebook of exactly 2^b × d values. `Index` errors name the fault.
quarn_core::Result<void> check_pq_layout(const ProductQuantizer& quantizer);

// The codes of every row of `vectors` (a fixed-size list of Float16, Float32 or Float64 of
// the quantizer's dimension and codebook type), in row order; a null row gets a null code
// row. The nearest centroid of a sub-vector is the first with the smallest distance: Dot for
// a Dot quantizer, L2 for L2 and Cosine. Runs on the calling thread.
//
// `Index` errors: not a fixed-size list ("Expect to be a FixedSizeList<float> vector array,
// got: … array"), another element type ("unsupported data type: …"), `num_bits` other than
// 4 or 8 ("ProductQuantization: num_bits 6 not supported"), an odd m with 4 bits ("PQ:
// num_sub_vectors must be divisible by 2 for num_bits=4, but got 3"); and for quantizers that
// cannot encode these vectors: a list size other than the dimension, m of 0 or not dividing
// the dimension, a codebook of another type or of another size than 2^b × d values, a
// Hamming quantizer, and a valid vector with a sub-vector that has no nearest centroid (all
// distances NaN).
quarn_core::Result<std::shared_ptr<const columnar::FixedSizeListArray>> pq_quantize(
    const ProductQuantizer& quantizer, const columnar::Array& vectors);

}  // namespace quarn_index
