/*
 * Turns vector columns into the inputs of product quantization: residuals, meaning a vector minus
 * its partition's centroid, and then codes. ResidualTransform takes the vector and partition
 * columns from a batch and calls compute_residual, which checks shapes and types, picks the
 * element type, gathers one optional partition id per row and leaves the subtraction to residuals.
 * PQTransformer swaps its input column for the quantizer's codes. The source batch is not
 * modified, and failures come back as Result errors.
 */
#include "quarn-index/vector/pq/transform.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "quarn-arrow/record_batch.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/linalg_error.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-linalg/kmeans.h"

namespace quarn_index {
namespace {

using columnar::ArrayRef;
using columnar::FixedSizeListArray;
using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_linalg::DistanceType;
using quarn_linalg::Half;

template <class T>
T subtract(T a, T b) {
  return a - b;
}
// Half has its own version: both operands are widened to float, and the difference is rounded back
// to half precision once.
template <>
Half subtract(Half a, Half b) {
  return Half::from_float(a.to_float() - b.to_float());
}

using Ids = std::vector<std::optional<std::uint32_t>>;

// Assigns vectors to centroids under the given metric. An entry of the result may be empty;
// residuals turns such a row into a null.
template <class T>
Result<Ids> nearest_ids(const FixedSizeListArray& centroids, const FixedSizeListArray& vectors,
                        DistanceType type) {
  auto assigned = quarn_linalg::compute_membership_and_loss(
      vector_values<T>(centroids), vector_values<T>(vectors),
      static_cast<std::size_t>(vectors.list_size()), type);
  if (!assigned) return std::unexpected(linalg_error_to_quarn_error(assigned.error()));
  return std::move(assigned->membership);
}

// Relies on compute_residual having checked that T is the element type of both arrays and that
// their list sizes agree. ids must hold an entry for each row of vectors.
template <class T>
Result<std::shared_ptr<const FixedSizeListArray>> residuals(const FixedSizeListArray& centroids,
                                                            const FixedSizeListArray& vectors,
                                                            const Ids& ids) {
  const auto d = static_cast<std::size_t>(vectors.list_size());
  const auto c = vector_values<T>(centroids);
  const auto v = vector_values<T>(vectors);
  // max(d, 1) keeps a list size of zero from dividing by zero.
  const std::size_t rows = v.size() / std::max<std::size_t>(d, 1);
  const std::size_t partitions = c.size() / std::max<std::size_t>(d, 1);
  // Starts as zeros, so the slots of a null row hold defined values beneath the cleared validity
  // bit.
  std::vector<T> out(rows * d, T{});
  std::vector<bool> valid(rows, true);
  bool any_null = false;
  for (std::size_t r = 0; r < rows; ++r) {
    // A null vector or an empty id makes the output row null and leaves the row count unchanged,
    // so the result still lines up with the batch's other columns. The test also has to come
    // before *ids[r] is read.
    if (vectors.is_null(static_cast<std::int64_t>(r)) || !ids[r]) {
      valid[r] = false;
      any_null = true;
      continue;
    }
    const std::size_t p = *ids[r];
    // Ids can come from a stored column, so they are checked before they index the centroids. With
    // 4 centroids, id 3 is the last valid one; 4 would read past the end of c. One bad id fails
    // the whole call.
    if (p >= partitions) {
      return index_error(fmt::format(
          "Compute residual vector: partition id {} of vector {} names none of the {} centroids", p,
          r, partitions));
    }
    // Both sides step by the same d. For d = 2, row 3 in partition 1 gives out[6] = v[6] - c[2]
    // and out[7] = v[7] - c[3].
    for (std::size_t e = 0; e < d; ++e) out[r * d + e] = subtract(v[r * d + e], c[p * d + e]);
  }
  // The bitmap is built once a null has been seen; otherwise the list array gets none.
  std::optional<columnar::Bitmap> nulls;
  if (any_null) {
    columnar::BitmapBuilder bits(static_cast<std::int64_t>(rows));
    for (const bool b : valid) bits.append(b);
    nulls = bits.finish_bitmap();
  }
  auto item = columnar::Field::make("item", vectors.value_field()->type(), true);
  QUARN_ASSIGN_OR_RETURN(
      auto list, FixedSizeListArray::make(array_from_values(std::move(out)), vectors.list_size(),
                                          std::move(nulls), item));
  return list;
}

}  // namespace

// Partition ids, when given, take precedence over distance_type, which is then ignored. Without
// them the nearest centroid under distance_type is used, and having neither is an internal error.
Result<std::shared_ptr<const FixedSizeListArray>> compute_residual(
    const FixedSizeListArray& centroids, const FixedSizeListArray& vectors,
    std::optional<DistanceType> distance_type, const columnar::UInt32Array* partitions) {
  if (centroids.list_size() != vectors.list_size()) {
    return index_error(fmt::format(
        "Compute residual vector: centroid and vector length mismatch: centroid: {}, vector: {}",
        centroids.list_size(), vectors.list_size()));
  }
  const columnar::DataType& element = centroids.value_field()->type();
  const columnar::DataType& vector_element = vectors.value_field()->type();
  // Compares the declared field types and also the types of the value arrays, because the typed
  // views below read both buffers as the one T chosen from element.
  if (element != vector_element || !is_float_element(element) ||
      centroids.values()->type() != element || vectors.values()->type() != element) {
    return index_error(fmt::format(
        "Compute residual vector: centroids and vector type mismatch: centroid: {}, vector: {}",
        element.to_string(), vector_element.to_string()));
  }
  return dispatch_float_type(
      element.id(),
      [&]<class T>() -> Result<std::shared_ptr<const FixedSizeListArray>> {
        Ids ids;
        if (partitions != nullptr) {
          // Surplus ids are tolerated and ignored; too few would leave vectors without a
          // partition.
          if (partitions->length() < vectors.length()) {
            return index_error(
                fmt::format("Compute residual vector: {} partition ids for {} vectors",
                            partitions->length(), vectors.length()));
          }
          ids.resize(static_cast<std::size_t>(vectors.length()));
          for (std::int64_t r = 0; r < vectors.length(); ++r) {
            // A null in the id column becomes an empty id here and so a null residual, not
            // partition 0.
            ids[static_cast<std::size_t>(r)] = partitions->get(r);
          }
        } else if (distance_type) {
          QUARN_ASSIGN_OR_RETURN(ids, nearest_ids<T>(centroids, vectors, *distance_type));
        } else {
          return std::unexpected(
              QuarnError::internal("provide either partitions or distance type"));
        }
        return residuals<T>(centroids, vectors, ids);
      },
      []() -> Result<std::shared_ptr<const FixedSizeListArray>> {
        return std::unexpected(QuarnError::internal("residual element type checked above"));
      });
}

Result<RecordBatchRef> ResidualTransform::transform(const RecordBatchRef& batch) const {
  const ArrayRef ids = batch->column_by_name(partition_column_);
  if (!ids) {
    return index_error(fmt::format("Compute residual vector: partition id column not found: {}",
                                   partition_column_));
  }
  const ArrayRef column = batch->column_by_name(vector_column_);
  if (!column) {
    return index_error(fmt::format("Compute residual vector: original vector column not found: {}",
                                   vector_column_));
  }
  // The cast gives null for another array type, so the check has to come before the dereference
  // further down. The id column is treated the same way.
  const auto* vectors = columnar::as<FixedSizeListArray>(*column);
  if (vectors == nullptr) {
    return index_error(
        fmt::format("Compute residual vector: original vector column {} is not fixed size list: {}",
                    vector_column_, column->type().to_string()));
  }
  const auto* partitions = columnar::as<columnar::UInt32Array>(*ids);
  if (partitions == nullptr) {
    return index_error(
        fmt::format("Compute residual vector: partition id column {} is not UInt32: {}",
                    partition_column_, ids->type().to_string()));
  }
  // No metric is passed, so the batch's own ids decide the centroid, with no fallback to a
  // nearest-centroid search.
  QUARN_ASSIGN_OR_RETURN(auto residual,
                         compute_residual(*centroids_, *vectors, std::nullopt, partitions));
  // The residuals take over the vector column's name, so a later step reading that name gets
  // residuals. The partition column stays in the batch.
  QUARN_ASSIGN_OR_RETURN(auto out, batch->replace_column_by_name(vector_column_, residual));
  return out;
}

std::string PQTransformer::debug() const {
  return fmt::format("PQTransformer(input={}, output={})", input_column_, output_column_);
}

// The type is checked here, ahead of pq_quantize, so the error can name the column.
Result<RecordBatchRef> PQTransformer::transform(const RecordBatchRef& batch) const {
  const ArrayRef column = batch->column_by_name(input_column_);
  if (!column) {
    return index_error(fmt::format("PQ Transform: column {} not found in batch", input_column_));
  }
  if (column->type().id() != columnar::TypeId::FixedSizeList) {
    return index_error(fmt::format("PQ Transform: column {} is not a fixed size list, got {}",
                                   input_column_, column->type().to_string()));
  }
  QUARN_ASSIGN_OR_RETURN(auto codes, pq_quantize(quantizer_, *column));
  // The codes are appended as a non-nullable column before the input is dropped, so they end up
  // last and the remaining columns keep their order.
  QUARN_ASSIGN_OR_RETURN(
      auto with_codes,
      quarn_arrow::batch_with_appended_column(
          *batch, columnar::Field::make(output_column_, codes->type(), false), codes));
  QUARN_ASSIGN_OR_RETURN(auto out, quarn_arrow::batch_drop_column(*with_codes, input_column_));
  return out;
}

}  // namespace quarn_index
