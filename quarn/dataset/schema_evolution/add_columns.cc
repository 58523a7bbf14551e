/*
 * Turns a column source into per-fragment values, joins them to the table's fragments and commits
 * the result as one new version. On non-legacy tables the source first passes through a rewriter
 * that turns all-null casts into a schema-only source, then a visitor handles whichever
 * alternative it ends up holding. Each visitor overload checks the new names before anything is
 * written, and returns the updated fragments with the Arrow schema of the added columns. The
 * dataset handle stays at its old version through planning and writing, so names, field ids and
 * the final transaction are all worked out against the same manifest.
 */
#include "quarn/dataset/schema_evolution/add_columns.h"

#include <fmt/format.h>

#include <set>

#include "platform/base/immortal.h"
#include "quarn-encoding/version.h"
#include "quarn-sql/planner.h"
#include "quarn/commit.h"
#include "quarn/dataset/fragment.h"
#include "quarn/transaction.h"

namespace quarn {

namespace {

using columnar::RecordBatchRef;
using columnar::SchemaRef;
using quarn_core::QuarnError;
using quarn_table::Fragment;

// The new columns' values (as fragments with their new files) and their Arrow schema.
struct NewColumns {
  // The full list for the table, since the merge commit stores it as it stands. For null columns
  // it is the manifest's own list, unchanged.
  std::vector<Fragment> fragments;
  SchemaRef schema;
};

QuarnError not_supported(std::string_view text) {
  return QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError(std::string(text))));
}

// Fails when the manifest's version text does not parse, so callers must handle an error as well
// as true and false.
Result<bool> is_legacy_storage(const Dataset& dataset) {
  QUARN_ASSIGN_OR_RETURN(
      quarn_encoding::QuarnFileVersion version,
      quarn_encoding::QuarnFileVersion::parse(dataset.manifest->data_storage_format.version));
  return version == quarn_encoding::QuarnFileVersion::Legacy;
}

// The null literal cast to a type, and nothing else: CAST(NULL AS <type>).
const query::CastExpr* null_cast(const query::LogicalExpr& expr) {
  const auto* cast = expr.as<query::CastExpr>();
  // TRY_CAST is left to the ordinary expression path, even over NULL.
  if (!cast || cast->try_cast) return nullptr;
  const auto* literal = (*cast->expr).as<query::Literal>();
  if (!literal || !literal->value.is_null()) return nullptr;
  return cast;
}

// Only parses, never simplifies, so the cast must be the outermost node: CAST(NULL AS INT)
// qualifies, CAST(NULL AS INT) + 1 does not.
class AllNullsTransformOptimizer final : public ColumnSourceRewriter {
 public:
  Result<ColumnSource> rewrite(const Dataset& dataset, ColumnSource source) const override {
    const auto* expressions = std::get_if<Expressions>(&source);
    if (!expressions) return source;
    const quarn_sql::Planner planner(quarn_core::schema_to_arrow(dataset.manifest->schema));
    columnar::Fields fields;
    // An empty list leaves this true and becomes a `NullColumns` with no fields, which ends in a
    // commit that adds nothing.
    bool all_null = true;
    for (const auto& [name, text] : expressions->columns) {
      QUARN_ASSIGN_OR_RETURN(query::LogicalExpr parsed, planner.parse_sql_expr(text));
      const query::CastExpr* cast = null_cast(parsed);
      if (!cast) {
        // The loop goes on after a miss, so a later text that does not parse is still reported
        // from here. Fields gathered so far are dropped when the source is returned.
        all_null = false;
        continue;
      }
      fields.push_back(columnar::Field::make(name, cast->type, /*nullable=*/true));
    }
    if (!all_null) return source;
    return ColumnSource(NullColumns{columnar::Schema::make(std::move(fields))});
  }
};

struct PlannedExpression {
  std::string name;
  query::PhysicalExprRef expr;
};

// Parsed and simplified over the table, then planned over the columns they read.
struct PlannedExpressions {
  // In the order of the source's pairs, and so are the fields of `output_schema`. The mapper
  // relies on this to match arrays to fields by position.
  std::vector<PlannedExpression> exprs;
  quarn_core::Schema read_schema;
  SchemaRef output_schema;
};

