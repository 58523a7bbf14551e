#pragma once

// Builders through which a caller describes a read or a write of a table before anything
// runs: a plain query, a nearest-vector query, an update and a merge insert. Each holds a
// shared handle of the table and a plain parameter record; setters replace one field and
// hand the builder back. Nothing reaches the table until the builder is executed.
//
// Builders are plain values: copyable, thread-compatible.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarndb/query.h"
#include "quarndb/table.h"

namespace quarndb {

// Setters of the plain parameters, shared by both query builders.
template <class Builder>
class PlainQuerySetters {
 public:
  // SQL text; replaces any earlier filter of any kind.
  Builder& filter(std::string sql) {
    return set(&QueryParams::filter, RowFilter::sql(std::move(sql)));
  }
  Builder& filter(RowFilter filter) { return set(&QueryParams::filter, std::move(filter)); }
  Builder& selection(ColumnSelection selection) {
    return set(&QueryParams::selection, std::move(selection));
  }
  Builder& limit(uint64_t limit) { return set(&QueryParams::limit, limit); }
  Builder& offset(uint64_t offset) { return set(&QueryParams::offset, offset); }
  Builder& full_text_search(quarn_index::FullTextSearchQuery query) {
    return set(&QueryParams::full_text, std::move(query));
  }
  Builder& indexed_only(bool value = true) { return set(&QueryParams::indexed_only, value); }
  Builder& with_row_id(bool value = true) { return set(&QueryParams::with_row_id, value); }
  Builder& prefilter(bool value) { return set(&QueryParams::prefilter, value); }
  Builder& reranker(std::shared_ptr<ResultReranker> reranker) {
    return set(&QueryParams::reranker, std::move(reranker));
  }
  Builder& normalization(ScoreNormalization normalization) {
    return set(&QueryParams::normalization, normalization);
  }

 private:
  template <class Field, class Value>
  Builder& set(Field QueryParams::*field, Value&& value) {
    auto& self = static_cast<Builder&>(*this);
    self.plain_params().*field = std::forward<Value>(value);
    return self;
  }
};

class QueryBuilder : public PlainQuerySetters<QueryBuilder> {
 public:
  explicit QueryBuilder(TableRef table) : table_(std::move(table)) {}

  const TableRef& table() const { return table_; }
  const QueryParams& params() const { return params_; }
  QueryParams& plain_params() { return params_; }

 private:
  TableRef table_;
  QueryParams params_;
};

QueryBuilder new_query_builder(TableRef table);

class VectorQueryBuilder : public PlainQuerySetters<VectorQueryBuilder> {
 public:
  VectorQueryBuilder(TableRef table, VectorQueryParams params)
      : table_(std::move(table)), params_(std::move(params)) {}

  const TableRef& table() const { return table_; }
  const VectorQueryParams& params() const { return params_; }
  QueryParams& plain_params() { return params_.base; }

  VectorQueryBuilder& column(std::string name) {
    params_.column = std::move(name);
    return *this;
  }
  // Appends one more query vector (a Float32 copy of the values).
  VectorQueryBuilder& add_query_vector(const std::vector<float>& values);
  VectorQueryBuilder& add_query_vector(columnar::ArrayRef vector) {
    params_.query_vectors.push_back(std::move(vector));
    return *this;
  }
  VectorQueryBuilder& nprobes(uint64_t n) {
    params_.nprobes = n;
    return *this;
  }
  // Either bound may be unset.
  VectorQueryBuilder& distance_range(std::optional<float> lower, std::optional<float> upper) {
    params_.lower_bound = lower;
    params_.upper_bound = upper;
    return *this;
  }
  VectorQueryBuilder& ef(uint64_t ef) {
    params_.ef = ef;
    return *this;
  }
  VectorQueryBuilder& refine_factor(uint32_t factor) {
    params_.refine_factor = factor;
    return *this;
  }
  VectorQueryBuilder& distance_type(quarn_linalg::DistanceType type) {
    params_.distance_type = type;
    return *this;
  }
  VectorQueryBuilder& use_index(bool value) {
    params_.use_index = value;
    return *this;
  }

 private:
  TableRef table_;
  VectorQueryParams params_;
};

// The plain query as a vector query (`new_vector_query`) over the same table, with one
// query vector (a Float32 copy of `vector`); a limit that was not set becomes 10.
VectorQueryBuilder vector_search(QueryBuilder builder, const std::vector<float>& vector);

// `table_query` of a plain query holding a copy of the builder's parameters, wrapped.
Result<QueryResultStream> query_execute(const QueryBuilder& builder,
                                        const QueryExecOptions& options = {});
// With `full_text` set, the hybrid query answers (`hybrid_query_execute`, one batch; the
// options are not used); otherwise the plan of the vector query run with the engine's default settings, wrapped.
Result<QueryResultStream> vector_query_execute(const VectorQueryBuilder& builder,
                                               const QueryExecOptions& options = {});

class UpdateBuilder {
 public:
  explicit UpdateBuilder(TableRef table) : table_(std::move(table)) {}

  // Appends `column` = `expression` (SQL); assignments keep the order they were added in.
  UpdateBuilder& column(std::string column, std::string expression) {
    request_.columns.emplace_back(std::move(column), std::move(expression));
    return *this;
  }
  UpdateBuilder& filter(std::string sql) {
    request_.filter = std::move(sql);
    return *this;
  }
  const UpdateRequest& request() const { return request_; }
  // The table's update; the rows updated.
  Result<uint64_t> execute() const { return table_->update_rows(request_); }

 private:
  TableRef table_;
  UpdateRequest request_;
};

UpdateBuilder new_update_builder(TableRef table);

struct MergeInsertBuilder {
  std::vector<std::string> key_columns;
  bool update_when_matched_flag = false;
  std::optional<std::string> update_condition;
  bool insert_when_not_matched_flag = false;
  bool delete_when_not_matched_by_source_flag = false;
  std::optional<std::string> delete_condition;
  TableRef table;

  // Sets the action and replaces the condition (none: every matched row).
  MergeInsertBuilder& update_when_matched(std::optional<std::string> condition = std::nullopt) {
    update_when_matched_flag = true;
    update_condition = std::move(condition);
    return *this;
  }
  MergeInsertBuilder& insert_when_not_matched() {
    insert_when_not_matched_flag = true;
    return *this;
  }
  MergeInsertBuilder& delete_when_not_matched_by_source(
      std::optional<std::string> condition = std::nullopt) {
    delete_when_not_matched_by_source_flag = true;
    delete_condition = std::move(condition);
    return *this;
  }
  // The engine's request: the keys, the three actions and their conditions, the table.
  quarn::MergeInsertRequest request() const;
  // The table's merge insert of `rows`.
  Result<quarn::MergeCounts::Values> execute(
      std::unique_ptr<quarn_sql::SyncBatchReader> rows) const;
};

// One key column, no action set.
MergeInsertBuilder new_merge_insert_builder(TableRef table, std::string key_column);

}  // namespace quarndb
