/*
 * Builds the expressions and schemas that shape a scan's output. For a target schema,
 * compute_projection decides per field whether to take a column whole or rebuild a struct from
 * some children, selection_to_expr turns that decision into an expression, and project_to_schema
 * puts the expressions into a projection node. The scan helpers derive output columns, sort keys
 * and limit from a Scanner; they share one list of extra columns, so schema and expressions agree
 * on which extras exist and in what order. The last functions resolve dotted column names to
 * fields and add them to a projection.
 */
#include "quarn/io/exec/projection.h"

#include <fmt/format.h>

#include <set>

#include "platform/query/operators.h"
#include "quarn-table/rowid_attach.h"
#include "quarn/io/exec/utils.h"

namespace quarn {

using columnar::DataType;
using columnar::FieldRef;
using columnar::Fields;
using quarn_core::QuarnError;
using quarn_core::Result;

namespace {

// The expression as it is, declared nullable: a rebuilt struct declares every child
// nullable whatever its input child says, and the struct builder takes each child's
// nullability from its argument.
class DeclaredNullable final : public query::PhysicalExpr {
 public:
  explicit DeclaredNullable(query::PhysicalExprRef inner) : inner_(std::move(inner)) {}
  query::Result<DataType> data_type(const columnar::Schema& input) const override {
    return inner_->data_type(input);
  }
  query::Result<bool> nullable(const columnar::Schema&) const override { return true; }
  query::Result<columnar::ArrayRef> evaluate(const columnar::RecordBatch& batch) const override {
    return inner_->evaluate(batch);
  }
  // Exposes the wrapped expression, so a walk over the tree still reaches the columns below it.
  std::vector<query::PhysicalExprRef> children() const override { return {inner_}; }
  std::string to_string() const override { return inner_->to_string(); }

 private:
  query::PhysicalExprRef inner_;
};

// A struct rebuilt from some of its children, null where the input struct is null: the
// struct builder alone would turn a null struct into a struct of null children.
class RebuiltStruct final : public query::PhysicalExpr {
 public:
  // `input` is the original struct and supplies the nulls; `built` is the struct made from its
  // selected children. Both are evaluated against the same batch, so their rows line up.
  RebuiltStruct(query::PhysicalExprRef input, query::PhysicalExprRef built)
      : input_(std::move(input)), built_(std::move(built)) {}
  query::Result<DataType> data_type(const columnar::Schema& schema) const override {
    return built_->data_type(schema);
  }
  query::Result<bool> nullable(const columnar::Schema& schema) const override {
    // Rows are null exactly where the original struct is, so its nullability carries over.
    return input_->nullable(schema);
  }
  query::Result<columnar::ArrayRef> evaluate(const columnar::RecordBatch& batch) const override {
    QUARN_ASSIGN_OR_RETURN(columnar::ArrayRef input, input_->evaluate(batch));
    QUARN_ASSIGN_OR_RETURN(columnar::ArrayRef built, built_->evaluate(batch));
    // Without null structs the built array is already right and is returned unchanged.
    if (input->null_count() == 0) return built;
    // The cast relies on `built_` being a struct expression, which holds for the make_struct
    // result that selection_to_expr passes in.
    const auto& rebuilt = static_cast<const columnar::StructArray&>(*built);
    // Keeps the built children and swaps in the input's null mask. For input rows [{x:1}, null,
    // {x:3}] the builder gives {x:null} in the middle, and the mask makes that row a null struct
    // again. The length is passed explicitly, since a struct without children has no column to
    // take it from.
    QUARN_ASSIGN_OR_RETURN(auto with_nulls, query::lift(columnar::StructArray::make(
                                                rebuilt.fields(), rebuilt.columns(), input->nulls(),
                                                rebuilt.length())));
    return columnar::ArrayRef(std::move(with_nulls));
  }
  std::vector<query::PhysicalExprRef> children() const override { return {input_, built_}; }
  // Prints as the plain struct builder, so the null handling doesn't show in plan text.
  std::string to_string() const override { return built_->to_string(); }

