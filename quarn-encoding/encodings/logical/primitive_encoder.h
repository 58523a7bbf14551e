#pragma once

// The write side of the 2.0 primitive field: `PrimitiveColumnEncoder` collects a column's
// arrays, cuts them into pages and encodes each page as a task.

#include <memory>

#include "quarn-core/datatypes/field.h"
#include "quarn-encoding/encoder.h"

namespace quarn_encoding {

// The column encoder of one primitive column (also of a packed struct and of a blob's
// description column): collects arrays up to `accumulation_bytes`, cuts what it collected
// into pages of at most `max_page_bytes` and encodes each page as a task with the encoder
// `strategy` picks for it on the caller's thread. Pages carry `first_row` 0 and one row per
// value; `finish` gives one plain column. `max_page_bytes` 0 is InvalidInput.
Result<std::unique_ptr<ColumnEncoder>> make_primitive_column_encoder(
    const EncoderSettings& options, std::shared_ptr<const ArrayEncodingStrategy> strategy,
    uint32_t column_index, quarn_core::Field field);

}  // namespace quarn_encoding
