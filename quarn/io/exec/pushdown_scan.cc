/*
 * Runs a filtered scan over legacy data files and uses page statistics to narrow the filter for
 * each batch before its rows are read. `try_new` resolves the filter's columns and fixes the
 * output schema, and `execute` turns the fragment list into a stream of prepared fragments. For
 * each fragment, `prepare_fragment` opens a reader and has `batch_predicates_from_stats` simplify
 * the predicate per batch; `fragment_batches` then drops the batches whose predicate became false
 * and reads the rest. One index ties these steps together: it is the batch number, the statistics
 * row and the position in `batch_rows` and `predicates`.
 */
#include "quarn/io/exec/pushdown_scan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>

#include "platform/base/log.h"
#include "platform/query/function_registry.h"
#include "platform/query/simplifier.h"
#include "platform/runtime/buffered.h"
#include "quarn-core/compute_pool.h"
#include "quarn-io/io_pool.h"
#include "quarn-sql/planner.h"
#include "quarn-table/rowid_attach.h"
#include "quarn/dataset/fragment.h"
#include "quarn/dataset/pushdown.h"

namespace quarn {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;

namespace {

using BatchStream = runtime::Stream<RecordBatchRef, query::QueryError>;

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

query::QueryError join_to_sql_error(runtime::JoinError error) {
  return quarn_core::quarn_error_to_sql_error(
      quarn_core::join_error_to_quarn_error(std::move(error)));
}

// Matches only an expression that is already a boolean literal. One that would come out false for
// each row but was not folded does not match, and its batch is read.
bool is_literal(const query::LogicalExpr& expr, bool value) {
  const auto* literal = expr.as<query::Literal>();
  return literal && literal->value == query::ScalarValue::boolean(value);
}

// What one fragment's batch reads share.
struct PushdownFragmentScan {
  std::shared_ptr<const FragmentReader> reader;
  std::vector<uint32_t> batch_rows;
  std::vector<query::LogicalExpr> predicates;
};

QuarnError not_supported(std::string text) {
  return QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError(std::move(text))));
}

// The batch count that every data file of the fragment holds.
Result<int32_t> legacy_batch_count(const FragmentReader& reader) {
  // The first file that is not a null reader sets the count and each later one must agree, because
  // a single batch index has to address the same rows in all files. Counts of 3 and 3 give 3; 3
  // and 4 are an error.
  std::optional<int32_t> count;
  for (const FileReaderPtr& file : reader.readers()) {
    if (file->is_null_reader()) continue;
    // This has to come before the `legacy_reader_opt()` call below, whose result is dereferenced
    // without a check.
    if (!file->is_legacy())
      return std::unexpected(not_supported("Operation does not yet support v2 fragments"));
    const int32_t n = file->legacy_reader_opt()->num_batches();
    if (count && *count != n) {
      return std::unexpected(
          not_supported("Data files have varying number of batches, which is not yet supported."));
    }
    count = n;
  }
  // A fragment with no file to count has 0 batches, so it produces no read jobs.
  return count.value_or(0);
}

// The value of an integer column at `row`, none for a null or another type.
std::optional<int64_t> integer_at(const columnar::Array& array, int64_t row) {
  // A row past the end is unknown, not zero. Read as a null count, zero would wrongly promise that
  // the page holds no nulls.
  if (row >= array.length() || array.is_null(row)) return std::nullopt;
  if (const auto* a = dynamic_cast<const columnar::Int64Array*>(&array)) return a->value(row);
  if (const auto* a = dynamic_cast<const columnar::UInt64Array*>(&array)) {
    // A value above INT64_MAX does not fit the result type and would turn negative in the cast, so
    // it counts as unknown.
    return a->value(row) > uint64_t(INT64_MAX) ? std::nullopt
                                               : std::optional<int64_t>(int64_t(a->value(row)));
  }
  if (const auto* a = dynamic_cast<const columnar::Int32Array*>(&array)) return a->value(row);
  if (const auto* a = dynamic_cast<const columnar::UInt32Array*>(&array)) return a->value(row);
  return std::nullopt;
}

// The column expression of a field: its top-level column with one field access per level.
std::map<int32_t, query::LogicalExpr> field_paths(
    const std::vector<const quarn_core::Field*>& fields) {
  // Parents must come before their children in `fields`, since a child extends its parent's
  // finished expression. For a column s with child t and grandchild p, p becomes
  // get_field(get_field(s, t), p). Top-level fields have a negative parent id and start a new
  // column expression.
  std::map<int32_t, query::LogicalExpr> paths;
  for (const quarn_core::Field* field : fields) {
    auto parent = paths.find(field->parent_id);
    if (field->parent_id < 0 || parent == paths.end()) {
      paths.emplace(field->id, query::col(field->name));
    } else {
      paths.emplace(field->id, query::get_field(parent->second, field->name));
    }
  }
  return paths;
}

