#pragma once

// Stable row ids of a dataset version: each fragment's `RowIdSequence` (stored inline in
// the fragment record or as a byte range of another file) and the version's `RowIdIndex`
// from row id to row address. Both are kept in the session's file-metadata cache under key
// paths that name nothing stored: "<base>/<fragment id>/row_ids" for a sequence and
// "<base>/row_ids/<version>" for an index. A failed load caches nothing.
//
// Stateless; thread-safe. Two callers that miss at once may both build; the later insert
// replaces the earlier, and both results are equal.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "quarn-table/rowid_index.h"
#include "quarn/dataset.h"
#include "quarn/dataset/fragment_reader.h"

namespace quarn {

using RowIdIndexPtr = std::shared_ptr<const quarn_table::RowIdIndex>;

// `Internal` "Missing row id meta" for a fragment without row-id metadata; store errors of
// an external file are `IO`, bytes that do not decode the sequence's decode error. A
// sequence whose length differs from the fragment's physical rows, or a fragment of more
// than 2^32 rows, is `InvalidInput`, and errors of counting the rows are returned.
Result<RowIdSequencePtr> load_row_id_sequence(const Dataset& dataset,
                                              const quarn_table::Fragment& fragment);

// The sequences of `fragments`, each paired with its fragment's id as stored in index
// bitmaps (32 bits), at most `io_thread_count` loads at once, in the order of `fragments`.
// The first error (in that order) ends the load.
Result<std::vector<std::pair<uint32_t, RowIdSequencePtr>>> load_row_id_sequences(
    const Dataset& dataset, std::span<const quarn_table::Fragment> fragments);

// Null when the version does not keep stable row ids. Sequences load concurrently, at most
// the store's I/O parallelism at once; the first error ends the load.
Result<RowIdIndexPtr> load_row_id_index(const Dataset& dataset);

}  // namespace quarn
