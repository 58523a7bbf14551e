/*
 * Holds the settings of a dataset scan and turns them into a physical query plan. Setters and
 * projection calls fill in the scanner; planning then splits the filter into an index part and a
 * residual, picks a source, and stacks further nodes on it in a fixed order: fetch, filter, sort,
 * limit, fetch of remaining columns, output expressions. Columns that are costly to read are
 * fetched by row id after rows have been discarded. Streaming and collecting build the plan anew
 * from the scanner on each call.
 */
#include "quarn/dataset/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>

#include "platform/base/utf8.h"
#include "platform/columnar/compute/selection.h"
#include "platform/query/operators.h"
#include "quarn-arrow/array.h"
#include "quarn-core/compute_pool.h"
#include "quarn-io/storage_options.h"
#include "quarn-sql/planner.h"
#include "quarn/dataset/fts_search.h"
#include "quarn/dataset/indexed_scan.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/scan.h"
#include "quarn/dataset/vector_search.h"
#include "quarn/io/exec/optimizer.h"
#include "quarn/io/exec/projection.h"
#include "quarn/io/exec/pushdown_scan.h"
#include "quarn/io/exec/scan.h"
#include "quarn/io/exec/take.h"
#include "quarn/io/exec/utils.h"

namespace quarn {

using quarn_core::QuarnError;

// The setters return the scanner so that calls can be chained. They only store the value;
// conflicts between settings come to light when a plan is made.
Scanner& Scanner::set_with_row_id(bool value) {
  with_row_id = value;
  return *this;
}
Scanner& Scanner::set_with_row_address(bool value) {
  with_row_address = value;
  return *this;
}
Scanner& Scanner::set_batch_size(uint64_t value) {
  batch_size = value;
  return *this;
}
Scanner& Scanner::set_batch_readahead(uint64_t value) {
  batch_readahead = value;
  return *this;
}
Scanner& Scanner::set_fragment_readahead(uint64_t value) {
  fragment_readahead = value;
  return *this;
}
Scanner& Scanner::set_io_buffer_size(uint64_t value) {
  io_buffer_size = value;
  return *this;
}
Scanner& Scanner::set_prefilter(bool value) {
  prefilter = value;
  return *this;
}
Scanner& Scanner::set_index_filtering(bool value) {
  index_filtering = value;
  return *this;
}
Scanner& Scanner::set_use_page_stats(bool value) {
  use_page_stats = value;
  return *this;
}
Scanner& Scanner::set_keep_order(bool value) {
  keep_order = value;
  return *this;
}
Scanner& Scanner::set_index_only_search(bool value) {
  index_only_search = value;
  return *this;
}
Scanner& Scanner::set_order_by(std::optional<std::vector<ColumnOrder>> value) {
  order_by = std::move(value);
  return *this;
}
Scanner& Scanner::set_late_columns(LateMaterialization value) {
  late_columns = std::move(value);
  return *this;
}
Scanner& Scanner::set_fragments(std::vector<quarn_table::Fragment> value) {
  fragments = std::move(value);
  return *this;
}

Result<Scanner> new_dataset_scanner(DatasetPtr dataset) {
  Scanner scanner;
  // A stored schema with two top-level fields of one name is refused here rather than
  // trusted: the manifest is outside input.
  QUARN_ASSIGN_OR_RETURN(scanner.projection,
                         output_projection_from_schema(dataset->manifest->schema));
  QUARN_ASSIGN_OR_RETURN(size_t threads, quarn_core::compute_thread_count());
  // Batches are read ahead to the number of compute threads unless the caller sets another value.
  scanner.batch_readahead = threads;
  // The dataset is moved last because the projection above still reads its manifest.
  scanner.dataset = std::move(dataset);
  return scanner;
}

namespace {

// `a.b` as "`a`.`b`": each component quoted, a backtick inside it doubled, so that a name
// holding a backtick stays one identifier instead of ending the quote early.
std::string quoted_column_path(std::string_view name) {
  std::string text;
  size_t start = 0;
  // Runs once per dot-separated component, including empty ones, so the name a..b yields an empty
  // quoted part in the middle.
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view part =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // From the second component on, start is past a dot and so greater than zero; the first
    // component gets no leading dot.
    if (start > 0) text += '.';
    text += '`';
    for (char c : part) {
      if (c == '`') text += '`';
      text += c;
    }
    text += '`';
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return text;
}

}  // namespace

Result<void> project_by_column_names(Scanner& scanner, const std::vector<std::string>& names) {
  OutputColumns columns;
  columns.reserve(names.size());
  // The output keeps the name exactly as given, while the expression is its quoted form. Quoting
  // keeps a name with spaces or one that looks like a keyword from being parsed as something else.
  for (const std::string& name : names) columns.emplace_back(name, quoted_column_path(name));
  return project_expressions(scanner, columns);
}

Result<void> project_expressions(Scanner& scanner, const OutputColumns& columns) {
  // The row id is forced into the base schema so that an expression can name it even when the
  // scanner's own row-id flag is off.
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema base,
                         scan_schema_with_extra_columns(scanner, /*force_row_id=*/true));
  QUARN_ASSIGN_OR_RETURN(OutputProjectionPtr projection, build_output_projection(base, columns));
  // Refused before it is stored: a failed call leaves the scanner's projection as it was.
  if (projection->sibling_schema) {
    return std::unexpected(QuarnError::not_supported(quarn_core::make_boxed_error(
        quarn_core::MessageError("Scanning columns with non-default storage class is not yet "
                                 "supported"))));
  }
  scanner.projection = std::move(projection);
  return {};
}

