#pragma once

// `Scanner`: the record of one query over one version of a dataset: which columns come
// back (possibly computed), which rows (filter, limit, offset), an optional nearest-vector
// or full-text query, the ordering, and the tuning of the scan (batch size, read-ahead,
// I/O budget). Builders fill it; nothing is read from the dataset until a plan is asked
// for, and planning only reads it, so one scanner can be planned many times.
//
// The scanner also owns the process settings of scans:
//   QUARN_DEFAULT_BATCH_SIZE          read at every use; overrides `batch_size`
//   QUARN_DEFAULT_FRAGMENT_READAHEAD  read once per process (v2 fragment scans)
//   QUARN_DEFAULT_IO_BUFFER_SIZE      read once per process, default 2147483648
//   QUARN_XTR_OVERFETCH               read once per process, 32-bit, default 10
// A value is an optional "+" and decimal digits that fit the setting's width; an absent
// variable, or one that is not valid UTF-8, is unset. Any other value is `InvalidInput`
// naming the variable, returned by whichever call needs the setting.
//
// A scanner is a value used by one task at a time; it shares its dataset immutably.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/query/execution_plan.h"
#include "platform/query/logical_expr.h"
#include "quarn-index/scalar/expression.h"
#include "quarn-index/scalar/filter_plan.h"
#include "quarn-index/scalar/scalar_index.h"
#include "quarn-index/vector/vector_index.h"
#include "quarn-sql/chunker.h"
#include "quarn-sql/exec.h"
#include "quarn-table/manifest.h"
#include "quarn/dataset.h"
#include "quarn/dataset/projection.h"

namespace quarn {

// A row predicate: SQL text parsed at planning time, or an expression the caller built.
struct ScanFilter {
  std::variant<std::string, query::LogicalExpr> value;

  static ScanFilter text(std::string sql) { return {std::move(sql)}; }
  static ScanFilter expression(query::LogicalExpr expr) { return {std::move(expr)}; }
  bool is_text() const { return std::holds_alternative<std::string>(value); }
};

// One sort key of the result; a dotted path names a nested field.
struct ColumnOrder {
  std::string column;
  bool ascending = true;
  bool nulls_first = false;

  static ColumnOrder asc_nulls_first(std::string column) { return {std::move(column), true, true}; }
  static ColumnOrder asc_nulls_last(std::string column) { return {std::move(column), true, false}; }
  static ColumnOrder desc_nulls_first(std::string column) {
    return {std::move(column), false, true};
  }
  static ColumnOrder desc_nulls_last(std::string column) {
    return {std::move(column), false, false};
  }
};

// Which requested columns a filtered scan reads before the filter.
struct LateMaterialization {
  enum class Kind { ByWidth, AllLate, AllEarly, LateOnly };
  Kind kind = Kind::ByWidth;
  std::vector<uint32_t> field_ids;  // LateOnly

  static LateMaterialization late_only(std::vector<uint32_t> ids) {
    return {Kind::LateOnly, std::move(ids)};
  }
};

inline constexpr std::string_view kDistanceColumn = "_distance";
inline constexpr std::string_view kScoreColumn = "_score";

inline constexpr uint64_t kDefaultScanBatchSize = 8192;
inline constexpr uint64_t kDefaultIoBufferSize = 2147483648;  // 2 GiB
inline constexpr uint32_t kDefaultXtrOverfetch = 10;
inline constexpr uint64_t kLegacyFragmentReadahead = 4;

struct Scanner {
  DatasetPtr dataset;
  // Default: every default-storage column of the dataset schema, unchanged.
  OutputProjectionPtr projection;
  std::optional<ScanFilter> filter;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
  std::optional<quarn_index::Query> nearest;
  std::optional<quarn_index::FullTextSearchQuery> full_text_query;
  std::optional<uint64_t> batch_size;
  uint64_t batch_readahead = 1;  // the compute thread count at creation
  std::optional<uint64_t> fragment_readahead;
  std::optional<uint64_t> io_buffer_size;
  bool with_row_id = false;
  bool with_row_address = false;
  bool prefilter = false;
  bool index_filtering = true;
  bool use_page_stats = true;
  bool keep_order = true;
  bool index_only_search = false;
  std::optional<std::vector<ColumnOrder>> order_by;
  // Unset: every fragment of the manifest.
  std::optional<std::vector<quarn_table::Fragment>> fragments;
  LateMaterialization late_columns;

