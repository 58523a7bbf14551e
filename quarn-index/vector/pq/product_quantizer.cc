/*
 * Encodes float vectors into product quantizer codes and checks the codebook layout that encoding
 * rests on. pq_quantize first settles the element type and runs check_encodable, which includes
 * check_pq_layout; encode_rows depends on both, as it indexes and narrows without checks of its
 * own. For each valid row it cuts out the codebook block of every sub-vector, takes the nearest
 * centroid and packs the codes into bytes. fixed_size_list then wraps the bytes together with the
 * null bitmap of the input. Nothing is kept between calls.
 */
#include "quarn-index/vector/pq/product_quantizer.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/vector_values.h"

namespace quarn_index {
namespace {

using columnar::FixedSizeListArray;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_linalg::DistanceType;
using quarn_linalg::Half;

// The first centroid with the smallest distance; single precision takes the run kernels,
// which give the bits of one pairwise call per centroid.
std::optional<std::uint32_t> nearest_centroid(std::span<const float> centroids,
                                              std::span<const float> sub_vector, DistanceType type,
                                              std::vector<float>& distances) {
  // One distance per centroid: 4096 values at width 16 make 256. The buffer belongs to the caller,
  // so its allocation is reused from one sub-vector to the next.
  distances.resize(centroids.size() / sub_vector.size());
  // Cosine takes the L2 branch too. Hamming would as well, which is why check_encodable refuses it
  // beforehand.
  const std::size_t count = type == DistanceType::Dot
                                ? quarn_linalg::dot_distance_many(sub_vector, centroids, distances)
                                : quarn_linalg::l2_distance_many(sub_vector, centroids, distances);
  float best = std::numeric_limits<float>::infinity();
  std::optional<std::uint32_t> found;
  for (std::size_t c = 0; c < count; ++c) {
    // The strict comparison keeps the first of equal distances and passes over NaN, which compares
    // false: distances 3, NaN, 1, 1 give centroid 2. Infinity is not below the starting value
    // either, so when no distance is finite the result stays empty.
    if (distances[c] < best) {
      best = distances[c];
      found = static_cast<std::uint32_t>(c);
    }
  }
  return found;
}

// Serves Half and double. For float the plain overload above is the better match, so encode_rows
// can call one name for every T; the unnamed buffer is there to keep the signatures alike.
template <class T>
std::optional<std::uint32_t> nearest_centroid(std::span<const T> centroids,
                                              std::span<const T> sub_vector, DistanceType type,
                                              std::vector<float>&) {
  return compute_partition(centroids, sub_vector, type);
}

// Needs a quantizer that passed check_encodable: m divides d, the bits are 4 or 8, m is even for 4
// bits, and the codebook holds values of type T.
template <class T>
Result<std::vector<std::uint8_t>> encode_rows(const ProductQuantizer& pq,
                                              const FixedSizeListArray& vectors) {
  const std::size_t d = pq.dimension;
  const std::size_t m = pq.num_sub_vectors;
  const std::size_t s = d / m;
  const std::span<const T> codebook = vector_values<T>(*pq.codebook);
  const std::span<const T> values = vector_values<T>(vectors);
  const std::size_t rows = static_cast<std::size_t>(vectors.length());
  const std::size_t width = pq.num_bits == 4 ? m / 2 : m;
  // The loop skips null rows, so the zero fill is what gives their bytes a defined value.
  std::vector<std::uint8_t> codes(rows * width, 0);
  // Holds one unpacked code per sub-vector. It is reused across rows, which works because a valid
  // row overwrites all m entries before they are packed.
  std::vector<std::uint8_t> row_codes(m);
  std::vector<float> distances;
  for (std::size_t r = 0; r < rows; ++r) {
    // The values under a null row are unspecified; a NaN among them could fail the whole call.
    if (vectors.is_null(static_cast<std::int64_t>(r))) continue;
    for (std::size_t j = 0; j < m; ++j) {
      const auto centroids = codebook_sub_slice(codebook, d, m, j, pq.num_bits);
      // With d = 12 and m = 4, s is 3, and sub-vector 2 of row 5 starts at 5·12 + 2·3 = 66.
      const auto sub_vector = values.subspan(r * d + j * s, s);
      const auto code = nearest_centroid(centroids, sub_vector, pq.distance_type, distances);
      if (!code) {
        return index_error(
            fmt::format("PQ: sub-vector {} of vector {} has no nearest centroid", j, r));
      }
      // A block has at most 2^8 centroids, so the number is at most 255 and the cast loses
      // nothing.
      row_codes[j] = static_cast<std::uint8_t>(*code);
    }
    std::uint8_t* out = codes.data() + r * width;
    if (pq.num_bits == 4) {
      for (std::size_t k = 0; k < width; ++k) {
        // The even sub-vector takes the low four bits and the odd one the high four: codes 3 and
        // 10 give 3 | 160 = 163. Codes stay below 16 here, so the halves cannot overlap.
        out[k] = static_cast<std::uint8_t>(row_codes[2 * k] | (row_codes[2 * k + 1] << 4));
      }
    } else {
      std::copy(row_codes.begin(), row_codes.end(), out);
    }
  }
  return codes;
}

// The callers pass their own location in `where`, so an error points at them and not at this
// helper.
Result<std::shared_ptr<const FixedSizeListArray>> fixed_size_list(
    columnar::ArrayRef values, std::int32_t list_size, std::optional<columnar::Bitmap> nulls,
    quarn_core::SourceLocation where) {
  if (list_size <= 0) {
    return std::unexpected(quarn_core::arrow_error_to_quarn_error(
        columnar::Error(columnar::ErrorKind::InvalidArgument,
                        fmt::format("list size must be positive, got {}", list_size)),
        where));
  }
  // The type has to be read before the next statement moves `values` away.
  auto item = columnar::Field::make("item", values->type(), true);
  auto list = FixedSizeListArray::make(std::move(values), list_size, std::move(nulls), item);
  if (!list) return std::unexpected(quarn_core::arrow_error_to_quarn_error(list.error(), where));
  return std::move(*list);
}

// What the encoder needs of the quantizer beyond its layout: codes of any other quantizer
// would be cut from the wrong values.
Result<void> check_encodable(const ProductQuantizer& pq, const FixedSizeListArray& vectors) {
  const columnar::DataType& element = vectors.value_field()->type();
  if (static_cast<std::size_t>(vectors.list_size()) != pq.dimension) {
    return index_error(fmt::format("PQ: vectors of dimension {} for a quantizer of dimension {}",
                                   vectors.list_size(), pq.dimension));
  }
  // Has to come before the type comparison below, which dereferences the codebook: this call is
  // what rules out a missing one.
  QUARN_TRY(check_pq_layout(pq));
  if (pq.distance_type == DistanceType::Hamming) {
    return index_error("PQ: distance type hamming cannot encode float vectors");
  }
  if (pq.codebook->values()->type() != element) {
    return index_error(fmt::format("PQ: codebook of type {} for vectors of type {}",
                                   pq.codebook->values()->type().to_string(), element.to_string()));
  }
  return {};
}

}  // namespace

template <class T>
std::span<const T> codebook_sub_slice(std::span<const T> codebook, std::size_t dimension,
                                      std::size_t num_sub_vectors, std::size_t sub_vector,
                                      std::uint32_t num_bits) {
  // Leaves before the division by m.
  if (num_sub_vectors == 0) return {};
  const std::size_t block = (std::size_t{1} << num_bits) * (dimension / num_sub_vectors);
  // Clamping the start first keeps the subtraction below from wrapping and the subspan inside the
  // codebook. With 8 bits, d = 768 and m = 48, a block is 4096 values and sub-vector 2 starts at
  // 8192.
  const std::size_t start = std::min(sub_vector * block, codebook.size());
  return codebook.subspan(start, std::min(block, codebook.size() - start));
}

// The template body lives in this file, so other files can link only to the element types
// instantiated here; a further type needs its own line.
template std::span<const Half> codebook_sub_slice(std::span<const Half>, std::size_t, std::size_t,
                                                  std::size_t, std::uint32_t);
template std::span<const float> codebook_sub_slice(std::span<const float>, std::size_t, std::size_t,
                                                   std::size_t, std::uint32_t);
template std::span<const double> codebook_sub_slice(std::span<const double>, std::size_t,
                                                    std::size_t, std::size_t, std::uint32_t);

Result<std::shared_ptr<const FixedSizeListArray>> fixed_size_list_from_values(
    columnar::ArrayRef values, std::int32_t list_size) {
  return fixed_size_list(std::move(values), list_size, std::nullopt,
                         quarn_core::SourceLocation::current());
}

Result<void> check_pq_layout(const ProductQuantizer& pq) {
  // Tested first, so the shift further down is by 4 or 8 only.
  if (pq.num_bits != 8 && pq.num_bits != 4) {
    return index_error(fmt::format("ProductQuantization: num_bits {} not supported", pq.num_bits));
  }
  if (pq.num_bits == 4 && pq.num_sub_vectors % 2 != 0) {
    return index_error(
        fmt::format("PQ: num_sub_vectors must be divisible by 2 for num_bits=4, but got {}",
                    pq.num_sub_vectors));
  }
  // An m of 0 passes the evenness test above and is caught here, ahead of the remainder.
  if (pq.num_sub_vectors == 0 || pq.dimension % pq.num_sub_vectors != 0) {
    return index_error(fmt::format("PQ: num_sub_vectors {} does not divide dimension {}",
                                   pq.num_sub_vectors, pq.dimension));
  }
  if (!pq.codebook || !is_float_element(pq.codebook->values()->type())) {
    return index_error(
        fmt::format("PQ: codebook of type {}, expected floats",
                    pq.codebook ? pq.codebook->values()->type().to_string() : std::string("none")));
  }
  const std::size_t expected = (std::size_t{1} << pq.num_bits) * pq.dimension;
  const std::size_t rows = static_cast<std::size_t>(pq.codebook->length());
  const std::size_t width = static_cast<std::size_t>(pq.codebook->list_size());
  const std::size_t held = static_cast<std::size_t>(pq.codebook->values()->length());
  // A sliced codebook begins offset() rows into its child values. With 4 bits, d = 4 and an offset
  // of 2, the first 8 values are skipped and the child must hold at least 8 + 64 = 72.
  const std::size_t first = static_cast<std::size_t>(pq.codebook->offset()) * width;
  // `held < first` is tested before the subtraction, which would otherwise wrap around.
  if (rows * width != expected || held < first || held - first < expected) {
    return index_error(fmt::format("PQ: codebook of {} values, expected 2^{} x {} = {}",
                                   rows * width, pq.num_bits, pq.dimension, expected));
  }
  return {};
}

Result<std::shared_ptr<const FixedSizeListArray>> pq_quantize(const ProductQuantizer& pq,
                                                              const columnar::Array& vectors) {
  const auto* list = columnar::as<FixedSizeListArray>(vectors);
  if (list == nullptr) {
    return index_error(
        fmt::format("Expect to be a FixedSizeList<float> vector array, got: {} array",
                    vectors.type().to_string()));
  }
  // Checked ahead of check_encodable, so an integer column is reported as unsupported and not as a
  // mismatch with the codebook type.
  const columnar::DataType& element = list->value_field()->type();
  if (!is_float_element(element)) {
    return index_error(fmt::format("unsupported data type: {}", element.to_string()));
  }
  QUARN_TRY(check_encodable(pq, *list));
  QUARN_ASSIGN_OR_RETURN(
      std::vector<std::uint8_t> codes,
      dispatch_float_type(
          element.id(), [&]<class T>() { return encode_rows<T>(pq, *list); },
          []() -> Result<std::vector<std::uint8_t>> { return std::vector<std::uint8_t>(); }));
  // Must agree with the row width in encode_rows, or the bytes would be split into the wrong rows.
  const auto width =
      static_cast<std::int32_t>(pq.num_bits == 4 ? pq.num_sub_vectors / 2 : pq.num_sub_vectors);
  return fixed_size_list(columnar::UInt8Array::from(std::move(codes)), width, list->nulls(),
                         quarn_core::SourceLocation::current());
}

}  // namespace quarn_index