// A bound of the statistics at `row`; none when absent, logged when it does not convert.
std::optional<query::ScalarValue> bound_at(const std::map<int32_t, columnar::ArrayRef>& bounds,
                                           int32_t id, int64_t row, std::string_view which) {
  auto found = bounds.find(id);
  if (found == bounds.end() || row >= found->second->length() || found->second->is_null(row)) {
    return std::nullopt;
  }
  auto value = query::ScalarValue::from_array(found->second, row);
  // A bound that does not convert costs only the pruning by this field: the caller sees no bound
  // and gives no guarantee, and the scan goes on.
  if (!value) {
    base::log_error(kPushdownScanLogTarget,
                    "Invalid statistics: Failed to convert {} for field {} to ScalarValue: {}",
                    which, id, value.error().to_string());
    return std::nullopt;
  }
  return std::move(*value);
}

// The greatest value a float page may hold. Stored float bounds leave NaN out, and NaN
// orders above every number (as the comparison kernels and sorts order it), so a page
// holding NaN has values above its stored maximum: `f > 2.25` may hold on a page whose
// maximum is 2.25. Its ceiling is NaN; other types keep their stored maximum.
query::ScalarValue float_ceiling(query::ScalarValue max) {
  // Only the maximum passes through here. The stored minimum goes into the guarantee as it is, so
  // a filter such as `f < 1` can still be checked against it.
  switch (max.data_type().id()) {
    case columnar::TypeId::Float32:
      return query::ScalarValue::float32(std::numeric_limits<float>::quiet_NaN());
    case columnar::TypeId::Float64:
      return query::ScalarValue::float64(std::numeric_limits<double>::quiet_NaN());
    default:
      return max;
  }
}

}  // namespace

// Turns each statistics row into guarantees about the range and nulls of the filter's fields, then
// simplifies the predicate under them. For a batch without nulls, with minimum 10 and maximum 20,
// `x > 30` can become false and `x > 5` true, while `x > 15` still has to be evaluated per row.
// Missing or unusable statistics only leave guarantees out. The result has exactly one predicate
// per entry of `batch_rows`, in the same order.
std::vector<query::LogicalExpr> batch_predicates_from_stats(
    const query::LogicalExpr& predicate, const quarn_core::Schema& predicate_projection,
    const columnar::RecordBatch& stats, std::span<const uint32_t> batch_rows) {
  // Pre-order lists parents before children, which `field_paths` relies on.
  const std::vector<const quarn_core::Field*> fields =
      quarn_core::fields_pre_order(predicate_projection.fields);
  std::map<int32_t, columnar::ArrayRef> null_counts, mins, maxs;
  for (const quarn_core::Field* field : fields) {
    // Statistics columns are named by the field id in decimal, "7" for field 7. A field without
    // such a column gets no entry in the three maps, and a nullable one is then skipped for want
    // of a null count.
    columnar::ArrayRef column = stats.column_by_name(std::to_string(field->id));
    if (!column) continue;
    const auto* record = dynamic_cast<const columnar::StructArray*>(column.get());
    if (!record) {
      base::log_error(kPushdownScanLogTarget,
                      "Invalid statistics: Field stats for field {} is not a struct, but a {}",
                      field->id, column->type().debug());
      continue;
    }
    if (auto child = record->field_by_name("null_count")) null_counts[field->id] = child;
    if (auto child = record->field_by_name("min_value")) mins[field->id] = child;
    if (auto child = record->field_by_name("max_value")) maxs[field->id] = child;
  }
  const std::map<int32_t, query::LogicalExpr> paths = field_paths(fields);
  const query::PlanSchema schema(quarn_core::schema_to_arrow(predicate_projection));

  std::vector<query::LogicalExpr> out;
  out.reserve(batch_rows.size());
  for (size_t b = 0; b < batch_rows.size(); ++b) {
    const int64_t row = int64_t(b);
    std::vector<query::Guarantee> guarantees;
    for (const quarn_core::Field* field : fields) {
      // A field declared non-null needs no recorded count and starts at 0. For a nullable field a
      // missing count means unknown, and the field is skipped: taking it as 0 could rule out a
      // batch that holds matches for `x IS NULL`.
      std::optional<int64_t> nulls = 0;
      if (field->nullable) {
        auto counts = null_counts.find(field->id);
        nulls = counts == null_counts.end() ? std::nullopt : integer_at(*counts->second, row);
      }
      if (!nulls) continue;
      // Both bounds are needed for a guarantee of any kind, so a field lacking either one is left
      // out for this batch.
      std::optional<query::ScalarValue> min = bound_at(mins, field->id, row, "min_value");
      if (!min) continue;
      std::optional<query::ScalarValue> max = bound_at(maxs, field->id, row, "max_value");
      if (!max) continue;
      max = float_ceiling(std::move(*max));
      const query::LogicalExpr& path = paths.at(field->id);
      // In a batch of 100 rows, 0 nulls give `not_null`, 1 to 99 give `maybe_null` and 100 give
      // `all_null`, which carries the field's type in place of bounds.
      if (*nulls == 0) {
        guarantees.push_back(query::Guarantee::not_null(path, std::move(*min), std::move(*max)));
      } else if (*nulls != int64_t(batch_rows[b])) {
        guarantees.push_back(query::Guarantee::maybe_null(path, std::move(*min), std::move(*max)));
      } else {
        guarantees.push_back(
            query::Guarantee::all_null(path, quarn_core::field_arrow_data_type(*field)));
      }
    }
    // Made anew for each batch, because the guarantees hold for this batch alone.
    query::ExprSimplifier simplifier(schema);
    simplifier.with_guarantees(std::move(guarantees)).as_filter(true);
    auto simplified = simplifier.simplify(predicate);
    // On failure the batch keeps the full predicate, which may read more but selects the same
    // rows. Pushing an entry in this case too keeps `out` in step with the batch numbers.
    if (!simplified) {
      base::log_debug(kPushdownScanLogTarget, "Failed to simplify predicate: {}",
                      simplified.error().to_string());
      out.push_back(predicate);
    } else {
      out.push_back(std::move(*simplified));
    }
  }
  return out;
}

