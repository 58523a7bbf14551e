#pragma once

// Removing columns, or fields inside struct columns, from a table's schema as one new
// version. No data is read or written: the change is a `Project` of the reduced schema, and
// building its manifest drops every data file that no longer stores a field of the schema
// and every index on a removed field. Values of removed fields sharing a file with kept ones
// stay there, unreferenced.
//
// Runs on the calling thread; callers serialise changes of one table (the database layer's
// write lock), other writers are met by the commit loop's conflict checks.

#include <cstdint>
#include <string>
#include <vector>

#include "quarn/dataset.h"

namespace quarn {

inline constexpr uint32_t kDropColumnsCommitRetries = 20;

// `columns`: top-level names or dotted paths into structs. A struct left without children
// is removed. Checked in order, before anything is written:
//   `InvalidInput` "Column c does not exist in the dataset" (the name as passed, unquoted)
//   `NotSupported` "Column \"c\" is not a default storage column and cannot yet be dropped"
//   `InvalidInput` "Cannot drop all columns from a dataset"
// Errors of the projection and the commit are returned unchanged.
Result<void> drop_columns(Dataset& dataset, const std::vector<std::string>& columns);

}  // namespace quarn
