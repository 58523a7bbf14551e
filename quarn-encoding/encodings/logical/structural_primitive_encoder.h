#pragma once

// The column encoder of one leaf column of the 2.1 layout (a primitive, string or binary
// column, a fixed-size list of primitives, or a packed struct). The struct and list
// encoders above it hand each array down with a `LevelBuilder` holding their layers; this
// encoder adds the leaf's own layers, collects arrays until a page's worth is there and
// encodes each page as a task on the compute pool, as one of four kinds:
//
// - simple all-null: every value null and nothing above the leaf; no buffers;
// - complex all-null: every value null (or none) below other layers; only the levels;
// - mini-block: narrow values in small chunks, possibly through a dictionary of 1-byte
//   indices;
// - full-zip: wide values zipped item by item with their levels.
//
// The layout follows the longest value (mini-block below 256 bytes) unless the top-level
// field's metadata asks for one ("quarn-encoding:structural-encoding" = "miniblock" or
// "fullzip"). A page whose chunks would pass the mini-block limits (a single long value, a
// long run of empty lists in front of a chunk's values) and a Boolean page that asks for
// full-zip are written in the other layout, so every page that is written can be read.
//
// Used by one thread at a time; the tasks own their inputs and share only immutable
// objects.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "quarn-core/datatypes/field.h"
#include "quarn-encoding/compression_strategy.h"
#include "quarn-encoding/encoder.h"

namespace quarn_encoding {

inline constexpr const char* kStructuralEncodingKey = "quarn-encoding:structural-encoding";

Result<std::unique_ptr<ColumnEncoder>> make_structural_primitive_encoder(
    const EncoderSettings& options, std::shared_ptr<const CompressionStrategy> compression,
    uint32_t column_index, quarn_core::Field field,
    std::shared_ptr<const std::map<std::string, std::string>> root_metadata);

// The body of one page task, on the caller's thread: the page of `arrays` (their builders
// in the same order) as the encoder writes it.
Result<PageOutput> encode_structural_page(std::vector<columnar::ArrayRef> arrays,
                                          std::vector<LevelBuilder> builders, uint64_t first_row,
                                          uint64_t num_rows, uint32_t column_index,
                                          const quarn_core::Field& field,
                                          const std::map<std::string, std::string>& root_metadata,
                                          const CompressionStrategy& compression);

}  // namespace quarn_encoding
