#pragma once

// `QuarnScanExec`: the leaf node that streams the rows of a list of fragments, in one
// partition, with the projected data columns, then `_rowid` and `_rowaddr` when asked for.
//
// Two paths, chosen by the first fragment that has a data file:
// - legacy files (or no data file at all): up to `fragment_readahead` (4) fragments are
//   opened ahead, in list order; their read tasks run `batch_readahead` at once, emitted
//   in order with `ordered_output` and as they finish without. A `range` is not applied:
//   the planner puts a limit node above such a scan.
// - v2 files: a `range` of live-row positions is mapped onto per-fragment ranges from the
//   row counts in the fragments' metadata (no I/O; fragments outside the range are never
//   opened). One I/O scheduler serves the whole execution; each fragment is opened by a task
//   of its own with I/O priority = its place in the work list, at most the fragment
//   read-ahead (`QUARN_DEFAULT_FRAGMENT_READAHEAD`, else twice the store's I/O threads;
//   0 counts as 1) ahead, taken in order; decodes run at most `compute_thread_count` at
//   once; output is always in fragment order and batch order.
//
// Errors of opening and reading arrive as error items of the stream. A fragment task that
// ends without a result (cancelled) ends the stream with an error.
//
// A node made `scanning_in_turn` (the few rows of a search's unindexed fragments) runs no
// open task and no decode task: each fragment is opened, and each of its batches decoded,
// when the consumer asks for the next batch, on the consumer's own thread, in list order.
// For a few small fragments the tasks cost a thread hand-off each for microseconds of work.
// Operators that drive inputs concurrently pull them on their pool's blocking side, where
// these short reads may wait. A `range` takes the usual path.
//
// The node is immutable and shared; each execute builds an independent pipeline, and any
// number may run at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/query/execution_plan.h"
#include "platform/runtime/thread_pool.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-table/manifest.h"
#include "quarn/dataset.h"
#include "quarn/dataset/scanner.h"

namespace quarn {

inline constexpr std::string_view kScanLogTarget = "quarn::io::exec::scan";

struct QuarnScanConfig {
  uint64_t batch_size = kDefaultScanBatchSize;
  uint64_t batch_readahead = 1;
  // Absent: the defaults of each path.
  std::optional<uint64_t> fragment_readahead;
  uint64_t io_buffer_size = kDefaultIoBufferSize;
  bool with_row_id = false;
  bool with_row_address = false;
  bool with_make_deletions_null = false;
  bool ordered_output = false;

  // "QuarnScanConfig { batch_size: 8192, batch_readahead: 4, fragment_readahead: None, … }"
  std::string debug() const;
};

// Half-open [start, end) over the live rows of the listed fragments, in list order.
using RowRange = std::pair<uint64_t, uint64_t>;
using FragmentListPtr = std::shared_ptr<const std::vector<quarn_table::Fragment>>;
using SchemaPtr = std::shared_ptr<const quarn_core::Schema>;

class QuarnScanExec final : public query::ExecutionPlan {
 public:
  // `projection` never holds `_rowid` or `_rowaddr`: the config's flags ask for them.
  static std::shared_ptr<const QuarnScanExec> make(DatasetPtr dataset, FragmentListPtr fragments,
                                                   std::optional<RowRange> range,
                                                   SchemaPtr projection, QuarnScanConfig config);

  std::string name() const override { return "QuarnScanExec"; }
  columnar::SchemaRef schema() const override { return output_schema_; }
  const query::PlanProperties& properties() const override { return properties_; }
  std::vector<query::PlanRef> children() const override { return {}; }
  // An empty list gives this very node; any other is Internal "QuarnScanExec cannot be
  // assigned children".
  query::Result<query::PlanRef> with_new_children(
      std::vector<query::PlanRef> children) const override;
  query::Result<query::RecordBatchStream> execute(
      int partition, std::shared_ptr<query::TaskContext> context) const override;
  // Rows: exact when every fragment's count is in its metadata (on v2 files, the range's
  // share of them when there is a range); absent otherwise.
  query::Result<query::Statistics> statistics() const override;
  std::shared_ptr<const query::Metrics> metrics() const override { return metrics_; }
  // "QuarnScan: uri=base/data, projection=[a, b], row_id=true, row_addr=false, ordered=true"
  std::string display() const override;
  // "QuarnScanExec { dataset: …, fragments: …, range: …, projection: …, output_schema: …,
  // properties: …, config: …, metrics: … }"
  std::string debug() const;

  const DatasetPtr& dataset() const { return dataset_; }
  const FragmentListPtr& fragments() const { return fragments_; }
  const std::optional<RowRange>& range() const { return range_; }
  const SchemaPtr& projection() const { return projection_; }
  const QuarnScanConfig& config() const { return config_; }
  // True when the scan reads through the legacy path.
  bool is_legacy() const;
  bool in_turn() const { return in_turn_; }
  std::shared_ptr<const QuarnScanExec> scanning_in_turn() const;

  // The pipeline of one execution with fragment opens (v2) or opens (legacy) spawned on
  // `opens`; execute passes the storage pool's blocking side.
  quarn_core::Result<query::RecordBatchStream> scan_stream(const runtime::Executor& opens) const;

 private:
  QuarnScanExec() = default;
  quarn_core::Result<query::RecordBatchStream> legacy_stream(const runtime::Executor& opens) const;
  quarn_core::Result<query::RecordBatchStream> v2_stream(const runtime::Executor& opens) const;
  quarn_core::Result<query::RecordBatchStream> in_turn_stream() const;

  DatasetPtr dataset_;
  FragmentListPtr fragments_;
  std::optional<RowRange> range_;
  SchemaPtr projection_;
  columnar::SchemaRef output_schema_;
  query::PlanProperties properties_;
  QuarnScanConfig config_;
  bool in_turn_ = false;
  std::shared_ptr<query::Metrics> metrics_;
};

// The fragment scan of a query: the config filled from the scanner's effective settings
// (batch size, batch read-ahead, fragment read-ahead, I/O budget) and the arguments.
quarn_core::Result<std::shared_ptr<const QuarnScanExec>> scan_fragments(
    const Scanner& scanner, bool with_row_id, bool with_row_address, bool make_deletions_null,
    SchemaPtr projection, FragmentListPtr fragments, std::optional<RowRange> range,
    bool ordered_output);

// The scanner's own fragment scan: over `fragments` when set, else the manifest's, in
// order when `scan_ordered_output`.
quarn_core::Result<std::shared_ptr<const QuarnScanExec>> scan_query_fragments(
    const Scanner& scanner, bool with_row_id, bool with_row_address, bool make_deletions_null,
    SchemaPtr projection, std::optional<RowRange> range);

// The query's fragments: the scanner's list when set, else every fragment of the manifest.
FragmentListPtr scan_query_fragment_list(const Scanner& scanner);

// A fragment's live rows when its metadata holds them (physical rows less the deletion
// file's recorded count); none when finding them would need a read.
std::optional<uint64_t> metadata_row_count(const Dataset& dataset,
                                           const quarn_table::Fragment& fragment);

}  // namespace quarn