void scanner_set_filter_text(Scanner& scanner, std::string text) {
  // The text is kept as it is and parsed only when a plan is made, so a syntax error surfaces
  // there and not in this call.
  scanner.filter = ScanFilter::text(std::move(text));
}

Result<void> scanner_limit(Scanner& scanner, std::optional<int64_t> limit,
                           std::optional<int64_t> offset) {
  // Both values are checked before either is stored, so a refused call leaves the earlier limit
  // and offset in place. Passing none for either clears it.
  if (limit && *limit < 0) {
    return std::unexpected(quarn_core::invalid_input_error("Limit must be non-negative"));
  }
  if (offset && *offset < 0) {
    return std::unexpected(quarn_core::invalid_input_error("Offset must be non-negative"));
  }
  scanner.limit = limit;
  scanner.offset = offset;
  return {};
}

Result<void> set_full_text_query(Scanner& scanner, quarn_index::FullTextSearchQuery query) {
  // Columns named in the query must exist in the dataset schema. A query that names none passes
  // this check.
  for (const std::string& column : query.columns) {
    if (quarn_core::field_by_path(scanner.dataset_schema(), column) == nullptr) {
      return std::unexpected(
          quarn_core::invalid_input_error_owned(fmt::format("Column {} not found", column)));
    }
  }
  scanner.full_text_query = std::move(query);
  return {};
}

// ---- settings -------------------------------------------------------------------------

std::optional<uint64_t> parse_scan_setting(std::string_view text, int bits) {
  std::optional<uint64_t> value = quarn_io::parse_plus_unsigned(text);
  // The test for fewer than 64 bits comes first because shifting a 64-bit value by 64 is
  // undefined. With 32 bits, 4294967295 is accepted and 4294967296 is refused.
  if (value && bits < 64 && *value > (uint64_t(1) << bits) - 1) return std::nullopt;
  return value;
}

namespace {

// The variable's text; none when it is absent or not valid UTF-8.
std::optional<std::string> setting_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !base::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

Result<std::optional<uint64_t>> parse_setting(const char* name,
                                              const std::optional<std::string>& text, int bits) {
  // An absent variable is no error and leaves the default to the caller. Text that is present but
  // does not parse is refused, so a typing mistake is not silently replaced by a default.
  if (!text) return std::nullopt;
  std::optional<uint64_t> value = parse_scan_setting(*text, bits);
  if (!value) {
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "{} must be an unsigned {}-bit decimal number, got \"{}\"", name, bits, *text)));
  }
  return value;
}

}  // namespace

Result<std::optional<uint64_t>> default_batch_size_setting() {
  // The environment is read on each call here, so a change to this variable takes effect on the
  // next plan, unlike the settings below.
  return parse_setting("QUARN_DEFAULT_BATCH_SIZE", setting_text("QUARN_DEFAULT_BATCH_SIZE"), 64);
}

