/*
 * Turns a merge request into a checked `MergeInsertJob`. `build_merge_insert_job` carries the
 * request's flags into a `MergeInsertJobBuilder`, planning condition texts against the dataset's
 * schema on the way, and `build` then refuses a job that would change nothing. The lock-guarded
 * counters that a running merge adds to are here as well. Of the table, only the schema in the
 * manifest is used.
 */
#include "quarn/dataset/write/merge_insert.h"

#include <utility>

#include "quarn-core/datatypes/schema.h"
#include "quarn-sql/planner.h"

namespace quarn {

namespace {

// The caller picks the schema that the column names in `text` refer to: the two structs for an
// update, the plain table for a delete.
Result<query::LogicalExpr> plan_condition(columnar::SchemaRef schema, std::string_view text) {
  const quarn_sql::Planner planner(std::move(schema));
  QUARN_ASSIGN_OR_RETURN(query::LogicalExpr parsed, planner.parse_filter(text));
  return planner.simplify_expr(parsed);
}

}  // namespace

// For a table of `id` and `version` this gives `source{id, version}` and `target{id, version}`;
// the nesting keeps the equal names of the two sides apart.
columnar::SchemaRef merge_condition_schema(const columnar::SchemaRef& table) {
  const columnar::DataType row = columnar::DataType::struct_(table->fields());
  return columnar::Schema::make({columnar::Field::make("source", row, /*nullable=*/false),
                                 columnar::Field::make("target", row, /*nullable=*/false)});
}

Result<MatchedAction> MatchedAction::update_if(const Dataset& dataset, std::string_view condition) {
  QUARN_ASSIGN_OR_RETURN(
      query::LogicalExpr planned,
      plan_condition(merge_condition_schema(quarn_core::schema_to_arrow(dataset.manifest->schema)),
                     condition));
  return MatchedAction{UpdateIf{std::move(planned)}};
}

// A target-only row has no source row beside it, so this condition names the table's columns
// directly, without a `target.` prefix.
Result<UnmatchedTargetAction> UnmatchedTargetAction::delete_if(const Dataset& dataset,
                                                               std::string_view condition) {
  QUARN_ASSIGN_OR_RETURN(
      query::LogicalExpr planned,
      plan_condition(quarn_core::schema_to_arrow(dataset.manifest->schema), condition));
  return UnmatchedTargetAction{DeleteIf{std::move(planned)}};
}

// The result does not pass `build_merge_insert_job` as it stands: at least one action flag has to
// be switched on first.
MergeInsertRequest new_merge_insert_builder(std::shared_ptr<void> table, std::string on_key) {
  MergeInsertRequest request;
  request.on_keys.push_back(std::move(on_key));
  request.table = std::move(table);
  return request;
}

// The three numbers change under one lock, so `get` cannot see the inserts of one call without its
// updates and deletes.
void MergeCounts::add(const Values& more) {
  std::lock_guard lock(mu_);
  values_.inserted_rows += more.inserted_rows;
  values_.updated_rows += more.updated_rows;
  values_.deleted_rows += more.deleted_rows;
}

MergeCounts::Values MergeCounts::get() const {
  std::lock_guard lock(mu_);
  return values_;
}

MergeInsertJobBuilder::MergeInsertJobBuilder(DatasetPtr dataset, std::vector<std::string> on_keys)
    : dataset_(std::move(dataset)) {
  params_.on_keys = std::move(on_keys);
}

Result<MergeInsertJobBuilder> MergeInsertJobBuilder::try_new(DatasetPtr dataset,
                                                             std::vector<std::string> on_keys) {
  if (on_keys.empty()) {
    return std::unexpected(quarn_core::invalid_input_error(
        "A merge insert operation must specify at least one on key"));
  }
  return MergeInsertJobBuilder(std::move(dataset), std::move(on_keys));
}

MergeInsertJobBuilder& MergeInsertJobBuilder::set_matched_action(MatchedAction action) {
  params_.matched_action = std::move(action);
  return *this;
}

MergeInsertJobBuilder& MergeInsertJobBuilder::set_insert_unmatched_source(bool insert) {
  params_.insert_unmatched_source = insert;
  return *this;
}

MergeInsertJobBuilder& MergeInsertJobBuilder::set_unmatched_target_action(
    UnmatchedTargetAction action) {
  params_.unmatched_target_action = std::move(action);
  return *this;
}

// Consumes the builder, whose dataset and parameters move into the job. Only the kind of action is
// looked at: an `UpdateIf` counts as a change even if its condition holds for no row.
Result<MergeInsertJob> MergeInsertJobBuilder::build() && {
  if (params_.matched_action.is_do_nothing() && !params_.insert_unmatched_source &&
      params_.unmatched_target_action.is_keep()) {
    return std::unexpected(quarn_core::invalid_input_error(
        "The merge insert job is not configured to change the data in any way"));
  }
  return MergeInsertJob{std::move(dataset_), std::move(params_)};
}

Result<MergeInsertJob> build_merge_insert_job(DatasetPtr dataset,
                                              const MergeInsertRequest& request) {
  // `dataset` is copied and not moved, because the conditions below are still planned against it.
  // A missing key is reported here, before a faulty condition can be.
  QUARN_ASSIGN_OR_RETURN(MergeInsertJobBuilder builder,
                         MergeInsertJobBuilder::try_new(dataset, request.on_keys));

  // Starts as `DoNothing`, which stands when `update_matched` is off, whatever condition came with
  // the request.
  MatchedAction matched;
  if (request.update_matched && request.update_condition) {
    QUARN_ASSIGN_OR_RETURN(matched, MatchedAction::update_if(*dataset, *request.update_condition));
  } else if (request.update_matched) {
    matched.action = MatchedAction::UpdateAll{};
  }
  builder.set_matched_action(std::move(matched));

  builder.set_insert_unmatched_source(request.insert_unmatched);

  UnmatchedTargetAction unmatched_target;
  if (request.delete_unmatched_target && request.delete_condition) {
    QUARN_ASSIGN_OR_RETURN(unmatched_target,
                           UnmatchedTargetAction::delete_if(*dataset, *request.delete_condition));
  } else if (request.delete_unmatched_target) {
    unmatched_target.action = UnmatchedTargetAction::Delete{};
  }
  builder.set_unmatched_target_action(std::move(unmatched_target));

  // `build` can be called on an rvalue only, hence the move.
  return std::move(builder).build();
}

}  // namespace quarn
