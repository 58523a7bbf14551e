#pragma once

// `QuarnPushdownScanExec`: the leaf node that scans fragments of legacy-layout files with a
// filter pushed into the read. Per fragment it reads the page statistics of the filter's
// fields once and simplifies the filter per stored batch under what they guarantee (not
// null, possibly null or all null within [min, max]). A batch whose filter becomes the
// literal false is never read; a literal true reads the projection once; any other reads
// the filter's columns, evaluates the filter and reads the other projected columns for the
// selected rows only (`read_pushdown_batch`). Deleted rows never appear.
//
// Output: the projection, then `_rowaddr`, then `_rowid`, as asked (the reverse of the
// fragment scan's row columns). One partition. Fragments are prepared at most
// `fragment_readahead` ahead and emitted in list order; within a fragment at most
// `batch_readahead` batch reads run at once, emitted in batch order with `ordered_output`
// and as they finish without.
//
// Errors of one fragment (opening, statistics, a fragment of current-layout files, files of
// unequal batch counts) and of one batch are error items; later fragments are still served.
// Statistics of odd shape are logged and ignored.
//
// Immutable; each execute builds independent state.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/query/execution_plan.h"
#include "platform/query/logical_expr.h"
#include "quarn/dataset.h"
#include "quarn/io/exec/scan.h"

namespace quarn {

inline constexpr std::string_view kPushdownScanLogTarget = "quarn::io::exec::pushdown_scan";

struct ScanConfig {
  uint64_t batch_readahead = 1;
  uint64_t fragment_readahead = kLegacyFragmentReadahead;
  bool with_row_id = false;
  bool with_row_address = false;
  bool make_deletions_null = false;
  bool ordered_output = false;

  // "ScanConfig { batch_readahead: 4, fragment_readahead: 4, with_row_id: false, … }"
  std::string debug() const;
};

class QuarnPushdownScanExec final : public query::ExecutionPlan {
 public:
  // `InvalidInput` "Filter predicate '…' references columns …, but some of them were not
  // found in the dataset schema: …" when the predicate names a column the dataset lacks.
  static Result<std::shared_ptr<const QuarnPushdownScanExec>> try_new(DatasetPtr dataset,
                                                                      FragmentListPtr fragments,
                                                                      SchemaPtr projection,
                                                                      query::LogicalExpr predicate,
                                                                      ScanConfig config);

  std::string name() const override { return "QuarnPushdownScanExec"; }
  columnar::SchemaRef schema() const override { return output_schema_; }
  const query::PlanProperties& properties() const override { return properties_; }
  std::vector<query::PlanRef> children() const override { return {}; }
  // An empty list gives this node; any other is Internal "QuarnPushdownScanExec does not
  // accept children".
  query::Result<query::PlanRef> with_new_children(
      std::vector<query::PlanRef> children) const override;
  query::Result<query::RecordBatchStream> execute(
      int partition, std::shared_ptr<query::TaskContext> context) const override;
  std::shared_ptr<const query::Metrics> metrics() const override { return metrics_; }
  // "QuarnPushdownScan: uri=base/data, projection=[a, b], predicate=a > Int32(1),
  // row_id=false, row_addr=false, ordered=true"
  std::string display() const override;
  std::string debug() const;

  const DatasetPtr& dataset() const { return dataset_; }
  const FragmentListPtr& fragments() const { return fragments_; }
  const SchemaPtr& projection() const { return projection_; }
  const SchemaPtr& predicate_projection() const { return predicate_projection_; }
  const query::LogicalExpr& predicate() const { return predicate_; }
  const ScanConfig& config() const { return config_; }

 private:
  explicit QuarnPushdownScanExec(query::LogicalExpr predicate) : predicate_(std::move(predicate)) {}

  DatasetPtr dataset_;
  FragmentListPtr fragments_;
  SchemaPtr projection_;
  SchemaPtr predicate_projection_;
  query::LogicalExpr predicate_;
  ScanConfig config_;
  columnar::SchemaRef output_schema_;
  query::PlanProperties properties_;
  std::shared_ptr<query::Metrics> metrics_;
};

// One predicate per stored batch: `predicate` simplified under the guarantees that the
// statistics batch (one row per batch, one struct column per field named by its id) gives
// each field of `predicate_projection`. `batch_rows` holds each batch's row count. A float
// field's upper bound is NaN, the greatest float, whatever its stored maximum: stored float
// bounds leave NaN out.
std::vector<query::LogicalExpr> batch_predicates_from_stats(
    const query::LogicalExpr& predicate, const quarn_core::Schema& predicate_projection,
    const columnar::RecordBatch& stats, std::span<const uint32_t> batch_rows);

}  // namespace quarn