 private:
  query::PhysicalExprRef input_;
  query::PhysicalExprRef built_;
};

const FieldRef* field_named(const Fields& fields, std::string_view name) {
  // The first field with the name wins. The pointer returned refers into `fields` and is valid as
  // long as that list is.
  for (const FieldRef& field : fields) {
    if (field->name() == name) return &field;
  }
  return nullptr;
}

std::string fields_debug(const Fields& fields) {
  std::string text = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += ", ";
    text += fields[i]->debug();
  }
  return text + "]";
}

}  // namespace

Result<std::vector<ColumnSelection>> compute_projection(const Fields& input,
                                                        const Fields& projected) {
  std::vector<ColumnSelection> selections;
  selections.reserve(projected.size());
  for (const FieldRef& field : projected) {
    // Just structs are descended into, so a list of structs is taken whole. The name isn't looked
    // up in the input at this point; a missing top-level column surfaces as an error once
    // selection_to_expr resolves it.
    if (field->type().id() != columnar::TypeId::Struct) {
      selections.push_back(ColumnSelection::whole(field->name()));
      continue;
    }
    const FieldRef* source = field_named(input, field->name());
    if (source == nullptr) {
      return std::unexpected(QuarnError::internal(
          fmt::format("compute_projection: projected field {} not found in schema {}",
                      field->name(), fields_debug(input))));
    }
    if ((*source)->type().id() != columnar::TypeId::Struct) {
      return std::unexpected(QuarnError::internal("compute_projection: expected struct"));
    }
    const Fields& wanted = field->type().fields();
    const Fields& have = (*source)->type().fields();
    // Recurses with the two child lists, so an error from a nested level prints the fields of that
    // level and not the whole schema.
    QUARN_ASSIGN_OR_RETURN(std::vector<ColumnSelection> children, compute_projection(have, wanted));
    // A struct is taken whole when the child counts match and each child is whole itself. Asking
    // for s{x} from s{x, y} compares 1 with 2 and gives a subset. Asking for s{t{p}, y} from
    // s{t{p, q}, y} matches 2 with 2, but t is a subset and that makes s one as well.
    bool whole = wanted.size() == have.size();
    for (const ColumnSelection& child : children) {
      whole = whole && child.kind == ColumnSelection::Kind::WholeColumn;
    }
    selections.push_back(whole ? ColumnSelection::whole(field->name())
                               : ColumnSelection::subset(field->name(), std::move(children)));
  }
  return selections;
}

DataType selection_output_type(const ColumnSelection& selection, const DataType& input) {
  // A whole column keeps its input type untouched, including the nullability declared on nested
  // fields.
  if (selection.kind == ColumnSelection::Kind::WholeColumn) return input;
  Fields children;
  for (const ColumnSelection& child : selection.children) {
    const FieldRef* source = field_named(input.fields(), child.name);
    // A child the input lacks gets the Null type here, as this function has no way to report an
    // error.
    const DataType child_type =
        source ? selection_output_type(child, (*source)->type()) : DataType::null();
    // Declared nullable to agree with the DeclaredNullable wrapper that selection_to_expr puts
    // around each child.
    children.push_back(columnar::Field::make(child.name, child_type, true));
  }
  return DataType::struct_(std::move(children));
}

Result<query::PhysicalExprRef> selection_to_expr(const ColumnSelection& selection,
                                                 const Fields& fields,
                                                 const columnar::Schema& batch_schema,
                                                 const query::PhysicalExprRef& parent) {
  // With a parent, the name is a child of the parent's struct; without one, it is a column of the
  // batch. `fields` is the level where the name is looked up and changes with each recursion,
  // while `batch_schema` stays that of the full batch.
  query::PhysicalExprRef self;
  if (parent) {
    QUARN_ASSIGN_OR_RETURN(self, from_sql(query::get_field(parent, selection.name, batch_schema)));
  } else {
    QUARN_ASSIGN_OR_RETURN(self, from_sql(query::column(selection.name, batch_schema)));
  }
  if (selection.kind == ColumnSelection::Kind::WholeColumn) return self;

  const FieldRef* source = field_named(fields, selection.name);
  // A subset needs the child types of a struct, so a missing field or another type ends here.
  if (source == nullptr || (*source)->type().id() != columnar::TypeId::Struct) {
    return std::unexpected(QuarnError::internal("compute_projection: expected struct"));
  }
  std::vector<std::pair<std::string, query::PhysicalExprRef>> children;
  // Passing `self` down as the parent builds a chain of field accesses. For s{t{p}} the innermost
  // expression is p taken from t, taken from column s, and a struct is then rebuilt around it at
  // each level going back up.
  for (const ColumnSelection& child : selection.children) {
    QUARN_ASSIGN_OR_RETURN(
        query::PhysicalExprRef expr,
        selection_to_expr(child, (*source)->type().fields(), batch_schema, self));
    children.emplace_back(child.name, std::make_shared<DeclaredNullable>(std::move(expr)));
  }
  QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef built,
                         from_sql(query::make_struct(std::move(children), batch_schema)));
  // `self` serves twice, as the source of the children's values above and as the source of the
  // nulls here.
  return std::make_shared<RebuiltStruct>(std::move(self), std::move(built));
}

