#pragma once

// Reads of one legacy page by the column's data type: fixed-width values through the plain
// decoder, binary and text values through the binary decoder. The type is checked before
// anything is read.

#include "quarn-io/encodings/legacy.h"

namespace quarn_io {

// `Schema` "<type> is not a fixed stride type" for a type a plain page cannot hold.
Result<columnar::ArrayRef> read_fixed_stride_values(const ReaderPtr& reader,
                                                    const columnar::DataType& type,
                                                    uint64_t position, uint64_t length,
                                                    const quarn_core::ReadBatchParams& params);

// Binary, LargeBinary, Utf8 or LargeUtf8; `IO` "Unsupported binary type: <type>" otherwise.
Result<columnar::ArrayRef> read_binary_values(const ReaderPtr& reader,
                                              const columnar::DataType& type, bool nullable,
                                              uint64_t position, uint64_t length,
                                              const quarn_core::ReadBatchParams& params);

}  // namespace quarn_io
