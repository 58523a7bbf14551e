#pragma once

// The plan of a full-text query: the inverted indices searched by `FtsExec`, the rows they
// do not hold yet scored by `FlatFtsExec`, one row per row id with its best score, best
// first, at most the scanner's limit rows (the offset is the plan assembly's).

#include "platform/query/execution_plan.h"
#include "quarn-index/scalar/scalar_index.h"
#include "quarn/dataset/scanner.h"

namespace quarn {

// `_rowid` (UInt64) and `_score` (Float32). With `query.columns` empty, every top-level
// Utf8 or LargeUtf8 column whose index is inverted is searched, else InvalidInput "Cannot
// perform full text search unless an INVERTED index has been created on at least one
// column"; a named column without any index is InvalidInput "Column <name> has no inverted
// index" (one whose index is of another kind fails when the search runs). `split.whole`,
// when present, filters the unindexed rows and, through the prefilter source, the indexed.
Result<query::PlanRef> plan_full_text_search(const Scanner& scanner, const FilterSplit& split,
                                             const quarn_index::FullTextSearchQuery& query);

}  // namespace quarn
