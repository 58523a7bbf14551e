#pragma once

// Reading one leaf column of the 2.1 layout: one page scheduler per page (mini-block,
// full-zip, or all-null, from the page's layout), initialised once per file and column
// (chunk metadata, repetition indices, dictionaries and all-null levels are read then and
// kept in the file's metadata cache as one entry per column, so later reads of the column
// do no initialisation I/O), and a decoder that drains the loaded pages in order.
//
// The decode task turns each page into a block and its levels, joins the blocks into one
// array of the items' type, applies the column's own validity and its fixed-size-list
// layers, and hands the remaining levels up to the enclosing struct and list decoders.
//
// Page bytes are input: damaged layouts, levels and values give errors.

#include <cstdint>
#include <memory>

#include "quarn-encoding/structural_decoder.h"

namespace quarn_encoding {

// `items_per_row`: the product of the nested fixed-size-list dimensions (1 otherwise).
// Fails with the first page whose decompressors cannot be built.
Result<std::unique_ptr<StructuralFieldScheduler>> make_structural_primitive_scheduler(
    const ColumnInfo& column, uint64_t items_per_row,
    const std::shared_ptr<const DecompressorStrategy>& strategy);

std::unique_ptr<StructuralFieldDecoder> make_structural_primitive_decoder(
    const columnar::Field& field, bool should_validate);

}  // namespace quarn_encoding