std::string ScanConfig::debug() const {
  return fmt::format(
      "ScanConfig {{ batch_readahead: {}, fragment_readahead: {}, with_row_id: {}, "
      "with_row_address: {}, make_deletions_null: {}, ordered_output: {} }}",
      batch_readahead, fragment_readahead, bool_text(with_row_id), bool_text(with_row_address),
      bool_text(make_deletions_null), bool_text(ordered_output));
}

Result<std::shared_ptr<const QuarnPushdownScanExec>> QuarnPushdownScanExec::try_new(
    DatasetPtr dataset, FragmentListPtr fragments, SchemaPtr projection,
    query::LogicalExpr predicate, ScanConfig config) {
  // Resolving the filter's columns here makes an unknown name fail while the plan is built, with
  // the columns and the schema in the message, and not in the middle of a scan.
  const std::vector<std::string> columns = quarn_sql::column_names_in_expr(predicate);
  auto predicate_projection =
      quarn_core::project_schema_columns(dataset->manifest->schema, columns);
  if (!predicate_projection) {
    std::vector<std::string> quoted;
    for (const std::string& name : columns) quoted.push_back(fmt::format("\"{}\"", name));
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "Filter predicate '{}' references columns [{}], but some of them were not found in the "
        "dataset schema: {}\nInner error: {}",
        predicate.debug_string(), fmt::join(quoted, ", "), dataset->manifest->schema.debug(),
        predicate_projection.error().to_string())));
  }
  // The constructor takes only the predicate. The other members are filled in below while the node
  // is still mutable, and callers then get it as a pointer to const.
  std::shared_ptr<QuarnPushdownScanExec> node(new QuarnPushdownScanExec(std::move(predicate)));
  columnar::SchemaRef arrow = quarn_core::schema_to_arrow(*projection);
  columnar::Fields fields = arrow->fields();
  // The row address goes before the row id, the reverse of the order `scan_extra_columns` uses, so
  // a reader that goes by position must follow this schema.
  if (config.with_row_address) fields.push_back(quarn_table::row_addr_field());
  if (config.with_row_id) fields.push_back(quarn_table::row_id_field());
  node->output_schema_ = columnar::Schema::make(std::move(fields), arrow->metadata());
  // All fragments come out of one partition, which is why `execute` ignores its partition
  // argument; parallel work comes from the two readahead settings.
  node->properties_.partitioning = query::Partitioning::unknown(1);
  node->properties_.emission = query::EmissionType::Incremental;
  node->properties_.boundedness = query::Boundedness::Bounded;
  // These moves come after the schema and the predicate projection were derived through the same
  // pointers.
  node->dataset_ = std::move(dataset);
  node->fragments_ = std::move(fragments);
  node->projection_ = std::move(projection);
  node->predicate_projection_ =
      std::make_shared<const quarn_core::Schema>(std::move(*predicate_projection));
  node->config_ = config;
  node->metrics_ = std::make_shared<query::Metrics>();
  return node;
}