Result<query::PlanRef> project_to_schema(query::PlanRef input, const columnar::SchemaRef& target) {
  // Holds its own reference to the schema, because `input` is moved into the node at the end.
  const columnar::SchemaRef source = input->schema();
  QUARN_ASSIGN_OR_RETURN(std::vector<ColumnSelection> selections,
                         compute_projection(source->fields(), target->fields()));
  std::vector<std::pair<query::PhysicalExprRef, std::string>> exprs;
  exprs.reserve(selections.size());
  // compute_projection returns one selection per target field, in the same order, so index i names
  // the matching output column.
  for (size_t i = 0; i < selections.size(); ++i) {
    QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef expr,
                           selection_to_expr(selections[i], source->fields(), *source));
    exprs.emplace_back(std::move(expr), target->field(int(i))->name());
  }
  return from_sql(query::projection_exec(std::move(exprs), std::move(input)));
}

// ---- scan output helpers ----------------------------------------------------------------

Fields scan_extra_columns(const Scanner& scanner, bool force_row_id) {
  // The order of the pushes is the order in which these columns follow the table's own: distance,
  // score, row id, row address. `force_row_id` adds the row id even when the scanner didn't ask
  // for it.
  Fields extra;
  if (scanner.nearest) {
    extra.push_back(columnar::Field::make(std::string(kDistanceColumn), DataType::float32()));
  }
  if (scanner.full_text_query) {
    extra.push_back(columnar::Field::make(std::string(kScoreColumn), DataType::float32()));
  }
  if (force_row_id || scanner.with_row_id) extra.push_back(quarn_table::row_id_field());
  if (scanner.with_row_address) extra.push_back(quarn_table::row_addr_field());
  return extra;
}

Result<columnar::SchemaRef> scan_output_schema(const Scanner& scanner,
                                               const quarn_core::Schema& base, bool force_row_id) {
  const columnar::SchemaRef arrow = quarn_core::schema_to_arrow(base);
  Fields fields = arrow->fields();
  for (FieldRef& extra : scan_extra_columns(scanner, force_row_id)) {
    // A column the base schema already has keeps its place and type, and the extra of the same
    // name is dropped.
    if (field_named(fields, extra->name()) == nullptr) fields.push_back(std::move(extra));
  }
  // Distances are not a property of the table: its metadata does not describe them.
  columnar::Metadata metadata = scanner.nearest ? columnar::Metadata{} : arrow->metadata();
  return columnar::Schema::make(std::move(fields), std::move(metadata));
}

Result<quarn_core::Schema> scan_schema_with_extra_columns(const Scanner& scanner,
                                                          bool force_row_id) {
  quarn_core::Schema schema = quarn_core::schema_copy(scanner.dataset_schema());
  // Added columns get distinct negative ids, counting down. If a vector search with row ids adds
  // both its columns, the distance gets -2 and the row id -3; a column skipped as already present
  // uses up no id.
  int32_t next_id = -2;
  for (const FieldRef& extra : scan_extra_columns(scanner, force_row_id)) {
    if (schema.field(extra->name()) != nullptr) continue;
    QUARN_ASSIGN_OR_RETURN(quarn_core::Field field, quarn_core::field_from_arrow(*extra));
    field.id = next_id--;
    schema.fields.push_back(std::move(field));
  }
  // Matches scan_output_schema, which drops the metadata for a vector search too.
  if (scanner.nearest) schema.metadata.clear();
  return schema;
}

