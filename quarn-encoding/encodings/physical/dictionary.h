#pragma once

// The dictionary encoding of the 2.0 layout: one index per row into a dictionary of the
// page's distinct values, which is stored after the indices with its own encoding.

#include <memory>

#include "quarn-encoding/decoder.h"
#include "quarn-encoding/encoder.h"

namespace quarn_encoding {

// Utf8 pages only (`InvalidInput` "DictionaryEncoder only supports string arrays but got
// <type>" otherwise). Indices are one byte: 0 is a null row, k the dictionary entry k - 1,
// entries in order of first occurrence. A page of more than 255 distinct values cannot be
// indexed so: it is written by `items_encoder` alone, as a plain page of its values.
std::unique_ptr<ArrayEncoder> make_dictionary_encoder(std::unique_ptr<ArrayEncoder> indices_encoder,
                                                      std::unique_ptr<ArrayEncoder> items_encoder);

// Columns whose Arrow type already is a dictionary: keys and dictionary written as they
// are (an all-null page gets zero keys over a one-entry dictionary holding a null).
std::unique_ptr<ArrayEncoder> make_already_dictionary_encoder(
    std::unique_ptr<ArrayEncoder> indices_encoder, std::unique_ptr<ArrayEncoder> items_encoder);

// Every read of a page reads its whole dictionary. With `should_decode_dict` the rows come
// back as plain values of `value_type` (a binary-like type); otherwise as `Dictionary`
// blocks of the stored keys over the dictionary. Indices pointing past the dictionary are
// `InvalidInput`.
std::unique_ptr<PageScheduler> make_dictionary_page_scheduler(
    std::shared_ptr<const PageScheduler> indices_scheduler,
    std::shared_ptr<const PageScheduler> items_scheduler, uint32_t num_dictionary_items,
    bool should_decode_dict, columnar::DataType value_type);

}  // namespace quarn_encoding
