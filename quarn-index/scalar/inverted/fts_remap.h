#pragma once

// Following rows that compaction moved or deleted: a complete new full-text index written
// into a destination store, with every row id passed through a mapping. The loaded index is
// not changed.
//
// The new `invert.quarn` holds one posting list per token id of the old token set, in id
// order, so the token set is written unchanged: a token whose rows were all deleted keeps
// its id with an empty list (its offset equals the next one's, its max score is 0). Every
// list is sorted by its new row ids, and max scores are computed against the remapped
// document set, whose `total_tokens` stays the total from before the remap.

#include "quarn-index/scalar/index_store.h"
#include "quarn-index/scalar/inverted/search.h"
#include "quarn-index/scalar/scalar_index.h"

namespace quarn_index {

// Writes `invert.quarn`, then `tokens.quarn`, then `docs.quarn` into `dest`. Posting lists
// are read straight from the file (not through the reader's caches) in groups of
// consecutive token ids of up to 65536 rows or 1024 tokens, one read per group, at most the
// compute thread count of groups in flight, and written strictly in token-id order. The
// first failure ends the remap; files already finished in `dest` stay.
Result<void> inverted_index_remap(const InvertedIndex& index, const RowIdMapping& mapping,
                                  const IndexFileStore& dest);

// The doc set after `mapping`, applied in the mapping's order: a held row that moves takes
// its count to the new id (replacing what was there), a deleted row is dropped, rows the
// set does not hold are ignored. `total_tokens` is left as it was.
void doc_set_remap(DocSet& docs, const RowIdMapping& mapping);

}  // namespace quarn_index
