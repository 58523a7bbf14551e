#pragma once

// Reads of text columns of `img_idx` that the commands act on (paths, ids, thumbnails).

#include <string>
#include <vector>

#include "src/error.h"
#include "src/image_table.h"

namespace zelvo_client {

// The Utf8 columns `names` of every row the filter selects, one list per name, rows in the
// scan's order. A batch that lacks a column or holds it as another type is `Internal`
// "Missing column: <c>" or "Invalid type for column: <c>"; a failed query is `Internal`
// with the database error's text.
Result<std::vector<std::vector<std::string>>> read_texts(const ImageDb& db, std::string filter,
                                                         const std::vector<std::string>& names);

}  // namespace zelvo_client