// Works in two passes. The first parses and simplifies each text against the whole table schema
// and collects the columns still referenced; the second plans against a schema of just those
// columns, because that is what the batches will hold. For z = "a * 2" and k = "42" the first pass
// collects only a, so no other column is read.
Result<PlannedExpressions> plan_expressions(const Dataset& dataset, const Expressions& source) {
  const quarn_core::Schema& table = dataset.manifest->schema;
  const quarn_sql::Planner planner(quarn_core::schema_to_arrow(table));
  std::vector<query::LogicalExpr> logical;
  std::set<std::string> names;
  for (const auto& column : source.columns) {
    QUARN_ASSIGN_OR_RETURN(query::LogicalExpr parsed, planner.parse_sql_expr(column.second));
    QUARN_ASSIGN_OR_RETURN(query::LogicalExpr simplified, planner.simplify_expr(parsed));
    // Taken after simplification, so a column that was simplified away is not read. The set also
    // merges a column used by several expressions.
    for (std::string& name : quarn_sql::column_names_in_expr(simplified)) names.insert(name);
    logical.push_back(std::move(simplified));
  }
  PlannedExpressions planned;
  const std::vector<std::string> read(names.begin(), names.end());
  QUARN_ASSIGN_OR_RETURN(planned.read_schema, quarn_core::project_schema_columns(table, read));
  const SchemaRef read_arrow = quarn_core::schema_to_arrow(planned.read_schema);
  const quarn_sql::Planner read_planner(read_arrow);
  columnar::Fields fields;
  // `logical[i]` came from `source.columns[i]`, so the index pairs each expression with its new
  // name.
  for (size_t i = 0; i < logical.size(); ++i) {
    const std::string& name = source.columns[i].first;
    QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef expr,
                           read_planner.create_physical_expr(logical[i]));
    auto type = expr->data_type(*read_arrow);
    if (!type)
      return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(type.error())));
    // Nullability follows from the expression and the columns it reads, unlike the rewritten null
    // casts, which are made nullable outright.
    auto nullable = expr->nullable(*read_arrow);
    if (!nullable) {
      return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(nullable.error())));
    }
    fields.push_back(columnar::Field::make(name, std::move(*type), *nullable));
    planned.exprs.push_back({name, std::move(expr)});
  }
  planned.output_schema = columnar::Schema::make(std::move(fields));
  return planned;
}

// Every expression evaluated on the batch, in pair order, as a batch of the output schema.
BatchMapper expression_mapper(std::vector<PlannedExpression> exprs, SchemaRef output_schema) {
  // The closure owns the expressions and the schema, so it does not depend on the
  // `PlannedExpressions` they were moved from.
  return [exprs = std::move(exprs), output_schema = std::move(output_schema)](
             const RecordBatchRef& batch) -> Result<RecordBatchRef> {
    std::vector<columnar::ArrayRef> columns;
    columns.reserve(exprs.size());
    for (const PlannedExpression& planned : exprs) {
      auto value = planned.expr->evaluate(*batch);
      if (!value)
        return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(value.error())));
      columns.push_back(std::move(*value));
    }
    // The row count comes from the input batch, since an empty expression list leaves no array to
    // take it from.
    auto made = columnar::RecordBatch::make(output_schema, std::move(columns), batch->num_rows());
    if (!made) return std::unexpected(QuarnError::arrow(made.error().to_string()));
    return std::move(*made);
  };
}

std::vector<std::string> top_level_names(const quarn_core::Schema& schema) {
  std::vector<std::string> names;
  for (const quarn_core::Field& field : schema.fields) names.push_back(field.name);
  return names;
}

