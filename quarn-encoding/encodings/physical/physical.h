#pragma once

#include <memory>

#include "quarn-encoding/decoder.h"

namespace quarn_encoding {

// The page scheduler tree that reads a 2.0 page described by `encoding`. Descriptions
// stored bytes could get wrong (absent parts, unknown buffers, odd widths, dimension 0)
// are refused with an error, never trusted.
Result<std::unique_ptr<PageScheduler>> decoder_from_array_encoding(
    const pb::ArrayEncoding& encoding, const BufferLocations& buffers,
    const columnar::DataType& data_type);

}  // namespace quarn_encoding
