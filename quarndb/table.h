#pragma once

// The table interface of the database layer, `BaseTableOps`, and its one implementation,
// `NativeTable`: one table folder of the engine behind its dataset holder. Callers hold a
// table as a shared handle to the interface. Operations block their caller (they are the
// layer's asynchronous operations) and yield a value or one `DatabaseError`.
//
// Every change goes through the holder's `ensure_latest_version`: a checked-out table is
// refused with `InvalidInput` "table cannot be modified when a specific version is checked
// out" before anything is read or written. The change then holds the write lock until its
// commit has been installed, so no other user of the handle sees a half-made change and
// two changes through one handle never race. Engine errors arrive as `Quarn`.
//
// Thread-safe; handles may be shared between threads.

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/columnar/type.h"
#include "platform/query/execution_plan.h"
#include "platform/query/logical_expr.h"
#include "quarn-sql/exec.h"
#include "quarn/dataset/schema_evolution/add_columns.h"
#include "quarn/dataset/versions.h"
#include "quarn/dataset/write/merge_insert.h"
#include "quarn/dataset/write/write_settings.h"
#include "quarndb/column_definitions.h"
#include "quarndb/dataset_wrapper.h"
#include "quarndb/error.h"
#include "quarndb/index.h"
#include "quarndb/index_engine.h"
#include "quarndb/query.h"
#include "quarndb/table_optimize.h"

namespace quarn {
struct ColumnChange;
}  // namespace quarn

namespace quarndb {

struct CountRowsFilter {
  struct Sql {
    std::string predicate;
  };
  std::variant<Sql, query::LogicalExpr> filter;
  static CountRowsFilter sql(std::string predicate) { return {Sql{std::move(predicate)}}; }
};

struct TableDefinition {
  std::vector<ColumnDefinition> column_definitions;
  columnar::SchemaRef schema;
};

enum class AddDataMode { Append, Overwrite };

struct AddDataRequest {
  std::unique_ptr<quarn_sql::SyncBatchReader> data;
  AddDataMode mode = AddDataMode::Append;
  // Settings of the write; the mode above wins over theirs.
  std::optional<quarn::WriteSettings> write_options;
  // The connection's registry: the functions of the table's embedding columns.
  std::shared_ptr<const EmbeddingRegistry> embedding_registry;
};

struct UpdateRequest {
  std::optional<std::string> filter;
  std::vector<std::pair<std::string, std::string>> columns;  // (column, SQL expression)
};

class BaseTableOps {
 public:
  virtual ~BaseTableOps() = default;

  // 1, 2: the text forms.
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
  // 3: the object itself, so that a caller can recover the concrete table.
  virtual std::any as_any() const = 0;
  // 4
  virtual const std::string& table_name() const = 0;
  // 5: the current Arrow schema.
  virtual Result<columnar::SchemaRef> table_schema() const = 0;
  // 6: every row, or the rows matching an SQL filter. An `Expr` filter is `NotSupported`.
  virtual Result<uint64_t> table_count_rows(std::optional<CountRowsFilter> filter) const = 0;
  // 7-9: queries. The plan of a query over the current dataset (one output partition);
  // that plan run with the engine's default execution settings; the plan's indented
  // display, planned with 1024 rows per batch whatever the query's options.
  virtual Result<query::PlanRef> table_create_plan(const TableQuery& query,
                                                   const QueryExecOptions& options) const = 0;
  virtual Result<quarn_sql::SqlSchemaStream> table_query(const TableQuery& query,
                                                         const QueryExecOptions& options) const = 0;
  virtual Result<std::string> table_explain_plan(const TableQuery& query, bool verbose) const = 0;
  // 10: appends rows, or replaces them, after the embedding columns' functions are found.
  virtual Result<void> table_add(AddDataRequest request) const = 0;
  // 11: removes the rows matching an SQL predicate.
  virtual Result<void> table_delete(std::string_view predicate) const = 0;
  // 12: sets columns to SQL expressions on the matching rows; returns the rows updated.
  virtual Result<uint64_t> update_rows(const UpdateRequest& request) const = 0;
  // 13-16: indices. Creation checks the request against the column before it touches the
  // table, then holds the write lock until the engine has committed the index.
  virtual Result<void> table_create_index(IndexBuilder builder) const = 0;
  // Every index record of the manifest, in order, under read access.
  virtual Result<std::vector<IndexConfig>> table_list_indices() const = 0;
  // Removes the index `name` as a new version; a missing name is `Quarn` IndexNotFound.
  virtual Result<void> table_named_index_op(std::string_view name) const = 0;
  // None when no index bears the name.
  virtual Result<std::optional<IndexStatistics>> table_index_stats(std::string_view name) const = 0;
  // 17: upserts the reader's rows on the request's keys.
  virtual Result<quarn::MergeCounts::Values> merge_insert_execute(
      const quarn::MergeInsertRequest& request,
      std::unique_ptr<quarn_sql::SyncBatchReader> data) const = 0;
  // 18: compaction, pruning of old versions and index optimisation (table_optimize.h).
  virtual Result<OptimizeOutcome> compact_and_optimize(const TableOptimizeAction& action) const = 0;
  // 19-21: schema changes. Each holds the write lock for the whole engine operation and
  // gives it up after a failure too; later reads of the handle see the new schema at once.
  // `read_columns` is read by a batch function only (none: every column).
  virtual Result<void> add_columns(quarn::ColumnSource source,
                                   std::optional<std::vector<std::string>> read_columns) const = 0;
  virtual Result<void> alter_columns(const std::vector<quarn::ColumnChange>& changes) const = 0;
  // Top-level names or dotted paths into struct columns.
  virtual Result<void> drop_columns(const std::vector<std::string>& columns) const = 0;
  // 22-25: versions. A checkout of the version already checked out reopens nothing; restore
  // commits the checked-out version as the newest and returns the handle to it.
  virtual Result<uint64_t> table_version() const = 0;
  virtual Result<void> table_checkout(uint64_t version) const = 0;
  virtual Result<void> table_checkout_latest() const = 0;
  virtual Result<void> table_restore() const = 0;
  // 26
  virtual Result<std::vector<quarn::DatasetVersion>> table_list_versions() const = 0;
  // 27: the schema with its column definitions.
  virtual Result<TableDefinition> table_definition() const = 0;
  // 28
  virtual const std::string& table_uri() const = 0;
};
using TableRef = std::shared_ptr<const BaseTableOps>;

class NativeTable final : public BaseTableOps {
 public:
  NativeTable(std::string name, std::string uri, DatasetConsistencyWrapper dataset,
              std::optional<Duration> read_consistency_interval)
      : name_(std::move(name)),
        uri_(std::move(uri)),
        dataset_(std::move(dataset)),
        read_consistency_interval_(read_consistency_interval) {}

