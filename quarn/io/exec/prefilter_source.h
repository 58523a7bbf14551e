#pragma once

// Where an indexed search's prefilter comes from, and the two loaders that turn the output
// of a prefilter plan into a filter mask.
//
// `PrefilterSource` is `FilteredRowIds` (a plan whose batches carry `_rowid`, UInt64: the
// rows that pass the filter), `ScalarIndexQuery` (a plan whose first batch is a selection
// vector: column "result", Binary, row 0 the serialised allow list and row 1 the block
// list, a null row an absent list) or `None` (deleted rows only are removed).
//
// Each loader is made over the stream of the executed plan and reads it only when `load`
// runs, in the prefilter's background task. Errors of the stream come back as engine
// errors converted from the SQL engine's.

#include <memory>
#include <string>
#include <variant>

#include "platform/query/execution_plan.h"
#include "quarn/index/prefilter.h"

namespace quarn {

struct FilteredRowIds {
  query::PlanRef plan;
};
struct ScalarIndexQuery {
  query::PlanRef plan;
};
struct NoPrefilterSource {};

using PrefilterSource = std::variant<FilteredRowIds, ScalarIndexQuery, NoPrefilterSource>;

// "FilteredRowIds(<plan display>)", "ScalarIndexQuery(<plan display>)" or "None".
std::string prefilter_source_debug(const PrefilterSource& source);
// The source's plan; null for `None`.
query::PlanRef prefilter_source_plan(const PrefilterSource& source);

// Allow list of every non-null `_rowid` of the stream, no block list. `Internal` "input
// batch missing row id column even though it is in the schema for the stream" or "row id
// column in input batch had incorrect type" for a batch without a UInt64 `_rowid`.
FilterMaskLoaderPtr row_id_loader(query::RecordBatchStream stream);

// The two lists of the stream's first batch; later batches are never read. `Internal`
// "Selection vector source for prefilter did not yield any batches" for an empty stream and
// "Expected selection vector input to yield binary arrays but got <type>" for a "result"
// column that is not Binary; the decode error of a list that does not deserialise.
FilterMaskLoaderPtr selection_vector_loader(query::RecordBatchStream stream);

// The loader for a source, over its plan executed for `partition`; none for `None`. The
// plan's execute error is returned converted.
Result<FilterMaskLoaderPtr> prefilter_loader(const PrefilterSource& source, int partition,
                                             std::shared_ptr<query::TaskContext> context);

}  // namespace quarn