// The once-read settings keep the text of their first look-up (a malformed one stays
// malformed for the life of the process).
Result<std::optional<uint64_t>> default_fragment_readahead_setting() {
  // The string is allocated once and never freed, so it stays usable even while other static
  // objects are destroyed at exit. Initialization of a function-local static is thread-safe.
  static const std::optional<std::string>& once =
      *new std::optional<std::string>(setting_text("QUARN_DEFAULT_FRAGMENT_READAHEAD"));
  return parse_setting("QUARN_DEFAULT_FRAGMENT_READAHEAD", once, 64);
}

Result<uint64_t> default_io_buffer_size_setting() {
  static const std::optional<std::string>& once =
      *new std::optional<std::string>(setting_text("QUARN_DEFAULT_IO_BUFFER_SIZE"));
  QUARN_ASSIGN_OR_RETURN(std::optional<uint64_t> value,
                         parse_setting("QUARN_DEFAULT_IO_BUFFER_SIZE", once, 64));
  return value.value_or(kDefaultIoBufferSize);
}

Result<uint32_t> xtr_overfetch_setting() {
  static const std::optional<std::string>& once =
      *new std::optional<std::string>(setting_text("QUARN_XTR_OVERFETCH"));
  QUARN_ASSIGN_OR_RETURN(std::optional<uint64_t> value,
                         parse_setting("QUARN_XTR_OVERFETCH", once, 32));
  // The narrowing loses nothing from the environment value, as the 32-bit limit passed above
  // refuses larger numbers.
  return uint32_t(value.value_or(kDefaultXtrOverfetch));
}

Result<uint64_t> scan_batch_size(const Scanner& scanner) {
  // The environment variable takes precedence over the scanner's own batch size. A malformed value
  // fails the scan even if the scanner sets a size.
  QUARN_ASSIGN_OR_RETURN(std::optional<uint64_t> from_env, default_batch_size_setting());
  if (from_env) return *from_env;
  if (scanner.batch_size) return *scanner.batch_size;
  // The store's block size raises the default on stores with large blocks: a block size of 65536
  // allows at least 16384 rows per batch.
  return std::max<uint64_t>(kDefaultScanBatchSize, scanner.dataset->object_store->block_size / 4);
}

Result<uint64_t> scan_io_buffer_size(const Scanner& scanner) {
  // The order of precedence is the reverse of the batch size: the scanner's value wins, and the
  // environment is consulted only when there is none.
  if (scanner.io_buffer_size) return *scanner.io_buffer_size;
  return default_io_buffer_size_setting();
}

bool scan_ordered_output(const Scanner& scanner) {
  // A sort or a nearest search puts the rows in an order of its own, so the order in which the
  // fragments are read no longer matters.
  return scanner.keep_order && !scanner.order_by && !scanner.nearest;
}

// ---- planning ---------------------------------------------------------------------------

using quarn_core::Projection;

// The fetch of what `projection` asks for and `plan` lacks, over batches coalesced to the
// scan batch size; `plan` itself when it has every column.
Result<query::PlanRef> take_step(const Scanner& scanner, query::PlanRef plan,
                                 Projection projection) {
  // The first call only finds out whether anything is missing, hence the copies of plan and
  // projection. A null result means the input already has the columns, and no coalescing node is
  // added for nothing.
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const TakeExec> probe,
                         new_take_exec(scanner.dataset, plan, projection, scanner.batch_readahead));
  if (!probe) return plan;
  QUARN_ASSIGN_OR_RETURN(uint64_t batch_size, scan_batch_size(scanner));
  query::PlanRef coalesced = query::coalesce_batches_exec(std::move(plan), int64_t(batch_size));
  // The node is built a second time because its input is now the coalescing node. Larger batches
  // let one fetch cover more rows.
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const TakeExec> node,
                         new_take_exec(scanner.dataset, std::move(coalesced), std::move(projection),
                                       scanner.batch_readahead));
  return query::PlanRef(std::move(node));
}

Result<query::PlanRef> take_step_in_turn(const Scanner& scanner, query::PlanRef plan,
                                         Projection projection) {
  QUARN_ASSIGN_OR_RETURN(query::PlanRef taken,
                         take_step(scanner, std::move(plan), std::move(projection)));
  // When nothing had to be fetched, the cast fails and the plan is returned unchanged, unless the
  // given plan was itself a fetch node.
  if (auto take = std::dynamic_pointer_cast<const TakeExec>(taken)) return take->taking_in_turn();
  return taken;
}