// All fields are converted before the first nullability test, so a conversion error wins over a
// non-nullable field. Pre-order reaches children too: a nullable struct with a non-nullable child
// is refused.
Result<void> check_all_nullable(const columnar::Schema& schema) {
  std::vector<quarn_core::Field> fields;
  for (const columnar::FieldRef& field : schema.fields()) {
    QUARN_ASSIGN_OR_RETURN(quarn_core::Field converted, quarn_core::field_from_arrow(*field));
    fields.push_back(std::move(converted));
  }
  for (const quarn_core::Field* field : quarn_core::fields_pre_order(fields)) {
    if (!field->nullable) {
      return std::unexpected(quarn_core::invalid_input_error("All-null columns must be nullable."));
    }
  }
  return {};
}

// The data files take their field ids from the batches and the committed schema from the
// declared output schema: a batch of other columns would store values under ids the schema
// gives to something else, so it is refused.
BatchMapper checked_mapper(BatchMapper mapper, SchemaRef output_schema) {
  return [mapper = std::move(mapper), output_schema = std::move(output_schema)](
             const RecordBatchRef& batch) -> Result<RecordBatchRef> {
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef mapped, mapper(batch));
    const columnar::Schema& got = *mapped->schema();
    // Comparing the counts first keeps the loop's index valid for both schemas. Names and types
    // must then match position by position, so the right columns in another order are refused;
    // nullability is not compared.
    bool same = got.num_fields() == output_schema->num_fields();
    for (int i = 0; same && i < got.num_fields(); ++i) {
      same = got.field(i)->name() == output_schema->field(i)->name() &&
             got.field(i)->type() == output_schema->field(i)->type();
    }
    if (!same) {
      return std::unexpected(quarn_core::invalid_input_error(
          fmt::format("The batch function returned columns {} instead of its output schema {}",
                      got.to_string(), output_schema->to_string())));
    }
    return mapped;
  };
}

// Visitor with one overload for each `ColumnSource` alternative. The overloads take non-const
// references because streams and readers are consumed by moving them out of the variant.
class SourceWriter {
 public:
  SourceWriter(const Dataset& dataset, std::optional<std::vector<std::string>> read_columns,
               std::optional<uint32_t> batch_size)
      : dataset_(dataset), read_columns_(std::move(read_columns)), batch_size_(batch_size) {}

  Result<NewColumns> operator()(BatchFunction& source) {
    // Comes before the write so that a name clash leaves no data files behind.
    QUARN_TRY(check_new_column_names(dataset_, *source.output_schema));
    QUARN_ASSIGN_OR_RETURN(std::vector<Fragment> fragments,
                           write_new_columns(dataset_fragments(dataset_), read_columns_,
                                             checked_mapper(source.mapper, source.output_schema),
                                             source.checkpoint, std::nullopt, batch_size_));
    return NewColumns{std::move(fragments), source.output_schema};
  }

  Result<NewColumns> operator()(Expressions& source) {
    QUARN_ASSIGN_OR_RETURN(PlannedExpressions planned, plan_expressions(dataset_, source));
    // The output schema exists only after planning, so a parse or planning error is reported ahead
    // of a name clash.
    QUARN_TRY(check_new_column_names(dataset_, *planned.output_schema));
    SchemaRef schema = planned.output_schema;
    // Not wrapped in `checked_mapper`: the batches are built with this very schema. The columns to
    // read come from the plan, and `read_columns_` is not consulted.
    BatchMapper mapper = expression_mapper(std::move(planned.exprs), schema);
    QUARN_ASSIGN_OR_RETURN(
        std::vector<Fragment> fragments,
        write_new_columns(dataset_fragments(dataset_), top_level_names(planned.read_schema), mapper,
                          nullptr, std::nullopt, batch_size_));
    return NewColumns{std::move(fragments), std::move(schema)};
  }

  Result<NewColumns> operator()(BatchStream& source) {
    // Taken before the stream is moved away below, because it is needed again for the result.
    SchemaRef schema = source.stream.schema;
    QUARN_TRY(check_new_column_names(dataset_, *schema));
    QUARN_ASSIGN_OR_RETURN(
        std::vector<Fragment> fragments,
        check_stream_row_count(dataset_fragments(dataset_), std::move(source.stream)));
    return NewColumns{std::move(fragments), std::move(schema)};
  }

