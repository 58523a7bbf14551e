#pragma once

// The 2.1 read path behind `open_decode_stream`: the scheduler tree of the projection (one
// column and one top-level position per leaf), its scan lines of unloaded pages sent to
// the decode side, and the stream that adds the loaded pages to the root struct decoder
// and drains it batch by batch.

#include <memory>
#include <string>
#include <vector>

#include "quarn-encoding/decode_stream.h"

namespace quarn_encoding {

// `columns` holds at least one column and the selection at least one row; the first
// column's first page is a 2.1 page. Same contract as `open_decode_stream`.
std::unique_ptr<LegacyBatchStream> open_structural_decode_stream(
    std::vector<ColumnInfo> columns, RowSelection selection, std::string filter,
    std::vector<uint32_t> top_level_positions, columnar::SchemaRef target_schema,
    DecodeStreamConfig config);

}  // namespace quarn_encoding