query::Result<query::PlanRef> QuarnPushdownScanExec::with_new_children(
    std::vector<query::PlanRef> children) const {
  if (!children.empty()) {
    return std::unexpected(
        query::QueryError::internal("QuarnPushdownScanExec does not accept children"));
  }
  // A leaf has no children to replace, so the same node, with its metrics, serves as the new one.
  return shared_from_this();
}

namespace {

// Holds what the running streams need from the node. The closures share it, so a stream can
// outlive the exec node that started it.
struct NodeState {
  DatasetPtr dataset;
  SchemaPtr projection;
  SchemaPtr predicate_projection;
  query::LogicalExpr predicate;
  ScanConfig config;
};

Result<PushdownFragmentScan> prepare_fragment(const NodeState& node,
                                              const quarn_table::Fragment& fragment) {
  // Turns away a fragment by its first file before anything is opened; `legacy_batch_count` later
  // checks the opened files one by one.
  if (!fragment.files.empty() && !fragment.files.front().is_legacy_file()) {
    return std::unexpected(not_supported("Operation does not yet support v2 fragments"));
  }
  DatasetFragment bound{fragment, node.dataset};
  // Opened with the full dataset schema, because the filter may use columns that the projection
  // leaves out.
  QUARN_ASSIGN_OR_RETURN(FragmentReader reader,
                         bound.open(node.dataset->manifest->schema, FragmentReadConfig{}));
  // Has to be set now, since the reader becomes const once it is moved into the shared scan.
  if (node.config.make_deletions_null) reader.set_make_deletions_null(true);
  QUARN_ASSIGN_OR_RETURN(int32_t batches, legacy_batch_count(reader));
  PushdownFragmentScan scan;
  for (int32_t b = 0; b < batches; ++b) {
    // An unknown length becomes 0. A nonzero null count can then never equal it, so the batch is
    // taken as maybe null and not as all null.
    scan.batch_rows.push_back(batch_length_from_offsets(reader, b).value_or(0));
  }
  // Nested fields are included, giving the same set of ids that `batch_predicates_from_stats`
  // looks up.
  const std::vector<int32_t> ids =
      quarn_core::field_ids_pre_order(node.predicate_projection->fields);
  QUARN_ASSIGN_OR_RETURN(std::optional<RecordBatchRef> stats,
                         fragment_reader_page_stats(reader, ids));
  if (stats) {
    scan.predicates = batch_predicates_from_stats(node.predicate, *node.predicate_projection,
                                                  **stats, scan.batch_rows);
  } else {
    // Without statistics each batch gets the whole predicate, so no batch is skipped unless the
    // predicate is itself the literal false.
    scan.predicates.assign(scan.batch_rows.size(), node.predicate);
  }
  scan.reader = std::make_shared<const FragmentReader>(std::move(reader));
  return scan;
}

// Each job shares ownership of the fragment's scan, which keeps the reader alive until the last
// read that uses it has finished.
struct BatchJob {
  std::shared_ptr<const PushdownFragmentScan> scan;
  uint32_t batch = 0;
};

Result<BatchStream> fragment_batches(std::shared_ptr<const NodeState> node,
                                     PushdownFragmentScan prepared) {
  auto scan = std::make_shared<const PushdownFragmentScan>(std::move(prepared));
  std::vector<BatchJob> jobs;
  for (size_t b = 0; b < scan->predicates.size(); ++b) {
    // Batches the statistics rule out are never read.
    if (is_literal(scan->predicates[b], false)) continue;
    jobs.push_back(BatchJob{scan, uint32_t(b)});
  }
  QUARN_ASSIGN_OR_RETURN(runtime::PoolHandle compute, quarn_core::compute_runtime());
  // Runs on the compute pool. Each batch is filtered by its own simplified predicate; an empty
  // optional means that no row passed, which is not an error.
  auto read =
      [node](BatchJob job) -> std::expected<std::optional<RecordBatchRef>, query::QueryError> {
    return read_pushdown_batch(*job.scan->reader, job.batch, job.scan->predicates[job.batch],
                               node->dataset->manifest->schema, *node->projection,
                               node->config.with_row_id, node->config.with_row_address);
  };
  auto work = runtime::Stream<BatchJob, query::QueryError>::from_values(std::move(jobs));
  // A readahead of 0 is raised to 1, so at least one batch can be in flight.
  const size_t in_flight = size_t(std::max<uint64_t>(node->config.batch_readahead, 1));
  using ResultStream = runtime::Stream<std::optional<RecordBatchRef>, query::QueryError>;
  // `ordered_output` decides only the order of batches within a fragment: by batch number, or as
  // the reads finish. Fragments follow the list order either way.
  ResultStream results =
      node->config.ordered_output
          ? runtime::buffered(std::move(work), in_flight, compute.blocking(), read,
                              join_to_sql_error)
          : runtime::buffer_unordered(std::move(work), in_flight, compute.blocking(), read,
                                      join_to_sql_error);
  // A batch in which no row passed emits nothing.
  return BatchStream::from_fn([results = std::move(results)]() mutable -> query::RecordBatchItem {
    // An item has three layers: no item ends the stream, an unexpected one is an error, and an
    // empty inner optional is a batch without matches. The last must loop on, since returning it
    // as nullopt would end the stream early.
    for (;;) {
      auto item = results.next();
      if (!item) return std::nullopt;
      if (!*item) return std::unexpected(std::move(item->error()));
      if (**item) return std::move(***item);
    }
  });
}

}  // namespace

