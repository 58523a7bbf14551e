#pragma once

// Blob columns: large binary values written as buffers of their own outside any page. The
// column's pages hold one (position, size) description per row, as a packed struct; (1, 0)
// marks a null row and (0, 0) an empty value.

#include <memory>

#include "quarn-encoding/decoder.h"
#include "quarn-encoding/encoder.h"

namespace quarn_encoding {

// `BlobColumnEncoder` over the column encoder of the description field.
std::unique_ptr<ColumnEncoder> make_blob_column_encoder(
    std::unique_ptr<ColumnEncoder> description_encoder);

// The engine field of the descriptions as written: "description" marked packed.
quarn_core::Field blob_description_column_field();

// `BlobFieldScheduler`: reads the descriptions through `descriptions_scheduler`, then each
// row's bytes; decodes as LargeBinary.
std::shared_ptr<const FieldScheduler> make_blob_field_scheduler(
    std::shared_ptr<const FieldScheduler> descriptions_scheduler);

}  // namespace quarn_encoding
