#pragma once

// The two execution nodes of a full-text search.
//
// `FtsExec` searches every index record of each column's inverted index, each record under
// its own prefilter (deleted rows, and the filter of the prefilter source when there is
// one): one batch of `_rowid`, `_score` per column, the hits of the records in list order.
// The columns are searched at once and their batches come in map order.
//
// `FlatFtsExec` scores the rows no record of a column's index holds yet (the column input's
// unindexed-rows plan) with BM25 against the statistics of the column's first index record,
// so that they rank beside the indexed hits. Rows of deleted rows come from that plan with
// a null `_rowid` and are dropped before scoring; rows scoring 0 are dropped too.
//
// Both nodes are immutable after construction and shared; every execute builds an
// independent stream. Both give `fts_schema()` in one round-robin partition.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/query/execution_plan.h"
#include "quarn-index/scalar/scalar_index.h"
#include "quarn-table/manifest.h"
#include "quarn/dataset.h"
#include "quarn/io/exec/prefilter_source.h"

namespace quarn {

using FtsIndexMap = std::map<std::string, std::vector<quarn_table::IndexMetadata>>;

// One searched column: its index records (every record of the index's name, in list order)
// and the plan of its not-yet-indexed rows (the column and `_rowid`, deleted rows null).
struct FtsColumnInput {
  std::string column;
  std::vector<quarn_table::IndexMetadata> indices;
  query::PlanRef unindexed;
};

// "FullTextSearchQuery { columns: [..], query: "..", limit: .., wand_factor: .. }"
std::string full_text_query_debug(const quarn_index::FullTextSearchQuery& query);
// The query with `columns` replaced; an empty list changes nothing.
quarn_index::FullTextSearchQuery full_text_query_columns(quarn_index::FullTextSearchQuery query,
                                                         std::vector<std::string> columns);

class FtsExec final : public query::ExecutionPlan {
 public:
  static std::shared_ptr<const FtsExec> make(DatasetPtr dataset, FtsIndexMap indices,
                                             quarn_index::FullTextSearchQuery query,
                                             PrefilterSource prefilter_source);

  std::string name() const override { return "FtsExec"; }
  columnar::SchemaRef schema() const override;
  const query::PlanProperties& properties() const override { return properties_; }
  // The prefilter source's plan, when it has one.
  std::vector<query::PlanRef> children() const override;
  // None: no prefilter source. One: the same kind of source over it (Internal "Unexpected
  // prefilter source" when the source has no plan). More: Internal "Unexpected number of
  // children".
  query::Result<query::PlanRef> with_new_children(
      std::vector<query::PlanRef> children) const override;
  // An index that is not inverted is the execution error "Index <uuid> is not an inverted
  // index"; other engine errors are execution errors with their text.
  query::Result<query::RecordBatchStream> execute(
      int partition, std::shared_ptr<query::TaskContext> context) const override;
  std::shared_ptr<const query::Metrics> metrics() const override { return metrics_; }
  // "Fts: query=<text>"
  std::string display() const override;

  const FtsIndexMap& indices() const { return indices_; }
  const quarn_index::FullTextSearchQuery& query() const { return query_; }
  const PrefilterSource& prefilter_source() const { return prefilter_source_; }

 private:
  FtsExec() = default;
  DatasetPtr dataset_;
  FtsIndexMap indices_;
  quarn_index::FullTextSearchQuery query_;
  PrefilterSource prefilter_source_;
  query::PlanProperties properties_;
  std::shared_ptr<query::Metrics> metrics_;
};

class FlatFtsExec final : public query::ExecutionPlan {
 public:
  static std::shared_ptr<const FlatFtsExec> make(DatasetPtr dataset,
                                                 std::vector<FtsColumnInput> column_inputs,
                                                 quarn_index::FullTextSearchQuery query);

  std::string name() const override { return "FlatFtsExec"; }
  columnar::SchemaRef schema() const override;
  const query::PlanProperties& properties() const override { return properties_; }
  // Every column input's unindexed-rows plan, in order.
  std::vector<query::PlanRef> children() const override;
  // One child per column input, else Internal "Unexpected number of children".
  query::Result<query::PlanRef> with_new_children(
      std::vector<query::PlanRef> children) const override;
  query::Result<query::RecordBatchStream> execute(
      int partition, std::shared_ptr<query::TaskContext> context) const override;
  std::shared_ptr<const query::Metrics> metrics() const override { return metrics_; }
  // "FlatFts: query=<text>"
  std::string display() const override;

  const std::vector<FtsColumnInput>& column_inputs() const { return column_inputs_; }
  const quarn_index::FullTextSearchQuery& query() const { return query_; }

 private:
  FlatFtsExec() = default;
  DatasetPtr dataset_;
  std::vector<FtsColumnInput> column_inputs_;
  quarn_index::FullTextSearchQuery query_;
  query::PlanProperties properties_;
  std::shared_ptr<query::Metrics> metrics_;
};

}  // namespace quarn