namespace {

// The ordering columns over an empty projection.
Result<Projection> ordering_projection(const Scanner& scanner) {
  Projection projection = empty_projection(scanner.dataset_schema());
  if (!scanner.order_by) return projection;
  for (const ColumnOrder& order : *scanner.order_by) {
    // Each call takes the projection by move and hands back the extended one; a column that cannot
    // be added ends planning with its error.
    QUARN_ASSIGN_OR_RETURN(projection, projection_add_column(std::move(projection), order.column));
  }
  return projection;
}

Result<FilterSplit> split_scan_filter(const Scanner& scanner, const quarn_sql::Planner& planner) {
  // Without a filter all parts of the split stay empty, which later steps read as nothing to
  // apply.
  FilterSplit split;
  if (!scanner.filter) return split;
  std::optional<query::LogicalExpr> filter;
  // Only a textual filter needs parsing. One given as an expression is used as it stands.
  if (const auto* text = std::get_if<std::string>(&scanner.filter->value)) {
    QUARN_ASSIGN_OR_RETURN(filter, planner.parse_filter(*text));
  } else {
    filter = std::get<query::LogicalExpr>(scanner.filter->value);
  }
  ScalarIndexInfo catalog;
  // With index filtering off the catalog stays empty and the indices are not looked up at all.
  if (scanner.index_filtering) {
    QUARN_ASSIGN_OR_RETURN(catalog, scalar_index_info(*scanner.dataset));
  }
  QUARN_ASSIGN_OR_RETURN(
      quarn_index::FilterPlan plan,
      quarn_index::plan_filter(*filter, planner, catalog, scanner.index_filtering));
  return filter_split_of(std::move(plan));
}

// Fragments without a recorded physical row count cannot be listed by address, so the
// indices cannot answer for them.
bool every_fragment_has_physical_rows(const Scanner& scanner) {
  // Held here: a scanner's own fragment list lives only in the returned handle, and a
  // range over a temporary's pointee would outlive it.
  const FragmentListPtr fragments = scan_query_fragment_list(scanner);
  for (const quarn_table::Fragment& fragment : *fragments) {
    if (!fragment.physical_rows) return false;
  }
  return true;
}

// Signed minimum: the counts and settings are signed 64-bit values.
uint64_t min_signed(int64_t a, int64_t b) {
  // The lower bound of 0 keeps a negative number from turning into a huge unsigned one.
  return uint64_t(std::max<int64_t>(std::min(a, b), 0));
}

// The live-row range an unfiltered scan with limit or offset reads. An ordering needs every
// row: the limit and offset then count sorted rows, which the sort node and the limit node
// after it cut.
Result<std::optional<RowRange>> plain_scan_range(const Scanner& scanner, const FilterSplit& split) {
  // Any part of a filter rules the range out, because the number of matching rows is not known
  // before the filter has run.
  if (split.index_part || split.residual || scanner.order_by ||
      (!scanner.limit && !scanner.offset)) {
    return std::nullopt;
  }
  QUARN_ASSIGN_OR_RETURN(uint64_t live, sum_fragment_row_counts(*scanner.dataset));
  // The count is capped at the largest signed value so that the conversion cannot make it
  // negative.
  const int64_t n = int64_t(std::min<uint64_t>(live, uint64_t(INT64_MAX)));
  if (scanner.limit && !scanner.offset) return RowRange{0, min_signed(n, *scanner.limit)};
  // An offset beyond the end gives an empty range: with 100 rows and offset 150 the result is
  // 100..100.
  if (!scanner.limit) return RowRange{min_signed(n, *scanner.offset), uint64_t(n)};
  const int64_t offset = *scanner.offset;
  // The comparison is arranged so that the sum is computed only when it fits; otherwise the end
  // saturates. With 100 rows, offset 95 and limit 10, the end of 105 is then cut to 100, giving
  // 95..100.
  const int64_t end = *scanner.limit > INT64_MAX - offset ? INT64_MAX : offset + *scanner.limit;
  return RowRange{min_signed(n, offset), min_signed(n, end)};
}

// Page statistics serve when every queried fragment is of legacy files, the scanner allows
// them, no batch size is asked for (the pushdown scan reads whole stored batches) and the
// filter names dataset columns only.
bool pushdown_usable(const Scanner& scanner, const query::LogicalExpr& residual) {
  if (!scanner.use_page_stats || scanner.batch_size) return false;
  const FragmentListPtr fragments = scan_query_fragment_list(scanner);
  for (const quarn_table::Fragment& fragment : *fragments) {
    if (fragment.files.empty() || !fragment.files.front().is_legacy_file()) return false;
  }
  const std::vector<std::string> names = quarn_sql::column_names_in_expr(residual);
  // Projecting the names onto the dataset schema fails if one of them is not stored there, and
  // then the ordinary filtered scan is used.
  return quarn_core::project_schema_columns(scanner.dataset_schema(), names).has_value();
}

}  // namespace

