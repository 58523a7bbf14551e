#pragma once

// `batch_to_results`: one record batch of a query on `img_idx` as the result records sent
// to the page. The score is the engine's `_distance` when the batch has it, else a column
// `score`, else none (plain listings).

#include <vector>

#include "platform/columnar/record_batch.h"
#include "src/error.h"
#include "src/models.h"

namespace zelvo_client {

// Records in row order with copied texts. The columns are checked in the order id, name,
// path, root, thumbnail (Utf8), idxed (Boolean), desc (Utf8), score (Float32); the first
// that is missing or of another type fails the whole batch with `Internal`
// "Missing column: <c>" or "Invalid type for column: <c>". Only `desc` is read as nullable.
// The column `name` of `batch`, which must be of `type`: else `Internal`
// "Missing column: <name>" or "Invalid type for column: <name>".
Result<const columnar::ArrayData*> batch_column(const columnar::RecordBatch& batch,
                                                std::string_view name, columnar::TypeId type);

Result<std::vector<ZelvoResult>> batch_to_results(const columnar::RecordBatch& batch);

}  // namespace zelvo_client
