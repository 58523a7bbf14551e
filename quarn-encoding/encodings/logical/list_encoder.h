#pragma once

// The write side of 2.0 list fields: an offsets column of its own (taken before the item
// field's columns) and the item field's encoder, fed the items the lists span.

#include <memory>

#include "quarn-encoding/encoder.h"

namespace quarn_encoding {

// `offsets_encoder` writes each offsets page's u64 values (the basic encoder over the value
// encoder). Every offsets page goes out together with item pages: when an offsets page is
// cut, the items encoder is flushed if it produced nothing of its own. `finish` gives the
// offsets column, then the item field's columns.
std::unique_ptr<ColumnEncoder> make_list_column_encoder(
    const EncoderSettings& options, std::shared_ptr<const ArrayEncoder> offsets_encoder,
    uint32_t column_index, std::unique_ptr<ColumnEncoder> items_encoder);

// The stored u64 values of one offsets page (exposed for tests): per list its end counted
// from the page's first item, plus `null_offset_adjustment` (the items spanned + 1) for a
// null list. `pairs` alternate offsets arrays (Int32 or Int64, no nulls) and validity
// arrays (Boolean; empty when every list is valid).
struct OffsetsPage {
  std::vector<uint64_t> values;
  uint64_t null_offset_adjustment = 0;
  uint64_t num_items = 0;
};
Result<OffsetsPage> offsets_page_values(std::span<const columnar::ArrayRef> pairs);

}  // namespace quarn_encoding