  // Plain setters; later calls replace earlier values.
  Scanner& set_with_row_id(bool value = true);
  Scanner& set_with_row_address(bool value = true);
  Scanner& set_batch_size(uint64_t value);
  Scanner& set_batch_readahead(uint64_t value);
  Scanner& set_fragment_readahead(uint64_t value);
  Scanner& set_io_buffer_size(uint64_t value);
  Scanner& set_prefilter(bool value);
  Scanner& set_index_filtering(bool value);
  Scanner& set_use_page_stats(bool value);
  Scanner& set_keep_order(bool value);
  Scanner& set_index_only_search(bool value);
  Scanner& set_order_by(std::optional<std::vector<ColumnOrder>> value);
  Scanner& set_late_columns(LateMaterialization value);
  Scanner& set_fragments(std::vector<quarn_table::Fragment> value);
  // The dataset schema; the scanner never changes it.
  const quarn_core::Schema& dataset_schema() const { return dataset->manifest->schema; }
};

// A filter split by where it is evaluated: `index_part` by scalar indices, `residual` on
// rows after the read, `whole` the complete (simplified) filter. All three are unset
// without a filter. The planner makes it with `plan_filter` over the dataset's catalog of
// indexed columns (`scalar_index_info`) when `index_filtering` is on.
struct FilterSplit {
  std::optional<quarn_index::ScalarIndexExpr> index_part;
  std::optional<query::LogicalExpr> residual;
  std::optional<query::LogicalExpr> whole;
};

// The plan's index part, residual and full filter.
FilterSplit filter_split_of(quarn_index::FilterPlan plan);

// The split without its index part, `residual` a copy of `whole`.
FilterSplit residual_only(const FilterSplit& split);

// A scanner over `dataset` with every default: the projection holds the top-level fields
// of default storage class, blob fields are recorded apart and not scanned.
Result<Scanner> new_dataset_scanner(DatasetPtr dataset);

// Each name (a dotted path for a nested field) becomes an output of that name reading the
// column at that path; then `project_expressions`. Every component is quoted with its
// backticks doubled, so no name can read as anything but a column.
Result<void> project_by_column_names(Scanner& scanner, const std::vector<std::string>& names);
// A new projection of (output name, SQL expression) pairs planned over the dataset schema
// extended by the special columns (`scan_extra_columns` with `_rowid` forced). The builder's
// errors, and `NotSupported` "Scanning columns with non-default storage class is not yet
// supported" when a blob-storage column is asked for, leave the old projection in place.
Result<void> project_expressions(Scanner& scanner, const OutputColumns& columns);
// The same operation under the name the take path uses.
inline Result<void> project_with_transform(Scanner& scanner, const OutputColumns& columns) {
  return project_expressions(scanner, columns);
}
// Replaces any earlier filter; the text is not checked until planning.
void scanner_set_filter_text(Scanner& scanner, std::string text);
// `InvalidInput` "Limit must be non-negative", then "Offset must be non-negative"; an
// absent argument clears its field. On error the scanner is unchanged.
Result<void> scanner_limit(Scanner& scanner, std::optional<int64_t> limit,
                           std::optional<int64_t> offset);
// Every listed column must name a field of the dataset by dotted path (`InvalidInput`
// "Column x not found" for the first that does not); then the query is stored.
Result<void> set_full_text_query(Scanner& scanner, quarn_index::FullTextSearchQuery query);

// ---- effective settings ---------------------------------------------------------------

// An optional "+" then decimal digits, fitting `bits` (32 or 64) bits; none otherwise.
std::optional<uint64_t> parse_scan_setting(std::string_view text, int bits);
// Looked up and parsed at every call.
Result<std::optional<uint64_t>> default_batch_size_setting();
// Looked up once per process; later calls return the first result.
Result<std::optional<uint64_t>> default_fragment_readahead_setting();
Result<uint64_t> default_io_buffer_size_setting();
Result<uint32_t> xtr_overfetch_setting();

// `QUARN_DEFAULT_BATCH_SIZE` when set, else `batch_size`, else max(8192, the store's block
// size / 4).
Result<uint64_t> scan_batch_size(const Scanner& scanner);
// `io_buffer_size`, else `QUARN_DEFAULT_IO_BUFFER_SIZE`.
Result<uint64_t> scan_io_buffer_size(const Scanner& scanner);
// The fragment scan keeps its order only when nothing reorders the rows afterwards.
bool scan_ordered_output(const Scanner& scanner);

// ---- planning and execution ------------------------------------------------------------

// The scanner as one plan with a single output partition:
//   source (fragment scan, or the k nearest rows of a nearest query) -> take of the filter and
//   ordering columns -> filter -> sort -> limit -> take of the remaining output columns -> shape ->
//   output projection,
// then the optimiser rules. A filtered scan reads the filter columns and the narrow
// fixed-width requested columns first (`late_columns`); the rest is fetched by row id for
// the rows that pass. Limit and offset of an unfiltered scan of v2 files become a row range
// of the scan itself.
//
// Errors: InvalidInput "no columns were selected and with_row_id is false, there is
// nothing to scan"; NotSupported "Scanning blob columns such as "<name>" is not yet
// supported"; filter parse errors; InvalidInput "Cannot have both nearest and full text
// search"; the errors of `plan_full_text_search` (fts_search.h) for a full-text query and of
// `plan_nearest` (vector_search.h), whose plan is the source of a nearest-vector query;
// InvalidInput "Column <name> does not exist" for a missing filter or ordering column;
// NotSupported "non-default storage columns cannot be used as filters".
Result<query::PlanRef> scanner_create_plan(const Scanner& scanner);

// The same plan over a filter split already made (the scanner's `filter` is not read): an
// index part is answered by `scalar_indexed_scan` over the fragments its indices cover,
// opened through `loader` (the dataset's indices when null). A query fragment without a
// recorded physical row count drops the index part.
Result<query::PlanRef> scanner_create_plan_for_split(
    const Scanner& scanner, FilterSplit split,
    std::shared_ptr<const quarn_index::ScalarIndexLoader> loader = nullptr);

// The plan run with default execution options.
Result<quarn_sql::SqlSchemaStream> scanner_stream(const Scanner& scanner);
Result<quarn_sql::SqlSchemaStream> scanner_stream_with_options(
    const Scanner& scanner, const quarn_sql::ExecutionOptions& options);
// Every batch of `scanner_stream` as one batch of the stream's schema.
Result<columnar::RecordBatchRef> scanner_collect_batch(const Scanner& scanner);

// The fetch by row id of what `projection` asks for and `plan` lacks: a `TakeExec` over the
// plan's batches coalesced to the scan batch size, `batch_readahead` takes in flight;
// `plan` itself when it already has every column.
Result<query::PlanRef> take_step(const Scanner& scanner, query::PlanRef plan,
                                 quarn_core::Projection projection);
// `take_step` for an input of a few rows that come at once (a top-k's candidates, the rows
// a scalar index names): each batch is taken in the consumer's turn rather than through a
// background task, its takes in flight and its channel, which cost three thread hand-offs
// for one cheap take.
Result<query::PlanRef> take_step_in_turn(const Scanner& scanner, query::PlanRef plan,
                                         quarn_core::Projection projection);

// The columns a filtered scan reads before its filter: the requested data columns that
// `late_columns` keeps early, plus every column the residual names.
Result<quarn_core::Schema> scan_early_columns(const Scanner& scanner, const FilterSplit& split,
                                              const quarn_core::Schema& data_columns);

}  // namespace quarn
