/*
 * Turns a fixed-size list of vectors into a product quantizer, either by training a codebook or by
 * wrapping one that comes with the parameters. pq_build checks the arguments and hands over to
 * from_codebook or, with the element type resolved to T, to train. train regroups the values by
 * sub-vector position, runs one k-means per position in parallel and joins the results in position
 * order. Each task reads its own buffer and writes its own slot, so the tasks need no lock.
 */
#include "quarn-index/vector/pq/builder.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/random.h"
#include "quarn-index/vector/data_parallel.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/kmeans.h"
#include "quarn-index/vector/vector_values.h"

namespace quarn_index {
namespace {

using columnar::FixedSizeListArray;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_linalg::DistanceType;

constexpr std::size_t kMaxNumBits = 16;

// Buffer i holds values [i·s, (i+1)·s) of every vector, so each training reads contiguous
// rows of width s.
template <class T>
std::vector<std::vector<T>> split_sub_vectors(std::span<const T> values, std::size_t d,
                                              std::size_t m) {
  // The caller has checked that m divides d, so no trailing values are dropped. With d = 8 and m =
  // 4, s is 2 and buffer 1 collects values 2 and 3 of every vector.
  const std::size_t s = d / m;
  const std::size_t rows = values.size() / d;
  std::vector<std::vector<T>> buffers(m);
  for (auto& buffer : buffers) buffer.reserve(rows * s);
  for (std::size_t r = 0; r < rows; ++r) {
    const T* vector = values.data() + r * d;
    for (std::size_t i = 0; i < m; ++i) {
      buffers[i].insert(buffers[i].end(), vector + i * s, vector + (i + 1) * s);
    }
  }
  return buffers;
}

// Relies on the checks in pq_build: m is not zero and divides d, num_bits is 1 to 16, no row is
// null and T is the element type. With d = 768, m = 48 and 8 bits, s is 16 and k is 256, so each
// block has 4096 values and the codebook 196608.
template <class T>
Result<ProductQuantizer> train(const FixedSizeListArray& vectors, const PQBuildParams& params,
                               std::optional<std::uint64_t> seed) {
  const std::size_t d = static_cast<std::size_t>(vectors.list_size());
  const std::size_t m = params.num_sub_vectors;
  const std::size_t s = d / m;
  const std::size_t k = std::size_t{1} << params.num_bits;
  const auto buffers = split_sub_vectors(vector_values<T>(vectors), d, m);
  // Sized before the parallel loop, so tasks assign to separate elements and the vector never
  // reallocates under them.
  std::vector<std::optional<Result<columnar::ArrayRef>>> trained(m);
  QUARN_TRY(run_data_parallel([&] {
    tbb::parallel_for(std::size_t{0}, m, [&](std::size_t i) {
      // Seeded, each sub-vector its own stream of the seed, whatever the order they run in.
      base::Random random = seed ? base::Random(*seed + i) : base::Random::from_os();
      // A failed training is stored like a good one, so it does not stop the others; the loop
      // below picks the error to return.
      trained[i] = train_kmeans_sampled(
          std::span<const T>(buffers[i]), s, k, static_cast<std::uint32_t>(params.max_iters),
          params.kmeans_redos, random, DistanceType::L2, params.sample_rate);
    });
  }));
  std::vector<T> codebook;
  codebook.reserve(k * d);
  // Slot order, not completion order, puts the block of sub-vector i at i·k·s, where
  // codebook_sub_slice looks for it.
  for (auto& result : trained) {
    if (!result->has_value()) return std::unexpected(std::move(*result).error());
    const auto centroids = primitive_values<T>(***result);
    codebook.insert(codebook.end(), centroids.begin(), centroids.end());
  }
  QUARN_ASSIGN_OR_RETURN(auto list,
                         fixed_size_list_from_values(array_from_values(std::move(codebook)),
                                                     static_cast<std::int32_t>(d)));
  return ProductQuantizer{m, static_cast<std::uint32_t>(params.num_bits), d, std::move(list),
                          DistanceType::L2};
}

// The vectors supply only their list size: none of their values are read, so neither their number
// nor null rows matter. With 4 bits and d = 4 the codebook must hold 16 × 4 = 64 values.
Result<ProductQuantizer> from_codebook(const FixedSizeListArray& vectors,
                                       const PQBuildParams& params) {
  const columnar::ArrayRef& values = *params.codebook;
  const auto d = static_cast<std::size_t>(vectors.list_size());
  const std::size_t expected = (std::size_t{1} << params.num_bits) * d;
  if (static_cast<std::size_t>(values->length()) != expected) {
    return invalid_input(fmt::format("PQ builder: codebook of {} values, expected 2^{} x {} = {}",
                                     values->length(), params.num_bits, d, expected));
  }
  QUARN_ASSIGN_OR_RETURN(auto list,
                         fixed_size_list_from_values(values, static_cast<std::int32_t>(d)));
  return ProductQuantizer{params.num_sub_vectors, static_cast<std::uint32_t>(params.num_bits), d,
                          std::move(list), DistanceType::L2};
}

}  // namespace

// The order of the checks decides which error is reported when several apply: a wrong column type
// comes before num_bits, and num_bits before num_sub_vectors.
Result<ProductQuantizer> pq_build(const columnar::Array& vectors, const PQBuildParams& params,
                                  std::optional<std::uint64_t> seed) {
  const auto* list = columnar::as<FixedSizeListArray>(vectors);
  if (list == nullptr) {
    return std::unexpected(QuarnError::index(
        fmt::format("PQ builder: input is not a FixedSizeList: {}", vectors.type().to_string())));
  }
  // 2^num_bits centroids of d values each: past 16 bits the shift and the codebook outgrow
  // any sensible build.
  if (params.num_bits == 0 || params.num_bits > kMaxNumBits) {
    return invalid_input(fmt::format("PQ builder: num_bits must be from 1 to {}, but got {}",
                                     kMaxNumBits, params.num_bits));
  }
  const auto d = static_cast<std::size_t>(list->list_size());
  if (params.codebook) {
    if (params.num_sub_vectors == 0) {
      return invalid_input(
          fmt::format("num_sub_vectors must divide vector dimension {}, but got {}", d,
                      params.num_sub_vectors));
    }
    return from_codebook(*list, params);
  }
  const columnar::DataType& element = list->value_field()->type();
  if (!is_float_element(element)) {
    return std::unexpected(QuarnError::index(
        fmt::format("PQ builder: unsupported data type: {}", element.to_string())));
  }
  // Zero is tested first because the remainder by zero is undefined.
  if (params.num_sub_vectors == 0 || d % params.num_sub_vectors != 0) {
    return invalid_input(fmt::format("num_sub_vectors must divide vector dimension {}, but got {}",
                                     d, params.num_sub_vectors));
  }
  // The values under a null row are unspecified: they would train the codebook on noise.
  if (list->null_count() != 0) {
    return invalid_input(
        fmt::format("PQ builder: {} of the training vectors are null", list->null_count()));
  }
  // The second callback answers for element types the dispatch does not know. is_float_element has
  // already turned those away, so reaching it means the two disagree, hence the internal error.
  return dispatch_float_type(
      element.id(), [&]<class T>() { return train<T>(*list, params, seed); },
      []() -> Result<ProductQuantizer> {
        return std::unexpected(QuarnError::internal("PQ builder: element type checked above"));
      });
}

}  // namespace quarn_index