Result<quarn_core::Schema> scan_early_columns(const Scanner& scanner, const FilterSplit& split,
                                              const quarn_core::Schema& data_columns) {
  const quarn_core::Schema& dataset_schema = scanner.dataset_schema();
  // Columns are divided into those read with the scan and those fetched after filtering. The
  // columns the residual filter names are collected first, since they are needed to evaluate it
  // whatever their width.
  Projection residual = empty_projection(dataset_schema);
  if (split.residual) {
    for (const std::string& name : quarn_sql::column_names_in_expr(*split.residual)) {
      QUARN_ASSIGN_OR_RETURN(residual, projection_add_column(std::move(residual), name));
    }
  }
  for (const quarn_core::Field& field : quarn_core::projection_to_schema(residual).fields) {
    if (field.storage_class != quarn_core::StorageClass::Default) {
      return std::unexpected(QuarnError::not_supported(quarn_core::make_boxed_error(
          quarn_core::MessageError("non-default storage columns cannot be used as filters"))));
    }
  }
  // The set starts with all requested data columns, and the loop below takes the late ones out.
  Projection early = projection_with_schema(empty_projection(dataset_schema), data_columns.fields);
  const std::string& scheme = scanner.dataset->object_store->scheme;
  // The limit is in bytes per value. Fetching single rows costs little on local files or in
  // memory, so a column of 512 bytes is late there, whereas on a remote store it is read with the
  // scan.
  const int64_t threshold = scheme == "file" || scheme == "memory" ? 10 : 1000;
  const std::set<uint32_t> late_only(scanner.late_columns.field_ids.begin(),
                                     scanner.late_columns.field_ids.end());
  // The walk covers nested fields as well, so a wide child of a struct can be late while its
  // siblings stay early.
  for (const quarn_core::Field* field : quarn_core::fields_pre_order(data_columns.fields)) {
    bool late = false;
    switch (scanner.late_columns.kind) {
      case LateMaterialization::Kind::ByWidth: {
        const std::optional<int64_t> width =
            quarn_arrow::data_type_byte_width_opt(quarn_core::field_arrow_data_type(*field));
        // A type without a fixed width, such as a string, has no known size per value and counts
        // as late.
        late = !width || *width >= threshold;
        break;
      }
      case LateMaterialization::Kind::AllLate:
        late = true;
        break;
      case LateMaterialization::Kind::AllEarly:
        break;
      case LateMaterialization::Kind::LateOnly:
        // The sign is checked before the cast, because a negative id would turn into a large
        // unsigned number.
        late = field->id >= 0 && late_only.contains(uint32_t(field->id));
        break;
    }
    if (late) early.field_ids.erase(field->id);
  }
  // The filter's columns are put back after the late ones were removed. In the other order, a wide
  // column used by the filter would be missing when the filter runs.
  early.field_ids.insert(residual.field_ids.begin(), residual.field_ids.end());
  return quarn_core::projection_to_schema(early);
}

FilterSplit filter_split_of(quarn_index::FilterPlan plan) {
  FilterSplit split;
  split.index_part = std::move(plan.index_expr);
  split.residual = std::move(plan.residual);
  split.whole = std::move(plan.full_filter);
  return split;
}

// Moves the entire filter to the residual side and drops the index part. The original residual
// alone would not do, because it lacks the conditions the index was meant to answer.
FilterSplit residual_only(const FilterSplit& split) {
  FilterSplit out;
  out.residual = split.whole;
  out.whole = split.whole;
  return out;
}

namespace {

// 1, 2: something to scan, nothing of blob storage.
Result<void> check_scan_output(const Scanner& scanner) {
  const quarn_core::Schema& physical = *scanner.projection->physical_schema;
  // A projection without stored columns is still valid if a row id or row address is wanted, since
  // the scan can produce those alone.
  if (physical.fields.empty() && !scanner.with_row_id && !scanner.with_row_address) {
    return std::unexpected(quarn_core::invalid_input_error(
        "no columns were selected and with_row_id is false, there is nothing to scan"));
  }
  for (const quarn_core::Field& field : physical.fields) {
    if (field.storage_class != quarn_core::StorageClass::Default) {
      return std::unexpected(QuarnError::not_supported(
          quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
              "Scanning blob columns such as \"{}\" is not yet supported", field.name)))));
    }
  }
  return {};
}

