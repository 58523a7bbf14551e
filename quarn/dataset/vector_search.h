#pragma once

// Nearest-vector queries of a scanner: storing a validated query (`scanner_nearest`) and
// planning it (`plan_nearest`), which plan assembly calls as the source of a nearest query.
//
// Without a usable vector index the search is flat: a fragment scan of the vector column
// (and the filter's columns) with row ids, deleted rows kept as nulls, an optional filter,
// then `plan_knn_distance`:
//   not-null filter - sort (_distance ASC NULLS LAST, fetch k) - [range filter] -
//   KNNVectorDistanceExec - [filter] - QuarnScanExec
// so a plan yields at most k rows with `_distance` and `_rowid`. The scanner's limit and
// offset do not change k: the limit node above skips the offset among these k rows.
//
// With `use_index` set, the first index of the version on the column is chosen, and every
// index of the same name (its deltas) is searched: ANNIvfSubIndexExec over
// ANNIvfPartitionExec under the prefilter of `plan_prefilter_source`, then a sort keeping
// k × (refine_factor or 1). A refine factor re-ranks the candidates by exact distance (the
// vector column taken by row id). Unless `index_only_search` is set, the fragments no delta
// covers are searched flat, unioned with the indexed candidates into one partition and
// re-ranked by exact distance under the index's distance type:
//   not-null filter - sort (fetch k) - KNNVectorDistanceExec - RepartitionExec (1) -
//   UnionExec [projection - flat search of the unindexed fragments; indexed plan with the
//   vector column]
// Multivector columns run one indexed search per query vector, each keeping
// QUARN_XTR_OVERFETCH × k, scored together by MultivectorScoringExec.
//
// Planning only reads the scanner; a failure leaves nothing behind.

#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/query/execution_plan.h"
#include "quarn-index/vector/vector_index.h"
#include "quarn/dataset/scanner.h"
#include "quarn/io/exec/ann.h"
#include "quarn/io/exec/prefilter_source.h"

namespace quarn {

// Validates and stores `nearest` = a new query (nprobes 1, metric L2, use_index on, the
// other settings absent). Checks, in order, the first failure returned with the scanner
// unchanged:
//   `IO` "This operation is not supported for fragment scan" (fragments set, prefilter off);
//   `InvalidInput` "k must be positive"; "Query vector must have non-zero length";
//   the errors of `check_vector_column` and the column dimension;
//   `InvalidInput` "Query is multivector but column <c>(<type>)is not multivector" for a
//   List or FixedSizeList query against a single-vector column;
//   `InvalidInput` "query dim(<n>) doesn't match the column <c> vector dim(<d>)";
//   `InvalidInput` "Column <c> has element type <t> and the query vector is <t>" unless the
//   values are of the element type, or Float32 for a float column (then rounded to half
//   precision to nearest, ties to even, copied, or widened exactly).
Result<void> scanner_nearest(Scanner& scanner, const std::string& column,
                             const columnar::ArrayRef& query, uint64_t k);

// The plan of the scanner's nearest query under `split` (the whole filter when the
// scanner prefilters, none otherwise). `InvalidInput` "No nearest query"; the vector-column
// errors; `Schema` "Vector column not in schema"; `InvalidInput` "Column <c> does not
// exist" for a filter column the dataset lacks; with an index, `InvalidInput` "Refine
// factor can not be zero", `InvalidInput` for a multivector column of dimension 0, and the
// errors of index loading, of `opener` and of `unindexed_fragments`. Indices are opened
// through `opener` at planning time and by the nodes when the plan runs.
Result<query::PlanRef> plan_nearest(
    const Scanner& scanner, const FilterSplit& split,
    const VectorIndexOpener& opener = default_vector_index_opener());

// Where an indexed search's prefilter comes from: `FilteredRowIds` over a fragment scan
// of the residual's columns (row ids, deleted rows as nulls) filtered by the residual when
// there is a residual and the scanner prefilters; `None` otherwise. `Schema` "Column <c>
// does not exist" for a residual column the dataset lacks.
// The rows of `fragments` (in order) with `column` and the columns `split.whole` names,
// `_rowid` set and null for deleted rows (their data kept), `split.whole` applied. With
// `few_rows` the fragments are read on the consumer's thread, one after another.
Result<query::PlanRef> scan_unindexed_rows(const Scanner& scanner, const FilterSplit& split,
                                           const std::string& column,
                                           std::vector<quarn_table::Fragment> fragments,
                                           bool few_rows = false);

Result<PrefilterSource> plan_prefilter_source(const Scanner& scanner, const FilterSplit& split);

// The fragments of the manifest, in manifest order, that no index named `name` covers (a
// fragment id beyond 32 bits is never covered). `Index` "Please upgrade quarn to 0.8+ to use
// this function" when one of them records no fragment bitmap.
Result<std::vector<quarn_table::Fragment>> unindexed_fragments(const Dataset& dataset,
                                                               std::string_view name);

// The flat distance step over `input`: distances with the query's metric, the bounds
// (`_distance >= lower_bound`, `_distance < upper_bound`), the k nearest, then rows with a
// distance only.
Result<query::PlanRef> plan_knn_distance(query::PlanRef input, const quarn_index::Query& query);

}  // namespace quarn
