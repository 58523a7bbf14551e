#pragma once

// `DatasetFragment`: one fragment of a table version bound to the dataset that lists it.
// Opening it for reading (`open`) opens the readers of the data files that hold projected
// fields, loads its deletion vector (cached in the session) and, in tables with stable row
// ids, its row-id sequence. Counting its rows uses the recorded counts when the manifest
// has them, so a count usually needs no I/O.
//
// The data files of a fragment are opened one after another; metadata of current-layout
// files and deletion vectors are kept in the session's file-metadata cache under their
// paths, so a second open of the same files reads only data pages. Two concurrent opens
// may both miss and both insert; either record serves.
//
// A `DatasetFragment` is a value sharing its dataset; thread-safe to use from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/query/physical_expr.h"
#include "quarn-io/scheduler.h"
#include "quarn-table/fragment_ops.h"
#include "quarn-table/manifest.h"
#include "quarn/dataset.h"
#include "quarn/dataset/fragment_reader.h"

namespace quarn {

inline constexpr std::string_view kDataDir = "data";  // stored

struct FragmentReadConfig {
  // Current-layout files are opened on this scheduler at `reader_priority`; without one
  // each file gets a scheduler of its own (priority 0).
  std::shared_ptr<quarn_io::ScanScheduler> scan_scheduler{};
  uint64_t reader_priority = 0;
  bool with_row_id = false;
  bool with_row_address = false;
};

// A filter planned once over a dataset's schema: the columns it reads and the predicate
// over batches of exactly those columns (in `projection`'s order).
struct RowFilter {
  quarn_core::Schema projection;
  query::PhysicalExprRef predicate;
};

// Planner errors of a filter that does not parse or name known columns are returned
// before anything is read.
Result<RowFilter> plan_row_filter(const quarn_core::Schema& schema, std::string_view filter);

struct DatasetFragment {
  quarn_table::Fragment metadata;
  DatasetPtr dataset;

  uint64_t id() const { return metadata.id; }

  // One reader per data file that holds a projected field, in file order, then a reader
  // of null columns for the projected fields that no file stores. Store and file errors
  // are returned unchanged.
  Result<std::vector<FileReaderPtr>> open_file_readers(const quarn_core::Schema& projection,
                                                       const FragmentReadConfig& config) const;
  // None when the file holds none of the projected fields (nothing is opened). Without a
  // projection the dataset schema is used.
  Result<std::optional<FileReaderPtr>> open_data_file_reader(
      const quarn_table::DataFile& file, const quarn_core::Schema* projection,
      const FragmentReadConfig& config) const;

  // `IO` "Did not find any data files for schema: …\nfragment_id=…" when no file holds a
  // projected field and no row column is asked for.
  Result<FragmentReader> open(const quarn_core::Schema& projection,
                              const FragmentReadConfig& config) const;

  // None without a deletion file; cached in the session under the file's path.
  Result<DeletionVectorPtr> load_deletion_vector() const;
  // Rows stored, deleted ones included.
  Result<uint64_t> physical_rows() const;
  // The recorded count when the deletion file has one, else the file's offsets (not cached).
  Result<uint64_t> count_deletions() const;
  // `physical_rows` and `count_deletions` together; when both must read, they read side by
  // side. The first error (physical rows first) is returned.
  struct RowStatistics {
    uint64_t physical_rows = 0;
    uint64_t deleted_rows = 0;
    // 0 when more rows are recorded as deleted than stored.
    uint64_t live_rows() const {
      return physical_rows >= deleted_rows ? physical_rows - deleted_rows : 0;
    }
  };
  Result<RowStatistics> row_statistics() const;
  // Rows not deleted and, with a filter, matching it (a null predicate value does not
  // match).
  Result<uint64_t> count_rows(const std::optional<std::string>& filter = std::nullopt) const;
  // Live rows for which the predicate is true: only the filter's columns are read.
  Result<uint64_t> count_matching_rows(const RowFilter& filter) const;
  // Reads the live rows with the filter's columns (then `_rowaddr` when asked) and hands
  // each batch to `visit` with the predicate's values (null where the predicate is null).
  // The first error of a read, of the predicate or of `visit` ends the walk.
  using FilterVisitor = std::function<Result<void>(const columnar::RecordBatch& batch,
                                                   const columnar::BooleanArray& values)>;
  Result<void> visit_filter_values(const RowFilter& filter, bool with_row_address,
                                   const FilterVisitor& visit) const;

  quarn_table::FragmentDataset fragment_dataset() const;
};

// The manifest's fragments in manifest order, sharing one copy of the dataset.
std::vector<DatasetFragment> dataset_fragments(const Dataset& dataset);

}  // namespace quarn