Result<query::PlanRef> assemble_plan(const Scanner& scanner, FilterSplit split,
                                     const ScalarIndexLoaderPtr& loader);

}  // namespace

// Plans the scanner's own filter and then assembles the nodes. Checking the output first means
// that an impossible projection is reported before the filter is parsed or an index is looked up.
Result<query::PlanRef> scanner_create_plan(const Scanner& scanner) {
  QUARN_TRY(check_scan_output(scanner));
  // 3, 4: the filter, planned over the dataset's columns and the special columns asked for.
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema filterable,
                         scan_schema_with_extra_columns(scanner, /*force_row_id=*/false));
  const quarn_sql::Planner planner(quarn_core::schema_to_arrow(filterable));
  QUARN_ASSIGN_OR_RETURN(FilterSplit split, split_scan_filter(scanner, planner));
  // No index loader is passed here; a caller that has one uses the variant below.
  return assemble_plan(scanner, std::move(split), nullptr);
}

// Takes a filter that has already been split, so the filter stored in the scanner is not
// consulted.
Result<query::PlanRef> scanner_create_plan_for_split(const Scanner& scanner, FilterSplit split,
                                                     ScalarIndexLoaderPtr loader) {
  QUARN_TRY(check_scan_output(scanner));
  return assemble_plan(scanner, std::move(split), loader);
}

