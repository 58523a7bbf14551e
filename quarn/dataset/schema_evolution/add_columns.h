#pragma once

// Adding columns to a table: the values come from a batch function over existing columns,
// SQL expressions, an outside stream or reader holding one row per table row, or nowhere
// (columns null in every row). Values are written as one new data file per fragment
// (new_columns.h); existing files are never rewritten. The change is one `Merge` commit of
// the full fragment list and the merged schema, after which the dataset handle is at the
// new version. Indices stay: adding columns removes neither fields nor fragments.
//
// New fields are numbered from one above every id the schema holds or a data file of the
// current version lists (`schema_with_new_columns`), the same rule the new files' ids follow.
//
// Until the commit the table is untouched; a failure leaves at most unreferenced data files.
// Runs on the calling thread; callers serialise changes of one table (the database layer's
// write lock), other writers are met by the commit loop's conflict checks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/columnar/type.h"
#include "quarn-sql/exec.h"
#include "quarn/dataset.h"
#include "quarn/dataset/schema_evolution/new_columns.h"

namespace quarn {

inline constexpr uint32_t kAddColumnsCommitRetries = 20;

// The mapper's batches (and any the checkpoint holds) must have exactly `output_schema`'s
// fields in its order.
struct BatchFunction {
  BatchMapper mapper;
  columnar::SchemaRef output_schema;
  MapperCheckpointPtr checkpoint;
};
// (new column name, SQL expression text) pairs.
struct Expressions {
  std::vector<std::pair<std::string, std::string>> columns;
};
// Row for row in table order; the stream's schema is the new columns'.
struct BatchStream {
  quarn_sql::SqlSchemaStream stream;
};
struct BatchReader {
  std::unique_ptr<quarn_sql::SyncBatchReader> reader;
};
// Columns null in every row: nothing is written, reads are served by the null reader.
struct NullColumns {
  columnar::SchemaRef schema;
};

// Tag order is part of the interface: never reorder.
using ColumnSource =
    std::variant<BatchFunction, Expressions, BatchStream, BatchReader, NullColumns>;

// Rewrites a source before it is used; may return it unchanged.
class ColumnSourceRewriter {
 public:
  virtual ~ColumnSourceRewriter() = default;
  virtual Result<ColumnSource> rewrite(const Dataset& dataset, ColumnSource source) const = 0;
};

// Expressions that are all exactly CAST(NULL AS <type>) become `NullColumns` of those
// types, nullable; any other source, or a list with one other expression, is returned as
// it is. A text that does not parse is the parser's error. Stateless.
const ColumnSourceRewriter& all_nulls_transform_optimizer();

// The first table column (top level, table order) whose name equals a top-level name of
// `columns`, compared exactly: `InvalidInput` "Column <name> already exists in the dataset".
Result<void> check_new_column_names(const Dataset& dataset, const columnar::Schema& columns);

// `read_columns` is used by `BatchFunction` only (none: every column); `batch_size` is the
// updater's rows per batch (none: its default). Refusals, in this order where they apply:
// the name check above; `NullColumns`: a field that does not convert, then `InvalidInput`
// "All-null columns must be nullable." for the first non-nullable field in pre-order, then
// `NotSupported` "Cannot add all-null columns to legacy dataset version." on a table stored
// in the legacy format. Errors of parsing, planning, writing, merging and committing are
// returned unchanged.
Result<void> add_columns(Dataset& dataset, ColumnSource source,
                         std::optional<std::vector<std::string>> read_columns = std::nullopt,
                         std::optional<uint32_t> batch_size = std::nullopt);

}  // namespace quarn
