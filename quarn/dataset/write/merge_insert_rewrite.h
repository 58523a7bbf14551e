#pragma once

// The two per-group tasks of a merge insert whose source carries only some of the table's
// columns (see `update_fragments_by_address` in merge_insert_exec.h). Group batches hold the
// source's columns then `_rowaddr` (UInt64), as the batch merger yields them.
//
//   rewrite_fragment_rows   the rows of one existing fragment, in ascending address order:
//                           one new data file with the source's columns for every physical
//                           row of the fragment (new values where a source row matched, old
//                           ones elsewhere), appended to the fragment's record
//   write_unmatched_rows    the rows without an address (to insert): new fragments that
//                           hold only the source's columns
//
// A fragment whose every row is replaced, in address order from offset 0, is written without
// being read; otherwise the fragment updater (quarn/dataset/updater.h) reads the old values
// and the row addresses and the new values are interleaved in. The older data files still
// list the rewritten field ids; the caller retires them once every task has finished.
//
// Each task appends its result to a shared list under the list's lock and returns the
// memory size it was given. On failure nothing is appended; files already written are
// referenced by nothing. Tasks of different groups may run at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-table/manifest.h"
#include "quarn/dataset.h"
#include "quarn/dataset/fragment.h"

namespace quarn {

// Fragment records that several tasks append to.
struct SharedFragments {
  std::mutex mu;
  std::vector<quarn_table::Fragment> fragments;  // guarded by mu

  void append(std::vector<quarn_table::Fragment> more);
  std::vector<quarn_table::Fragment> take();
};
using SharedFragmentsPtr = std::shared_ptr<SharedFragments>;

// Every row of the group's batches, in order: its address, the slot of its batch in the
// interleave list (1 for the first batch) and its row in that batch. The batches must stay
// alive while the iterator is used.
class FragmentRowAddressIter {
 public:
  struct Item {
    uint64_t address = 0;
    size_t slot = 0;
    size_t row = 0;
  };
  // `Internal` when a batch has no non-null UInt64 `_rowaddr` column.
  static Result<FragmentRowAddressIter> make(const std::vector<columnar::RecordBatchRef>& batches);

  const std::optional<Item>& peek() const { return next_; }
  void advance();

 private:
  FragmentRowAddressIter() = default;
  std::vector<std::shared_ptr<const columnar::UInt64Array>> addresses_;
  size_t batch_ = 0;
  size_t row_ = 0;
  std::optional<Item> next_;
};

// The rows of one fragment of the snapshot `fragment.dataset` (ascending addresses, all in
// that fragment): one record, the fragment's with the new file appended, goes to `updated`.
// A group row whose address the fragment's live rows do not hold is `Internal`. Errors of
// projection, reading, writing and the updater are returned unchanged.
Result<size_t> rewrite_fragment_rows(DatasetFragment fragment,
                                     std::vector<columnar::RecordBatchRef> batches,
                                     SharedFragmentsPtr updated, size_t reserved);

// The rows to insert, without `_rowaddr`, written as new fragments of `dataset` with the
// table's fields of those names; the fragments go to `inserted` in the order written.
Result<size_t> write_unmatched_rows(std::vector<columnar::RecordBatchRef> batches,
                                    DatasetPtr dataset, SharedFragmentsPtr inserted,
                                    size_t reserved);

}  // namespace quarn
