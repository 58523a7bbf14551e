#pragma once

// Small helpers shared by the legacy page decoders.

#include <cstdint>

#include "platform/columnar/buffer.h"
#include "platform/columnar/type.h"
#include "platform/objstore/bytes.h"
#include "quarn-core/error.h"

namespace quarn_io {

// Boolean, the integer, floating-point, temporal (not interval) and decimal types,
// FixedSizeBinary and FixedSizeList: the types a plain page can hold.
bool is_fixed_stride_type(const columnar::DataType& type);

// `IO`: a read returned fewer bytes than the rows it was asked for need.
quarn_core::QuarnError short_read_error(uint64_t expected, uint64_t got,
                                        quarn_core::SourceLocation where =
                                            quarn_core::SourceLocation::current());

// The bytes as a columnar buffer, without a copy; the buffer keeps them alive.
columnar::Buffer as_buffer(const objstore::Bytes& bytes);

}  // namespace quarn_io
