#pragma once

// The write side of 2.0 struct fields.

#include <memory>
#include <vector>

#include "quarn-encoding/encoder.h"

namespace quarn_encoding {

// A header column (`column_index`, taken before any child's) holding one page without
// buffers that records the struct's row count, then the children's columns in child
// order. Struct validity has no place in this layout, so an array with null struct rows
// is refused with `NotSupported` rather than read back as valid.
std::unique_ptr<ColumnEncoder> make_struct_column_encoder(
    std::vector<std::unique_ptr<ColumnEncoder>> children, uint32_t column_index);

}  // namespace quarn_encoding