query::Result<query::RecordBatchStream> QuarnPushdownScanExec::execute(
    int /*partition*/, std::shared_ptr<query::TaskContext> /*context*/) const {
  auto node = std::make_shared<const NodeState>(
      NodeState{dataset_, projection_, predicate_projection_, predicate_, config_});
  // Runs on the I/O pool, as it opens files and reads statistics. Capturing `fragments` keeps the
  // list alive while indices into it are still waiting.
  auto prepare = [node, fragments =
                            fragments_](size_t i) -> std::expected<BatchStream, query::QueryError> {
    auto prepared = prepare_fragment(*node, (*fragments)[i]);
    if (!prepared) return std::unexpected(quarn_core::quarn_error_to_sql_error(prepared.error()));
    auto batches = fragment_batches(node, std::move(*prepared));
    if (!batches) return std::unexpected(quarn_core::quarn_error_to_sql_error(batches.error()));
    return std::move(*batches);
  };
  std::vector<size_t> indices(fragments_->size());
  std::iota(indices.begin(), indices.end(), size_t{0});
  auto work = runtime::Stream<size_t, query::QueryError>::from_values(std::move(indices));
  // This bounds how many fragments are prepared ahead, while `batch_readahead` bounds the reads
  // within one fragment. 0 is raised to 1 here too.
  const size_t ahead = size_t(std::max<uint64_t>(config_.fragment_readahead, 1));
  // Prepared streams are taken in list order; each is drained before the next is read.
  auto prepared = runtime::buffered(std::move(work), ahead, quarn_io::io_pool().blocking(),
                                    std::move(prepare), join_to_sql_error);
  // Metering wraps the flattened stream, so the metrics cover the output of all fragments
  // together. They belong to the node, so repeated calls share them.
  return query::metered(runtime::flatten(std::move(prepared)), metrics_);
}

std::string QuarnPushdownScanExec::display() const {
  // A root base has no path to put in front, so the directory name is printed alone.
  const std::string uri =
      dataset_->base.is_root() ? std::string(kDataDir) : dataset_->base.child(kDataDir).as_str();
  std::vector<std::string> names;
  for (const quarn_core::Field& field : projection_->fields) names.push_back(field.name);
  // The predicate shown is the one given to `try_new`; the simplified ones exist only per batch
  // while a scan runs.
  return fmt::format(
      "QuarnPushdownScan: uri={}, projection=[{}], predicate={}, row_id={}, row_addr={}, "
      "ordered={}",
      uri, fmt::join(names, ", "), predicate_.to_string(), bool_text(config_.with_row_id),
      bool_text(config_.with_row_address), bool_text(config_.ordered_output));
}

std::string QuarnPushdownScanExec::debug() const {
  // Fragments are shown by id alone, which keeps their file lists out of the text.
  std::vector<uint64_t> ids;
  for (const quarn_table::Fragment& fragment : *fragments_) ids.push_back(fragment.id);
  return fmt::format(
      "QuarnPushdownScanExec {{ dataset: {}, fragments: [{}], projection: {}, "
      "predicate_projection: {}, predicate: {}, config: {}, output_schema: {}, properties: {{ "
      "output_partitions: 1 }}, metrics: {{ output_rows: {} }} }}",
      dataset_->debug(), fmt::join(ids, ", "), projection_->debug(), predicate_projection_->debug(),
      predicate_.debug_string(), config_.debug(), output_schema_->debug(), metrics_->output_rows());
}

}  // namespace quarn
