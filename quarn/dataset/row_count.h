#pragma once

// Counting the rows a scanner's query yields without materialising them: the scanner's
// plan under one aggregate that counts the constant 1 (nulls included), read back as one
// number. The plan must select no data columns (callers select none and switch on
// `_rowid`); a limit or offset is obeyed, with a warning, because it is rarely meant.

#include <cstdint>

#include "platform/query/execution_plan.h"
#include "quarn/dataset/scanner.h"

namespace quarn {

inline constexpr std::string_view kCountRowsColumn = "count_rows";

// `InvalidInput` "count_rows should not be called on a plan selecting columns" when the
// projection reads a column (no plan is built); planning errors unchanged.
Result<query::PlanRef> row_count_plan(const Scanner& scanner);

// 0 when the plan yields no batch; `IO` "Count plan did not return a UInt64Array" when
// its first column is not Int64 (the type the count has, whatever the text says).
Result<uint64_t> count_rows(const Scanner& scanner);

// The rows of `dataset` (of `fragments` alone when given) that match `filter`: a scanner
// with no output columns, `_rowid` on and the filter text, counted as above. Filter errors
// come before anything is read.
Result<uint64_t> count_rows_with_filter(
    DatasetPtr dataset, std::string filter,
    std::optional<std::vector<quarn_table::Fragment>> fragments = std::nullopt);

}  // namespace quarn
