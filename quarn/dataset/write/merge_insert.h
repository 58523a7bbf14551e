#pragma once

// Merge insert ("upsert"): the parameters that say what happens to each class of row, the
// request the database layer fills in, and the validated job that the join and the merge
// consume.
//
// Rows of the new data (the source) are compared with the table's rows (the target) on the
// key columns: a source row whose keys equal a target row's is matched, a source row with
// no partner is source-only, a target row no source row matches is target-only.
//
// Conditions are parsed and simplified while the job is built, so a condition text that
// does not plan fails before any data is read. An `UpdateIf` condition is written over two
// non-nullable struct columns, `source` and `target`, each holding every column of the
// table ("source.version > target.version"); a `DeleteIf` condition over the table's own
// columns.
//
// Everything here is a value; a job is consumed by its execution.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/columnar/type.h"
#include "platform/query/logical_expr.h"
#include "quarn/dataset.h"

namespace quarn {

struct MatchedAction {
  struct DoNothing {};
  struct UpdateAll {};
  struct UpdateIf {
    query::LogicalExpr condition;
  };
  std::variant<DoNothing, UpdateAll, UpdateIf> action = DoNothing{};

  // The condition planned over the combined schema of `dataset`, or the planner's error.
  static Result<MatchedAction> update_if(const Dataset& dataset, std::string_view condition);
  bool is_do_nothing() const { return std::holds_alternative<DoNothing>(action); }
};

struct UnmatchedTargetAction {
  struct Keep {};
  struct Delete {};
  struct DeleteIf {
    query::LogicalExpr condition;
  };
  std::variant<Keep, Delete, DeleteIf> action = Keep{};

  // The condition planned over the table's columns, or the planner's error.
  static Result<UnmatchedTargetAction> delete_if(const Dataset& dataset,
                                                 std::string_view condition);
  bool is_keep() const { return std::holds_alternative<Keep>(action); }
};

struct MergeInsertParams {
  std::vector<std::string> on_keys;
  MatchedAction matched_action;
  // Source-only rows are inserted with all their columns; otherwise dropped.
  bool insert_unmatched_source = false;
  UnmatchedTargetAction unmatched_target_action;
};

// The database layer's request, handed whole to the merge-insert entry.
struct MergeInsertRequest {
  std::vector<std::string> on_keys;
  std::optional<std::string> update_condition;
  std::optional<std::string> delete_condition;
  // The database layer's table that receives the rows; the engine never looks inside it.
  std::shared_ptr<void> table;
  bool update_matched = false;
  bool insert_unmatched = false;
  bool delete_unmatched_target = false;
};

// One key column, no conditions, every action off.
MergeInsertRequest new_merge_insert_builder(std::shared_ptr<void> table, std::string on_key);

// The rows a merge changed. Thread-safe: the merger counts from several tasks.
class MergeCounts {
 public:
  struct Values {
    uint64_t inserted_rows = 0;
    uint64_t updated_rows = 0;
    uint64_t deleted_rows = 0;
  };
  void add(const Values& more);
  Values get() const;
  // Runs `f` on the values with the lock held, so that work done under a second lock
  // (the merger's deleted rows) is seen together with its counts.
  template <class F>
  auto with_lock(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(values_);
  }

 private:
  mutable std::mutex mu_;
  Values values_;  // guarded by mu_
};

struct MergeInsertJob {
  DatasetPtr dataset;  // the snapshot read and committed against
  MergeInsertParams params;
};

// Builds the parameters step by step; `build` validates them. Thread-compatible.
class MergeInsertJobBuilder {
 public:
  // `InvalidInput` "A merge insert operation must specify at least one on key" for none.
  static Result<MergeInsertJobBuilder> try_new(DatasetPtr dataset,
                                               std::vector<std::string> on_keys);

  MergeInsertJobBuilder& set_matched_action(MatchedAction action);
  MergeInsertJobBuilder& set_insert_unmatched_source(bool insert);
  MergeInsertJobBuilder& set_unmatched_target_action(UnmatchedTargetAction action);
  // `InvalidInput` "The merge insert job is not configured to change the data in any way"
  // when every action leaves the table as it is.
  Result<MergeInsertJob> build() &&;

 private:
  MergeInsertJobBuilder(DatasetPtr dataset, std::vector<std::string> on_keys);
  DatasetPtr dataset_;
  MergeInsertParams params_;
};

// The request's flags and conditions as a validated job over `dataset`. A condition is
// parsed only when its flag is set; otherwise it is ignored.
Result<MergeInsertJob> build_merge_insert_job(DatasetPtr dataset,
                                              const MergeInsertRequest& request);

// The schema an `UpdateIf` condition is written over: non-nullable structs `source` and
// `target`, each with every column of `table`.
columnar::SchemaRef merge_condition_schema(const columnar::SchemaRef& table);

}  // namespace quarn
