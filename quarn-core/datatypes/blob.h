#pragma once

// Blob descriptions. Columns whose values are large objects stored with the blob encoding
// are read as a struct of each object's position and size, so that the bytes themselves
// can be fetched separately. These fields are built on first use and live for the
// process; reading them from several threads is safe.

#include <string_view>

#include "platform/columnar/type.h"
#include "quarn-core/datatypes/field.h"

namespace quarn_core {

// The metadata key that marks a field as blob-encoded; its value is not examined.
inline constexpr std::string_view kBlobEncodingKey = "quarn-encoding:blob";

// "position": UInt64, not nullable.
const columnar::FieldRef& blob_position_field();
// "size": UInt64, not nullable.
const columnar::FieldRef& blob_size_field();
// "description": the struct of position and size, not nullable.
const columnar::FieldRef& blob_description_arrow_field();
// The engine field of "description" (no ids, no metadata, `Default` storage class).
const Field& blob_description_field();

bool is_blob_encoded(const Field& field);

}  // namespace quarn_core
