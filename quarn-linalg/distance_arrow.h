#pragma once

// Distances over columns: the query as an array holding one vector's values, the vectors
// as a fixed-size-list column (its list size is the dimension). Results are new Float32
// arrays, one value per vector of the column, whose validity is the column's (a null vector
// still gets a computed value under its null bit). Failures are this library's errors: the
// columnar kinds (invalid argument, compute, schema) for the types a function refuses, and
// InvalidInput for a call that breaks the contract, which the engine wraps into its own.
//
// A query whose length is not the column's list size, and a list size of 0, are refused
// (InvalidInput) before any kernel runs.

#include <memory>

#include "platform/columnar/array.h"
#include "platform/columnar/error.h"
#include "quarn-linalg/distance_type.h"
#include "quarn-linalg/error.h"

namespace quarn_linalg {

using Float32ArrayRef = std::shared_ptr<const columnar::Float32Array>;

// Float16, Float32 or Float64 query and vectors of the same element type.
Result<Float32ArrayRef> l2_distance_batch(const columnar::Array& query,
                                          const columnar::FixedSizeListArray& batch);
Result<Float32ArrayRef> cosine_distance_batch(const columnar::Array& query,
                                              const columnar::FixedSizeListArray& batch);
Result<Float32ArrayRef> dot_distance_batch(const columnar::Array& query,
                                           const columnar::FixedSizeListArray& batch);
// UInt8 query and vectors, compared in chunks of the list size.
Result<Float32ArrayRef> hamming_distance_batch(const columnar::Array& query,
                                               const columnar::FixedSizeListArray& batch);

using ArrowBatchFn = Result<Float32ArrayRef> (*)(const columnar::Array&,
                                                 const columnar::FixedSizeListArray&);

// The batch function of a distance type: the table indexed by the type's ordinal.
ArrowBatchFn arrow_batch_func(DistanceType type);

// One score per row of a List (or LargeList) column of fixed-size lists of vectors: see
// the span form in distance_batch.h. The query holds its vectors back to back.
Result<Float32ArrayRef> multivec_distance(const columnar::Array& query,
                                          const columnar::Array& documents, DistanceType type);

// Every vector of a Float16, Float32 or Float64 fixed-size-list column divided by its norm;
// the result has a nullable "item" child and no validity (every row valid).
Result<std::shared_ptr<const columnar::FixedSizeListArray>> normalize_fsl(
    const columnar::FixedSizeListArray& vectors);

}  // namespace quarn_linalg
