#pragma once

// The write side of structs and lists in the 2.1 layout. Neither owns a column: a struct
// pushes its validity, a list its offsets and validity, onto the `LevelBuilder` that each
// child receives, and the leaf encoders below write the levels with their values.

#include <memory>
#include <vector>

#include "quarn-encoding/encoder.h"

namespace quarn_encoding {

// Every child gets its column of the struct array with a copy of the builder; tasks come
// back in child order, and `finish` gives the children's columns in child order.
std::unique_ptr<ColumnEncoder> make_structural_struct_encoder(
    std::vector<std::unique_ptr<ColumnEncoder>> children);

// The items of the lists go to `child`; the items of null lists are left out (the levels
// tell a null list from an empty one).
std::unique_ptr<ColumnEncoder> make_structural_list_encoder(std::unique_ptr<ColumnEncoder> child);

}  // namespace quarn_encoding
