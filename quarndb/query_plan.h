#pragma once

// Planning a table query over one dataset version through the engine's scanner, and the
// pieces planning is made of: the choice of the vector column, the union of per-vector
// plans, and the plan's text display.
//
// Errors: the scanner's and the vector checks' errors as `Quarn`; a failed cast of the
// query vector to unsigned 8-bit as `Arrow`; the column inference's own `InvalidInput` and
// `Schema` errors. Planning keeps no state between calls; the plan holds a shared
// reference to the dataset it reads. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/columnar/type.h"
#include "platform/query/execution_plan.h"
#include "quarn/dataset.h"
#include "quarndb/error.h"
#include "quarndb/query.h"

namespace quarndb {

inline constexpr std::string_view kQueryIndexColumn = "query_index";

// The one top-level field, in schema order, whose type is a fixed-size list (any element
// type) or a list of fixed-size lists with `dimension` as its list size (any size when
// unset). None: `InvalidInput` "No vector column found to match with the query vector
// dimension: <dimension or 0>". Several: `Schema` "More than one vector columns found,
// please specify which column to create index or query: ["a", "b"]".
Result<std::string> infer_vector_column(const columnar::Schema& schema,
                                        std::optional<int32_t> dimension);

// The plan of `query` over `dataset`, one output partition. A plain query is planned as a
// vector query without query vectors. Several query vectors over a list-of-vectors column
// make one multivector search; over any other vector column one search each, planned
// concurrently (the first failure is returned), under a leading Int32 `query_index`.
Result<query::PlanRef> plan_table_query(const quarn::DatasetPtr& dataset, const TableQuery& query,
                                        const QueryExecOptions& options);

// Each plan under a projection of the Int32 literal i as `query_index` followed by the
// first plan's columns by position, all under one union dealt round-robin into one
// partition. `InvalidInput` "No plans provided" for none.
Result<query::PlanRef> union_query_plans(const std::vector<query::PlanRef>& plans);

// The indented display, one node per line; the verbose form follows every node's line with
// its output schema, indented one step further.
std::string explain_plan_text(const query::ExecutionPlan& plan, bool verbose);

}  // namespace quarndb