namespace {

// Builds the plan from the source upwards. The split is taken by value because it tracks what is
// still to be applied: whenever a source handles part of the filter itself, that part is cleared,
// and the later filter step acts on what is left.
Result<query::PlanRef> assemble_plan(const Scanner& scanner, FilterSplit split,
                                     const ScalarIndexLoaderPtr& loader) {
  const OutputProjection& projection = *scanner.projection;
  const quarn_core::Schema& physical = *projection.physical_schema;

  // Output expressions that name `_rowid` or `_rowaddr` list them among the physical
  // columns (with negative ids); the scan produces them through its flags instead.
  quarn_core::Schema data_columns;
  data_columns.metadata = physical.metadata;
  bool wants_row_id = scanner.with_row_id;
  bool wants_row_addr = scanner.with_row_address;
  for (const quarn_core::Field& field : physical.fields) {
    // A negative id sets the special column apart from a stored column that happens to have the
    // same name.
    if (field.id < 0 && field.name == quarn_core::kRowIdColumn) {
      wants_row_id = true;
    } else if (field.id < 0 && field.name == quarn_core::kRowAddrColumn) {
      wants_row_addr = true;
    } else {
      data_columns.fields.push_back(field);
    }
  }
  // 4: indices answer only fragments whose rows can be listed by address.
  if (split.index_part && !every_fragment_has_physical_rows(scanner)) {
    // The whole filter then runs over the scanned rows, so conditions meant for the index are
    // still applied.
    split = residual_only(split);
  }

  // 5: the source.
  if (scanner.nearest && scanner.full_text_query) {
    return std::unexpected(
        quarn_core::invalid_input_error("Cannot have both nearest and full text search"));
  }
  // Cleared only when the scan itself has cut the rows. If both applied an offset of 10, the
  // second would skip 10 more rows.
  bool use_limit_node = true;
  query::PlanRef plan;
  if (scanner.full_text_query) {
    // As for the nearest search: with prefiltering the search applies the whole filter
    // itself, otherwise the filter runs over the best rows below.
    if (scanner.prefilter) {
      QUARN_ASSIGN_OR_RETURN(plan, plan_full_text_search(scanner, split, *scanner.full_text_query));
      // An empty split keeps the filter step further down from applying the same filter again.
      split = FilterSplit{};
    } else {
      split = residual_only(split);
      QUARN_ASSIGN_OR_RETURN(
          plan, plan_full_text_search(scanner, FilterSplit{}, *scanner.full_text_query));
    }
  } else if (scanner.nearest) {
    // A prefiltering search applies the whole filter itself; otherwise the filter runs
    // over the k nearest rows below.
    if (scanner.prefilter) {
      QUARN_ASSIGN_OR_RETURN(plan, plan_nearest(scanner, split));
      split = FilterSplit{};
    } else {
      // Filtering after the search can leave fewer than k rows. The whole filter becomes the
      // residual, since no index part is used by this source.
      split = residual_only(split);
      QUARN_ASSIGN_OR_RETURN(plan, plan_nearest(scanner, FilterSplit{}));
    }
  } else if (split.index_part) {
    quarn_core::Schema columns = data_columns;
    // With a residual only the early columns are read now; the rest are fetched for the rows that
    // pass. Without one the index already decides the rows, so all data columns can be read at
    // once.
    if (split.residual) {
      QUARN_ASSIGN_OR_RETURN(columns, scan_early_columns(scanner, split, data_columns));
    }
    Projection wanted =
        projection_with_schema(empty_projection(scanner.dataset_schema()), columns.fields);
    wanted.with_row_addr = wants_row_addr;
    QUARN_ASSIGN_OR_RETURN(plan, scalar_indexed_scan(scanner, split, wanted, loader));
  } else if (split.residual && pushdown_usable(scanner, *split.residual)) {
    // Legacy files keep statistics per batch: the filter goes into the read itself.
    ScanConfig config;
    config.batch_readahead = scanner.batch_readahead;
    config.fragment_readahead = scanner.fragment_readahead.value_or(kLegacyFragmentReadahead);
    // The row id is also needed when there is an ordering, because a later step may fetch columns
    // by it.
    config.with_row_id = wants_row_id || scanner.order_by.has_value();
    config.with_row_address = wants_row_addr;
    config.ordered_output = scanner.keep_order;
    QUARN_ASSIGN_OR_RETURN(plan, QuarnPushdownScanExec::try_new(
                                     scanner.dataset, scan_query_fragment_list(scanner),
                                     std::make_shared<const quarn_core::Schema>(data_columns),
                                     *split.residual, config));
    // The read has applied the residual, so the steps that fetch its columns and filter by it must
    // not see it.
    split.residual.reset();
  } else if (split.residual) {
    QUARN_ASSIGN_OR_RETURN(quarn_core::Schema early,
                           scan_early_columns(scanner, split, data_columns));
    // The row id is requested regardless of the output flags, because late columns are fetched by
    // it after the filter. If it was not asked for, the output projection removes it again.
    QUARN_ASSIGN_OR_RETURN(
        plan, scan_query_fragments(scanner, /*with_row_id=*/true, wants_row_addr,
                                   /*make_deletions_null=*/false,
                                   std::make_shared<const quarn_core::Schema>(std::move(early)),
                                   std::nullopt));
  } else {
    QUARN_ASSIGN_OR_RETURN(std::optional<RowRange> range, plain_scan_range(scanner, split));
    // Ordering by a column the output lacks needs a take, and a take needs row ids.
    const bool row_ids = wants_row_id || scanner.order_by.has_value();
    QUARN_ASSIGN_OR_RETURN(
        std::shared_ptr<const QuarnScanExec> scan,
        scan_query_fragments(scanner, row_ids, wants_row_addr, /*make_deletions_null=*/false,
                             std::make_shared<const quarn_core::Schema>(data_columns), range));
    // The scan cuts the range itself except on legacy files; there the limit node does.
    if (range && !scan->is_legacy()) use_limit_node = false;
    plan = std::move(scan);
  }

  // 6: the filter and ordering columns.
  Projection needed = empty_projection(scanner.dataset_schema());
  if (split.residual) {
    for (const std::string& name : quarn_sql::column_names_in_expr(*split.residual)) {
      // Names that are no dataset column (the special columns) are produced elsewhere.
      if (auto added = projection_add_column(needed, name)) needed = std::move(*added);
    }
  }
  if (scanner.order_by) {
    for (const ColumnOrder& order : *scanner.order_by) {
      QUARN_ASSIGN_OR_RETURN(needed, projection_add_column(std::move(needed), order.column));
    }
  }
  // Adds a fetch only if the source left out a column that the filter or the ordering reads;
  // otherwise the plan stays as it is.
  QUARN_ASSIGN_OR_RETURN(plan, take_step(scanner, std::move(plan), std::move(needed)));

  // 7: the residual filter.
  if (split.residual) {
    // The predicate is resolved against the schema of the plan at this point, whose columns may
    // differ in number and order from those of the dataset.
    const quarn_sql::Planner over_plan(plan->schema());
    QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef predicate,
                           over_plan.create_physical_expr(*split.residual));
    QUARN_ASSIGN_OR_RETURN(plan, from_sql(query::filter_exec(std::move(predicate), plan)));
  }

