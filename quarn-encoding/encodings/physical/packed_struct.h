#pragma once

// Packed structs: a struct of fixed-width fields stored row by row in one page buffer, each
// row the bytes of its fields side by side, so that any row range is one contiguous read.
// Neither struct rows nor field values can be null in this form.

#include <memory>
#include <vector>

#include "quarn-encoding/decoder.h"
#include "quarn-encoding/encoder.h"

namespace quarn_encoding {

// `PackedStructEncoder`: one inner encoder per struct field, in field order.
std::unique_ptr<ArrayEncoder> make_packed_struct_encoder(
    std::vector<std::unique_ptr<ArrayEncoder>> inner_encoders);

// `PackedStructPageScheduler`: `inner` are the schedulers of the fields' own descriptions
// (kept, never read from); `struct_type` must be a struct of fixed-width fields.
Result<std::unique_ptr<PageScheduler>> make_packed_struct_scheduler(
    std::vector<std::unique_ptr<PageScheduler>> inner, const columnar::DataType& struct_type,
    uint64_t buffer_offset);

}  // namespace quarn_encoding
