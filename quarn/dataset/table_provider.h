#pragma once

// The two table sources a merge insert hands the query engine: one version of a dataset as
// an SQL table, with its row ids (and, when asked, its row addresses) as extra columns, and
// a record-batch stream as a table that can be read exactly once.
//
// `QuarnTableProvider` is immutable and shared: every scan plans a new scanner over the
// same dataset version. Its schema is the dataset's Arrow schema, then `_rowid`, then
// `_rowaddr` when asked for (both nullable UInt64). A scan returns exactly the columns of
// its projection, in projection order (no projection: every column of the schema), so the
// plan's schema is always the projection of the provider's; a projection of the reserved
// columns alone reads no data column. Every filter is applied by the scan (Exact), joined
// with AND left to right. Errors of the scanner and of planning reach the engine as its
// External errors carrying the engine's `QuarnError`.
//
// `OneShotPartitionStream` holds its stream behind a lock; the first execution takes it and
// later ones fail with Execution "Attempt to consume a one shot dataframe multiple times".

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/query/table_provider.h"
#include "quarn-sql/chunker.h"
#include "quarn/dataset.h"
#include "quarn/dataset/scanner.h"

namespace quarn {

using quarn_core::QuarnError;

inline constexpr std::string_view kOneShotConsumedTwice =
    "Attempt to consume a one shot dataframe multiple times";

// An engine error carried through the query engine as an External error.
class QuarnErrorPayload final : public query::ErrorPayload {
 public:
  explicit QuarnErrorPayload(QuarnError error) : error_(std::move(error)) {}
  std::string display() const override { return error_.to_string(); }
  const QuarnError& error() const { return error_; }

 private:
  QuarnError error_;
};

query::QueryError quarn_error_to_external(
    QuarnError error, query::SourceLocation where = query::SourceLocation::current());

class QuarnTableProvider final : public query::TableProvider {
 public:
  // `Schema` "the dataset already has a field named _rowid" (or _rowaddr) when the
  // dataset's own schema holds a reserved name.
  static Result<std::shared_ptr<QuarnTableProvider>> try_new(DatasetPtr dataset,
                                                             bool with_row_addr);

  columnar::SchemaRef schema() const override { return full_schema_; }
  // Exact for every filter: the scan applies them all.
  std::vector<query::FilterSupport> supports_filters(
      const std::vector<query::LogicalExpr>& filters) const override;
  query::Result<query::PlanRef> scan(const std::shared_ptr<query::TaskContext>& ctx,
                                     const std::optional<std::vector<int>>& projection,
                                     const std::vector<query::LogicalExpr>& filters,
                                     std::optional<int64_t> limit) const override;

  // The scanner a scan plans, before planning: the data fields of the projection (each
  // once, in first-appearance order), the reserved columns it asks for, the joined filter
  // and the limit. A position outside the schema is `InvalidInput`.
  Result<Scanner> scanner_for(const std::optional<std::vector<int>>& projection,
                              const std::vector<query::LogicalExpr>& filters,
                              std::optional<int64_t> limit) const;

  const DatasetPtr& dataset() const { return dataset_; }
  int row_id_idx() const { return row_id_idx_; }
  std::optional<int> row_addr_idx() const { return row_addr_idx_; }

 private:
  QuarnTableProvider(DatasetPtr dataset, columnar::SchemaRef full_schema, int row_id_idx,
                     std::optional<int> row_addr_idx)
      : dataset_(std::move(dataset)),
        full_schema_(std::move(full_schema)),
        row_id_idx_(row_id_idx),
        row_addr_idx_(row_addr_idx) {}
  Result<query::PlanRef> plan_scan(const std::optional<std::vector<int>>& projection,
                                   const std::vector<query::LogicalExpr>& filters,
                                   std::optional<int64_t> limit) const;

  DatasetPtr dataset_;
  columnar::SchemaRef full_schema_;
  int row_id_idx_;
  std::optional<int> row_addr_idx_;
};

// A data frame over a new `QuarnTableProvider` of `dataset`: every column of the provider.
Result<query::DataFrame> dataset_data_frame(std::shared_ptr<query::TaskContext> ctx,
                                            DatasetPtr dataset, bool with_row_addr);

// A partition that hands its stream to the first execution only. Thread-safe.
class OneShotPartitionStream final : public query::PartitionStream {
 public:
  OneShotPartitionStream(columnar::SchemaRef schema, query::RecordBatchStream stream)
      : schema_(std::move(schema)), stream_(std::move(stream)) {}
  const columnar::SchemaRef& schema() const override { return schema_; }
  query::Result<query::RecordBatchStream> execute(
      const std::shared_ptr<query::TaskContext>& ctx) override;
  // "OneShotPartitionStream { schema: <the schema's debug form> }"
  std::string debug() const;

 private:
  const columnar::SchemaRef schema_;  // constant after construction
  std::mutex mu_;
  std::optional<query::RecordBatchStream> stream_;  // guarded by mu_
};

// A data frame over a streaming table of exactly one `OneShotPartitionStream` holding
// `stream`: it can be executed once.
Result<query::DataFrame> read_one_shot(std::shared_ptr<query::TaskContext> ctx,
                                       quarn_sql::SqlSchemaStream stream);

}  // namespace quarn