  // A table over an opened dataset, its holder `Latest` and last checked now.
  static std::shared_ptr<NativeTable> from_dataset(std::string name, std::string uri,
                                                   quarn::Dataset dataset,
                                                   std::optional<Duration> interval,
                                                   runtime::Clock& clock = runtime::system_clock());

  const DatasetConsistencyWrapper& dataset() const { return dataset_; }
  // The engine's index management by default; set before the table is shared.
  void set_index_engine(IndexEngineRef engine) { index_engine_ = std::move(engine); }
  const std::optional<Duration>& read_consistency_interval() const {
    return read_consistency_interval_;
  }

  // NativeTable(<name>, uri=<uri>, read_consistency_interval=<interval>)
  std::string display() const override;
  std::string debug() const override;
  std::any as_any() const override { return this; }
  const std::string& table_name() const override { return name_; }
  Result<columnar::SchemaRef> table_schema() const override;
  Result<uint64_t> table_count_rows(std::optional<CountRowsFilter> filter) const override;
  Result<query::PlanRef> table_create_plan(const TableQuery& query,
                                           const QueryExecOptions& options) const override;
  Result<quarn_sql::SqlSchemaStream> table_query(const TableQuery& query,
                                                 const QueryExecOptions& options) const override;
  Result<std::string> table_explain_plan(const TableQuery& query, bool verbose) const override;
  Result<void> table_add(AddDataRequest request) const override;
  Result<void> table_delete(std::string_view predicate) const override;
  Result<uint64_t> update_rows(const UpdateRequest& request) const override;
  Result<void> table_create_index(IndexBuilder builder) const override;
  Result<std::vector<IndexConfig>> table_list_indices() const override;
  Result<void> table_named_index_op(std::string_view name) const override;
  Result<std::optional<IndexStatistics>> table_index_stats(std::string_view name) const override;
  Result<quarn::MergeCounts::Values> merge_insert_execute(
      const quarn::MergeInsertRequest& request,
      std::unique_ptr<quarn_sql::SyncBatchReader> data) const override;
  Result<OptimizeOutcome> compact_and_optimize(const TableOptimizeAction& action) const override;
  Result<void> add_columns(quarn::ColumnSource source,
                           std::optional<std::vector<std::string>> read_columns) const override;
  Result<void> alter_columns(const std::vector<quarn::ColumnChange>& changes) const override;
  Result<void> drop_columns(const std::vector<std::string>& columns) const override;
  Result<uint64_t> table_version() const override;
  Result<void> table_checkout(uint64_t version) const override;
  Result<void> table_checkout_latest() const override;
  Result<void> table_restore() const override;
  Result<std::vector<quarn::DatasetVersion>> table_list_versions() const override;
  Result<TableDefinition> table_definition() const override;
  const std::string& table_uri() const override { return uri_; }

 private:
  std::string name_;
  std::string uri_;
  DatasetConsistencyWrapper dataset_;
  std::optional<Duration> read_consistency_interval_;
  IndexEngineRef index_engine_ = engine_index_management();
};

}  // namespace quarndb