  // 8: the ordering.
  if (scanner.order_by) {
    QUARN_ASSIGN_OR_RETURN(Projection ordering, ordering_projection(scanner));
    // Step 6 has already asked for these columns, so a second fetch node appears only if one is
    // still missing.
    QUARN_ASSIGN_OR_RETURN(plan, take_step(scanner, std::move(plan), std::move(ordering)));
    QUARN_ASSIGN_OR_RETURN(std::vector<query::PhysicalSortExpr> keys,
                           scan_sort_keys(scanner, *plan->schema()));
    // The sort comes after the filter and before the limit: sorting after the cut would order an
    // arbitrary subset instead of returning the first rows of the full order.
    QUARN_ASSIGN_OR_RETURN(plan, from_sql(query::sort_exec(std::move(keys), plan)));
  }

  // 9: limit and offset. A limit of 0 is a limit too: it yields no rows.
  if (use_limit_node && (scanner.limit || scanner.offset)) {
    plan = scan_limit_node(scanner, std::move(plan));
  }

  // 10, 11: every output column, in the output's shape.
  QUARN_ASSIGN_OR_RETURN(columnar::SchemaRef output,
                         scan_output_schema(scanner, physical, /*force_row_id=*/false));
  Projection all =
      projection_with_schema(empty_projection(scanner.dataset_schema()), data_columns.fields);
  // Late columns are fetched here, after filter, sort and limit, so their values are read only for
  // rows that are actually returned.
  QUARN_ASSIGN_OR_RETURN(plan, take_step(scanner, std::move(plan), std::move(all)));
  // The plan may carry helper columns, such as a row id used only for fetching, or hold the
  // columns in another order. The projection is added only when the schemas differ.
  if (!(*plan->schema() == *output)) {
    QUARN_ASSIGN_OR_RETURN(plan, project_to_schema(std::move(plan), output));
  }

  // 12, 13: the output expressions, then the rewrites.
  QUARN_ASSIGN_OR_RETURN(auto exprs, scan_output_exprs(scanner));
  // The output expressions are evaluated last, over columns in the agreed shape, so aliases and
  // computed values cannot clash with names the steps above rely on.
  QUARN_ASSIGN_OR_RETURN(plan, from_sql(query::projection_exec(std::move(exprs), plan)));
  return from_sql(
      query::optimize_plan(std::move(plan), physical_optimizer_rules(), query::SessionConfig{}));
}

}  // namespace

Result<quarn_sql::SqlSchemaStream> scanner_stream_with_options(
    const Scanner& scanner, const quarn_sql::ExecutionOptions& options) {
  QUARN_ASSIGN_OR_RETURN(query::PlanRef plan, scanner_create_plan(scanner));
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlBatchStream batches, quarn_sql::execute_plan(plan, options));
  // The schema travels with the stream, so a consumer knows the columns even if no batch arrives.
  return quarn_sql::SqlSchemaStream{plan->schema(), std::move(batches)};
}

Result<quarn_sql::SqlSchemaStream> scanner_stream(const Scanner& scanner) {
  return scanner_stream_with_options(scanner, quarn_sql::ExecutionOptions{});
}

// Runs the scan to its end and joins the batches into one, so the entire result has to fit in
// memory.
Result<columnar::RecordBatchRef> scanner_collect_batch(const Scanner& scanner) {
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlSchemaStream stream, scanner_stream(scanner));
  // Collecting consumes the batches but leaves the schema in the stream object, where both lines
  // below still use it.
  QUARN_ASSIGN_OR_RETURN(std::vector<columnar::RecordBatchRef> batches,
                         from_sql(std::move(stream.batches).collect()));
  // A scan that yields no batch returns an empty one with the right columns, so callers need no
  // special case.
  if (batches.empty()) return columnar::RecordBatch::make_empty(stream.schema);
  auto joined = columnar::compute::concat_batches(stream.schema, batches);
  if (!joined) return std::unexpected(quarn_core::arrow_error_to_quarn_error(joined.error()));
  return std::move(*joined);
}

}  // namespace quarn