  Result<NewColumns> operator()(BatchReader& source) {
    // Must be read while the reader is still owned here; the conversion below takes it. From there
    // on it is handled like `BatchStream`.
    SchemaRef schema = source.reader->schema();
    QUARN_TRY(check_new_column_names(dataset_, *schema));
    QUARN_ASSIGN_OR_RETURN(
        std::vector<Fragment> fragments,
        check_stream_row_count(dataset_fragments(dataset_),
                               quarn_sql::reader_into_stream(std::move(source.reader))));
    return NewColumns{std::move(fragments), std::move(schema)};
  }

  Result<NewColumns> operator()(NullColumns& source) {
    QUARN_TRY(check_new_column_names(dataset_, *source.schema));
    QUARN_TRY(check_all_nullable(*source.schema));
    QUARN_ASSIGN_OR_RETURN(bool legacy, is_legacy_storage(dataset_));
    // Still reachable although `add_columns` skips the rewriter on legacy tables, since a caller
    // may pass `NullColumns` directly.
    if (legacy) {
      return std::unexpected(
          not_supported("Cannot add all-null columns to legacy dataset version."));
    }
    // No file lists the new fields; the merged schema alone makes them part of the table.
    return NewColumns{*dataset_.manifest->fragments, source.schema};
  }

 private:
  // Held by reference, so the dataset must outlive the writer. `add_columns` uses a temporary that
  // lives for one visit.
  const Dataset& dataset_;
  std::optional<std::vector<std::string>> read_columns_;
  std::optional<uint32_t> batch_size_;
};

}  // namespace

const ColumnSourceRewriter& all_nulls_transform_optimizer() {
  static const base::Immortal<AllNullsTransformOptimizer> optimizer;
  return *optimizer;
}

Result<void> check_new_column_names(const Dataset& dataset, const columnar::Schema& columns) {
  // Views into the names owned by `columns`, valid for the length of this call.
  std::set<std::string_view> added;
  for (const columnar::FieldRef& field : columns.fields()) added.insert(field->name());
  // Walking the table's fields, not the new ones, makes the reported name the first in table
  // order: adding b and a to a table of a, b reports a.
  for (const quarn_core::Field& field : dataset.manifest->schema.fields) {
    if (added.contains(field.name)) {
      return std::unexpected(quarn_core::invalid_input_error(
          fmt::format("Column {} already exists in the dataset", field.name)));
    }
  }
  return {};
}

Result<void> add_columns(Dataset& dataset, ColumnSource source,
                         std::optional<std::vector<std::string>> read_columns,
                         std::optional<uint32_t> batch_size) {
  // Legacy files cannot leave a column to the null reader, so their all-null columns are
  // written like any other values.
  QUARN_ASSIGN_OR_RETURN(bool legacy, is_legacy_storage(dataset));
  std::vector<const ColumnSourceRewriter*> rewriters;
  if (!legacy) rewriters.push_back(&all_nulls_transform_optimizer());
  for (const ColumnSourceRewriter* rewriter : rewriters) {
    // Each rewriter takes the source over and hands back the one to use next, so nothing may keep
    // a reference to the earlier value.
    QUARN_ASSIGN_OR_RETURN(source, rewriter->rewrite(dataset, std::move(source)));
  }

  // Data files are written during this visit, while the table still shows its old version. An
  // error returned here or from the schema merge below means no commit is attempted.
  QUARN_ASSIGN_OR_RETURN(
      NewColumns added,
      std::visit(SourceWriter(dataset, std::move(read_columns), batch_size), source));

  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema schema,
                         schema_with_new_columns(*dataset.manifest, *added.schema));
  // The new columns' metadata wins over the table's on a shared key.
  for (const auto& [key, value] : added.schema->metadata()) schema.metadata[key] = value;

  // Based on the version whose fragments and schema were used above, so that the commit can detect
  // changes made since then.
  Transaction transaction =
      new_transaction(dataset.version(), Merge{std::move(added.fragments), std::move(schema)});
  return commit_and_checkout(dataset, transaction, kAddColumnsCommitRetries);
}

}  // namespace quarn