Result<std::vector<std::pair<query::PhysicalExprRef, std::string>>> scan_output_exprs(
    const Scanner& scanner) {
  // The scanner's projection must be set, as it is dereferenced unchecked.
  const OutputProjection& projection = *scanner.projection;
  // Expressions are planned against the physical columns plus the extras, so an output expression
  // can refer to the distance or score.
  QUARN_ASSIGN_OR_RETURN(columnar::SchemaRef schema,
                         scan_output_schema(scanner, *projection.physical_schema, false));
  std::vector<std::pair<query::PhysicalExprRef, std::string>> exprs;
  std::set<std::string> names;
  // Explicit output expressions replace the plain column list; without them, each physical field
  // is passed on under its own name.
  if (projection.output_exprs) {
    for (const auto& [expr, name] : *projection.output_exprs) {
      QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef planned,
                             from_sql(query::create_physical_expr(expr, *schema)));
      exprs.emplace_back(std::move(planned), name);
      names.insert(name);
    }
  } else {
    for (const quarn_core::Field& field : projection.physical_schema->fields) {
      QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef planned,
                             from_sql(query::column(field.name, *schema)));
      exprs.emplace_back(std::move(planned), field.name);
      names.insert(field.name);
    }
  }
  for (const FieldRef& extra : scan_extra_columns(scanner, false)) {
    // A name already in the output isn't added a second time, so an output expression that uses an
    // extra's name takes its place.
    if (names.contains(extra->name())) continue;
    QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef planned,
                           from_sql(query::column(extra->name(), *schema)));
    exprs.emplace_back(std::move(planned), extra->name());
  }
  return exprs;
}

Result<std::vector<query::PhysicalSortExpr>> scan_sort_keys(const Scanner& scanner,
                                                            const columnar::Schema& schema) {
  std::vector<query::PhysicalSortExpr> keys;
  // No ordering gives an empty key list, which is not an error.
  if (!scanner.order_by) return keys;
  for (const ColumnOrder& order : *scanner.order_by) {
    QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef expr,
                           from_sql(query::column(order.column, schema)));
    // The sort expression's flag means descending, hence the negation. Keys keep the order of the
    // request, so the first one is the primary key.
    keys.push_back(query::PhysicalSortExpr{std::move(expr), !order.ascending, order.nulls_first});
  }
  return keys;
}

query::PlanRef scan_limit_node(const Scanner& scanner, query::PlanRef plan) {
  // A missing offset becomes 0, while a missing limit is passed on as absent.
  return query::global_limit_exec(std::move(plan), scanner.offset.value_or(0), scanner.limit);
}

std::optional<std::vector<const quarn_core::Field*>> resolve_column_path(
    const quarn_core::Schema& schema, std::string_view name) {
  std::vector<const quarn_core::Field*> path;
  size_t start = 0;
  // Takes one dotted part per round. For "s.x" the first round finds the dot at 1, looks up s in
  // the schema and sets the start to 2; the second finds no dot, looks up x among the children of
  // s and returns [s, x]. The pointers refer into `schema`, which has to outlive them.
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view part =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const quarn_core::Field* next = path.empty() ? schema.field(part) : path.back()->child(part);
    if (next == nullptr) return std::nullopt;
    path.push_back(next);
    if (dot == std::string_view::npos) return path;
    // After a trailing dot this equals the name's length, which substr still accepts, so the next
    // round looks up an empty part.
    start = dot + 1;
  }
}

Result<quarn_core::Projection> projection_add_column(quarn_core::Projection projection,
                                                     std::string_view name) {
  // Row id and row address are flags on the projection and not fields of the table, so they are
  // handled before the path lookup, which could reject them.
  if (name == quarn_core::kRowIdColumn) {
    projection.with_row_id = true;
    return projection;
  }
  if (name == quarn_core::kRowAddrColumn) {
    projection.with_row_addr = true;
    return projection;
  }
  auto path = resolve_column_path(projection.base->schema(), name);
  if (!path) {
    return std::unexpected(
        quarn_core::invalid_input_error_owned(fmt::format("Column {} does not exist", name)));
  }
  // Adds the whole path and not just its last field: "s.x" inserts the ids of s and x, so the
  // nested field comes with the struct that holds it.
  for (const quarn_core::Field* field : *path) projection.field_ids.insert(field->id);
  return projection;
}

}  // namespace quarn
