#pragma once

// A filtered scan answered by scalar indices over the fragments they cover.
//
// The covered set of an index expression is the intersection of the fragment bitmaps of
// every index its leaves use (whatever the operators). Covered fragments give their
// matching row ids from the indices; the rows are read by row id only when the query needs
// data columns, the index part needs a recheck, or a residual filter is left. Uncovered
// fragments are scanned and filtered with the whole filter. The two inputs are unioned
// into one partition, in no fixed order between them.

#include "platform/query/execution_plan.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn/dataset/scanner.h"
#include "quarn/io/exec/scalar_index.h"

namespace quarn {

// The fragment ids every index of `expr` covers. A leaf column without an index, or an
// index without a fragment bitmap, is `Internal`.
Result<quarn_core::Bitmap32> index_expr_covered_fragments(const Dataset& dataset,
                                                          const quarn_index::ScalarIndexExpr& expr);

// The rows of the scanner's query fragments that pass `split.whole`, with the columns of
// `projection` (plus `_rowid`, and `_rowaddr` when the scanner asks for it). `split` must
// have an index part. InvalidInput "Column <name> does not exist" for a residual or filter
// column the dataset lacks. `loader` opens the indices (the dataset's when null).
Result<query::PlanRef> scalar_indexed_scan(const Scanner& scanner, const FilterSplit& split,
                                           const quarn_core::Projection& projection,
                                           ScalarIndexLoaderPtr loader = nullptr);

}  // namespace quarn
