#pragma once

// Conversions between a fixed-size-list array and the stored `Tensor` message, in which IVF
// centroids and product-quantizer codebooks travel. A tensor is two-dimensional: [rows, row
// width], its elements row after row, little-endian, without padding.
//
// A tensor read from storage is input: its type, shape and byte count are checked before
// any byte is read as an element.

#include <memory>

#include "platform/columnar/array.h"
#include "quarn-core/error.h"
#include "quarn/index/tensor.pb.h"

namespace quarn_index {

// The array's own rows as a tensor. Element types Float16, Float32, Float64, UInt8, UInt16,
// UInt32 and UInt64; any other is an `Index` error "pb tensor type not supported: {}".
quarn_core::Result<quarn::index::pb::Tensor> tensor_from_fixed_size_list(
    const columnar::FixedSizeListArray& array);

// A fixed-size list of list size = width over a copy of the elements, without validity, its
// child a nullable "item". `Index` errors: a shape of other than two entries, the types
// `Bfloat16` and those outside the enumeration, and data whose element count is not
// rows × width.
quarn_core::Result<std::shared_ptr<const columnar::FixedSizeListArray>> tensor_to_fixed_size_list(
    const quarn::index::pb::Tensor& tensor);

}  // namespace quarn_index
