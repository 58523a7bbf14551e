/*
 * Runs a merge insert from the source reader to the committed version. The source is joined with
 * the table, a `BatchMerger` decides on the joined rows, and the outcome takes one of two paths. A
 * source with the table's full schema has its rows written to new fragments while the replaced
 * target rows go into deletion files; a narrower source has its rows sorted by address and
 * rewritten fragment by fragment. Both paths end in an `Update` transaction, which
 * `merge_and_commit` commits. `execute_merge_insert` records the source as it is read, so that the
 * merge can run again when another writer has inserted keys meanwhile.
 */
#include "quarn/dataset/write/merge_insert_exec.h"

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/query/memory_pool.h"
#include "platform/query/table_provider.h"
#include "platform/runtime/join_set.h"
#include "quarn-core/datatypes/compare.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/storage_options.h"
#include "quarn-table/fragment_ops.h"
#include "quarn/commit.h"
#include "quarn/conflict.h"
#include "quarn/dataset/fragment.h"
#include "quarn/dataset/rowids.h"
#include "quarn/dataset/write/commit.h"
#include "quarn/dataset/write/merge_insert_join.h"
#include "quarn/dataset/write/merge_insert_merger.h"
#include "quarn/dataset/write/merge_insert_rewrite.h"
#include "quarn/dataset/write/write.h"

namespace quarn {

namespace {

using columnar::RecordBatchRef;
using quarn_table::Fragment;

// The merger's output, batch by batch, as the writer pulls it. Empty outputs are left out:
// they hold nothing to write. `at_end` runs once, when the joined stream has ended without
// an error and the merger has therefore seen every row.
quarn_sql::BatchStream merged_stream(quarn_sql::SqlBatchStream joined, BatchMerger merger,
                                     std::function<void()> at_end = {}) {
  return quarn_sql::BatchStream::from_fn(
      [joined = std::move(joined), merger = std::move(merger),
       pending = std::deque<RecordBatchRef>(), failed = false, at_end = std::move(at_end)]() mutable
      -> runtime::StreamItem<RecordBatchRef, quarn_core::QuarnError> {
        // One joined batch may yield several outputs or none worth keeping, so this pulls until
        // something is queued or the stream ends.
        while (pending.empty()) {
          // After an error the stream simply ends; neither the joined stream nor the merger is
          // touched again.
          if (failed) return std::nullopt;
          auto item = joined.next();
          if (!item) {
            // The exchange clears `at_end` before calling it, so a further pull after the end does
            // not run it twice. The error paths skip it, because the merger's set of deleted rows
            // would then be incomplete.
            if (at_end) std::exchange(at_end, nullptr)();
            return std::nullopt;
          }
          if (!item->has_value()) {
            failed = true;
            return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(item->error())));
          }
          auto outputs = merge_joined_batch(std::move(**item), merger);
          if (!outputs) {
            failed = true;
            return std::unexpected(std::move(outputs).error());
          }
          for (RecordBatchRef& output : *outputs) {
            if (output->num_rows() > 0) pending.push_back(std::move(output));
          }
        }
        RecordBatchRef next = std::move(pending.front());
        pending.pop_front();
        return next;
      });
}

// When this holds, a row id is not an address, and `row_ids_to_addresses` has to look each one up.
bool has_stable_row_ids(const Dataset& dataset) {
  return (dataset.manifest->reader_feature_flags & quarn_table::kFlagStableRowIds) != 0;
}

// Both `merge_insert_join` and `merge_insert_joined` call this first, so that neither way in can
// start work on a table with a blob column.
Result<void> refuse_blob_columns(const Dataset& dataset) {
  auto [main, blobs] = quarn_core::schema_split_by_storage_class(dataset.manifest->schema);
  if (!blobs) return {};
  return std::unexpected(
      quarn_core::QuarnError::not_supported(quarn_core::make_boxed_error(quarn_core::MessageError(
          "Merge insert does not support tables with columns of the blob storage class"))));
}

// The first error of the merged stream, kept whole: the sort above it passes on only its
// text.
struct FirstError {
  std::mutex mu;
  std::optional<quarn_core::QuarnError> error;  // guarded by mu
};

// Hands the merged rows to the query engine. An error goes up in the engine's own type, while the
// original is left in `first`, where `merge_error` picks it up.
quarn_sql::SqlBatchStream into_sql_stream(quarn_sql::BatchStream batches,
                                          std::shared_ptr<FirstError> first) {
  return quarn_sql::SqlBatchStream::from_fn(
      [batches = std::move(batches),
       first = std::move(first)]() mutable -> quarn_sql::SqlBatchStream::Item {
        auto item = batches.next();
        if (!item) return std::nullopt;
        if (item->has_value()) return std::move(**item);
        // Converted before the move two lines down, which empties `item`.
        query::QueryError error = quarn_core::quarn_error_to_sql_error(item->error());
        std::lock_guard lock(first->mu);
        // Only the first error is kept; a later one must not hide the cause.
        if (!first->error) first->error = std::move(*item).error();
        return std::unexpected(std::move(error));
      });
}

// Added by `sorted_by_address` and dropped again by `GroupCutter`, so it does not reach the code
// that writes the rows.
constexpr std::string_view kFragmentIdColumn = "_fragment_id";

// Rows of one fragment (or, with no key, the rows to insert) in ascending address order.
struct RowGroup {
  // No value marks the rows to insert: their address is null, and so is the fragment id computed
  // from it.
  std::optional<uint64_t> key;
  std::vector<RecordBatchRef> batches;
  size_t memory_size() const {
    size_t size = 0;
    for (const RecordBatchRef& batch : batches) size += size_t(batch->array_memory_size());
    return size;
  }
};

// Cuts the sorted rows into groups of consecutive equal `_fragment_id`s and hands each group,
// without that column, to `emit` as soon as the next key (or the end) shows it is complete.
class GroupCutter {
 public:
  // Needs its input sorted, since a fragment id that came back later would make a second group for
  // the same fragment. With keys null, null, 0, 0, 2 in one batch, the null group is emitted on
  // reaching 0 and group 0 on reaching 2. Group 2 stays open, because the next batch may go on
  // with it.
  template <class Emit>
  Result<void> add(const RecordBatchRef& batch, Emit&& emit) {
    const auto column = batch->column_by_name(kFragmentIdColumn);
    auto keys = std::dynamic_pointer_cast<const columnar::UInt64Array>(column);
    if (!keys) {
      // A missing column or one of another type is an internal error; the first value, where there
      // is one, goes into the message.
      std::string key = "none";
      if (column && column->length() > 0) {
        if (auto value = query::ScalarValue::from_array(column, 0)) key = value->to_string();
      }
      return std::unexpected(quarn_core::QuarnError::internal(
          fmt::format("Got non-fragment id from merge result: {}", key)));
    }
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef rows, arrow(batch->drop_column(kFragmentIdColumn)));
    int64_t start = 0;
    while (start < rows->num_rows()) {
      const std::optional<uint64_t> key = keys->get(start);
      int64_t end = start + 1;
      while (end < rows->num_rows() && keys->get(end) == key) ++end;
      // Two empty keys compare equal, so the rows to insert stay in one group across batches. The
      // exchange clears `current_` first, so the group is handed over just once.
      if (current_ && current_->key != key) QUARN_TRY(emit(*std::exchange(current_, {})));
      if (!current_) current_ = RowGroup{key, {}};
      QUARN_ASSIGN_OR_RETURN(RecordBatchRef part, arrow(rows->slice(start, end - start)));
      current_->batches.push_back(std::move(part));
      start = end;
    }
    return {};
  }
  // The last group has no following key to close it, so the caller must fetch it here after the
  // last batch. Empty when no row came at all.
  std::optional<RowGroup> finish() { return std::exchange(current_, {}); }

 private:
  template <class T>
  static Result<T> arrow(columnar::Result<T> result) {
    if (!result) return std::unexpected(quarn_core::arrow_error_to_quarn_error(result.error()));
    return std::move(*result);
  }
  // The group still open, carried over from one batch to the next.
  std::optional<RowGroup> current_;
};

// The merged rows as a frame sorted by address, nulls (the rows to insert) first, with
// `_fragment_id` beside them.
Result<quarn_sql::SqlBatchStream> sorted_by_address(const quarn_sql::SessionContextRef& context,
                                                    columnar::SchemaRef schema,
                                                    quarn_sql::SqlBatchStream merged) {
  const auto sql = [](query::QueryError error) {
    return quarn_core::sql_error_to_quarn_error(std::move(error));
  };
  // The merged stream can be read only once, so the frame built on it is executed a single time,
  // at the end of this function.
  query::DataFrame frame(quarn_sql::one_shot_exec_new({std::move(schema), std::move(merged)}),
                         context);
  // Addresses are unsigned: dividing by 2^32 is the shift by 32 bits, and keeps nulls.
  auto with_ids = frame.with_column(
      std::string(kFragmentIdColumn),
      query::binary(query::col(std::string(quarn_core::kRowAddrColumn)), query::Operator::Divide,
                    query::lit(query::ScalarValue::uint64(uint64_t(1) << 32))));
  if (!with_ids) return std::unexpected(sql(std::move(with_ids).error()));
  // Ordering by the full address does two jobs: the rows of one fragment become neighbours, and
  // within a fragment they follow its row order. Nulls first puts the rows to insert into the
  // first group.
  auto sorted = with_ids->sort({query::SortKey{query::col(std::string(quarn_core::kRowAddrColumn)),
                                               /*ascending=*/true, /*nulls_first=*/true}});
  if (!sorted) return std::unexpected(sql(std::move(sorted).error()));
  auto stream = sorted->execute_stream();
  if (!stream) return std::unexpected(sql(std::move(stream).error()));
  return std::move(*stream);
}

struct FragmentOutcome {
  uint64_t id = 0;
  std::optional<Fragment> updated;  // none: every row deleted
};

}  // namespace

// Turns the ids the merger collected into addresses that name a fragment and an offset. Without
// stable row ids the two are the same and the set is returned as it is.
Result<quarn_core::RowIdTreeMap> row_ids_to_addresses(const Dataset& dataset,
                                                      const quarn_core::RowIdTreeMap& row_ids) {
  if (!has_stable_row_ids(dataset)) return row_ids;
  QUARN_ASSIGN_OR_RETURN(RowIdIndexPtr index, load_row_id_index(dataset));
  std::optional<std::vector<uint64_t>> ids = row_ids.row_ids();
  if (!index || !ids) {
    return std::unexpected(quarn_core::QuarnError::internal(
        "The row ids of a merge insert cannot be translated into row addresses"));
  }
  quarn_core::RowIdTreeMap addresses;
  for (uint64_t id : *ids) {
    std::optional<uint64_t> address = index->get(id);
    // Skipping an unknown id would leave a replaced row in the table next to its new copy, so the
    // whole merge fails instead.
    if (!address) {
      return std::unexpected(quarn_core::QuarnError::internal(fmt::format(
          "Row id {} of a merge insert is not in version {} of the table", id, dataset.version())));
    }
    addresses.insert(*address);
  }
  return addresses;
}

// The last file of a fragment is taken to hold the rewritten columns. Earlier files lose their
// claim to those ids: with fields {0, 1, 2} and then {1}, the first list becomes {0, -2, 2}. A
// reader looking for field 1 then finds it in the last file only, and the other ids keep their
// positions.
void retire_rewritten_field_ids(std::vector<Fragment>& fragments) {
  for (Fragment& fragment : fragments) {
    // With a single file there is no earlier copy of a column to retire.
    if (fragment.files.size() < 2) continue;
    const std::set<int32_t> rewritten(fragment.files.back().fields.begin(),
                                      fragment.files.back().fields.end());
    for (size_t i = 0; i + 1 < fragment.files.size(); ++i) {
      for (int32_t& id : fragment.files[i].fields) {
        if (rewritten.contains(id)) id = -2;
      }
    }
  }
}

// Sorts the merged rows by address, cuts them into one group per fragment plus one of rows to
// insert, and runs a blocking task for each group on the I/O pool. The tasks put their fragments
// into two shared collections, which are emptied once the tasks have all been joined.
Result<AddressUpdates> update_fragments_by_address(const DatasetPtr& dataset,
                                                   columnar::SchemaRef schema,
                                                   quarn_sql::BatchStream merged,
                                                   const quarn_sql::ExecutionOptions& options) {
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SessionContextRef context,
                         quarn_sql::shared_session_context(options));
  auto first_error = std::make_shared<FirstError>();
  // Prefers the error saved by `into_sql_stream` over the engine's version of it. The saved one is
  // moved out, so this is meant for the one error that ends the call.
  const auto merge_error = [&](query::QueryError error) -> quarn_core::QuarnError {
    std::lock_guard lock(first_error->mu);
    if (first_error->error) return std::move(*first_error->error);
    return quarn_core::sql_error_to_quarn_error(std::move(error));
  };
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlBatchStream sorted,
                         sorted_by_address(context, std::move(schema),
                                           into_sql_stream(std::move(merged), first_error)));

  // Indexed by id, because the groups come with nothing but a fragment id.
  std::unordered_map<uint64_t, DatasetFragment> fragments;
  for (DatasetFragment& fragment : dataset_fragments(*dataset)) {
    const uint64_t id = fragment.id();
    fragments.emplace(id, std::move(fragment));
  }
  QUARN_ASSIGN_OR_RETURN(size_t limit,
                         quarn_io::io_thread_count(dataset->object_store->io_parallelism));
  // At a limit of 0, `run_group` would wait for a task before it had started one.
  limit = std::max<size_t>(limit, 1);
  // Accounts for the rows held by waiting and running groups. `run_group` grows it by a group's
  // size and `take_one` shrinks it by the number the finished task returns.
  query::MemoryReservation reservation =
      query::MemoryConsumer("MergeInsert").register_with(context->memory_pool());
  auto updated = std::make_shared<SharedFragments>();
  auto inserted = std::make_shared<SharedFragments>();

  runtime::JoinSet<Result<size_t>> running;
  // Waits for one task and gives its memory back. It must not be called with nothing running,
  // since the joined value is dereferenced unchecked. Two kinds of failure are told apart: the
  // task did not finish, or it finished with an error.
  const auto take_one = [&]() -> Result<void> {
    auto joined = running.join_next();
    if (!*joined) return std::unexpected(quarn_core::join_error_to_quarn_error(joined->error()));
    if (!**joined) return std::unexpected(std::move(**joined).error());
    reservation.shrink(***joined);
    return {};
  };
  // Starts the task for one group once there is both a free slot and memory. Suppose the pool has
  // 100 MB to itself: after a group of 60 MB, a second of 60 MB waits until the first is done, and
  // one of 150 MB waits until nothing runs and then goes ahead unreserved.
  const auto run_group = [&](RowGroup group) -> Result<void> {
    size_t size = group.memory_size();
    while (true) {
      while (running.size() >= limit) QUARN_TRY(take_one());
      if (reservation.try_grow(size)) break;
      // With `size` set to 0 the task is told that nothing was reserved for it, so `take_one` does
      // not give back memory that was never taken.
      if (running.empty()) {
        // One group always goes ahead, however large, so the merge cannot stall.
        size = 0;
        break;
      }
      // A finished task frees memory, after which the reservation is tried again.
      QUARN_TRY(take_one());
    }
    if (!group.key) {
      running.spawn_blocking(quarn_io::io_pool(), [batches = std::move(group.batches), dataset,
                                                   inserted, size]() mutable {
        return write_unmatched_rows(std::move(batches), dataset, inserted, size);
      });
      return {};
    }
    auto found = fragments.find(*group.key);
    if (found == fragments.end()) {
      // No task will return this group's size, so its memory is given back here.
      if (size > 0) reservation.shrink(size);
      return std::unexpected(quarn_core::QuarnError::internal(
          fmt::format("Got non-existent fragment id from merge result: {}", *group.key)));
    }
    // The fragment is copied out of the map and the batches are moved, so the task shares neither
    // with this thread.
    running.spawn_blocking(
        quarn_io::io_pool(),
        [fragment = found->second, batches = std::move(group.batches), updated, size]() mutable {
          return rewrite_fragment_rows(std::move(fragment), std::move(batches), updated, size);
        });
    return {};
  };

  GroupCutter cutter;
  while (auto item = sorted.next()) {
    // Rows of the sorted stream arrive only after the merge below it has been read, so errors of
    // the merge also surface here.
    if (!item->has_value()) return std::unexpected(merge_error(std::move(*item).error()));
    QUARN_TRY(cutter.add(**item, run_group));
  }
  // Without this the rows of the highest fragment, or all rows of a merge that only inserts, would
  // be lost.
  if (std::optional<RowGroup> last = cutter.finish()) QUARN_TRY(run_group(std::move(*last)));
  while (!running.empty()) QUARN_TRY(take_one());

  // Taken only now that no task is running, since a running one could still add to either
  // collection.
  AddressUpdates out{updated->take(), inserted->take()};
  retire_rewritten_field_ids(out.updated_fragments);
  return out;
}

// Marks the addressed rows as deleted, one task per fragment concerned. Fragments come back either
// with a new deletion file or, when no row is left, as an id to remove. Addresses that match no
// fragment of this version make the call fail.
Result<RowDeletions> apply_row_deletions(const Dataset& dataset,
                                         const quarn_core::RowIdTreeMap& addresses) {
  std::map<uint32_t, std::vector<uint32_t>> offsets;
  for (const auto& [fragment, selection] : addresses.fragments()) {
    // A merge names single rows, so a selection of a whole fragment has no offsets to list and is
    // refused.
    if (selection.is_whole()) {
      return std::unexpected(quarn_core::QuarnError::internal(
          fmt::format("A merge insert would delete all of fragment {} by address", fragment)));
    }
    offsets.emplace(fragment, selection.offsets()->to_vector());
  }
  QUARN_ASSIGN_OR_RETURN(size_t limit,
                         quarn_io::io_thread_count(dataset.object_store->io_parallelism));

  RowDeletions out;
  runtime::JoinSet<Result<FragmentOutcome>> running;
  auto take_one = [&]() -> Result<void> {
    auto joined = running.join_next();
    if (!*joined) return std::unexpected(quarn_core::join_error_to_quarn_error(joined->error()));
    if (!**joined) return std::unexpected(std::move(**joined).error());
    FragmentOutcome outcome = std::move(***joined);
    // No fragment in the outcome means that all its rows are gone, so only the id is kept, for the
    // transaction to remove.
    if (outcome.updated) {
      out.updated_fragments.push_back(std::move(*outcome.updated));
    } else {
      out.removed_fragment_ids.push_back(outcome.id);
    }
    return {};
  };
  for (DatasetFragment& fragment : dataset_fragments(dataset)) {
    if (fragment.id() > UINT32_MAX) continue;  // no address can name it
    auto found = offsets.find(uint32_t(fragment.id()));
    // Fragments without deleted rows start no task and appear in neither list.
    if (found == offsets.end()) continue;
    while (running.size() >= limit) QUARN_TRY(take_one());
    running.spawn_blocking(quarn_io::io_pool(),
                           [fragment = std::move(fragment),
                            rows = std::move(found->second)]() -> Result<FragmentOutcome> {
                             QUARN_ASSIGN_OR_RETURN(
                                 std::optional<Fragment> updated,
                                 quarn_table::extend_fragment_deletions(fragment.fragment_dataset(),
                                                                        fragment.metadata, rows));
                             return FragmentOutcome{fragment.id(), std::move(updated)};
                           });
    // What is still in `offsets` after the loop names fragments this version lacks. With rows
    // listed for fragments 0 and 7 and only 0 and 1 in the table, 7 is left over and reported
    // below.
    offsets.erase(found);
  }
  if (!offsets.empty()) {
    return std::unexpected(quarn_core::QuarnError::internal(
        fmt::format("A merge insert deletes rows of fragment {}, which version {} does not have",
                    offsets.begin()->first, dataset.version())));
  }
  while (!running.empty()) QUARN_TRY(take_one());
  return out;
}

namespace {

// The target rows the merger replaced or deleted, marked in new deletion files. Called once
// the merger has seen every row; the merger's set is shared with nothing else by then.
Result<RowDeletions> delete_replaced_rows(const Dataset& dataset, DeletedRowSet& deleted) {
  // The lock covers the translation, which reads the shared set. It is released before the files
  // are written, as that step works on `addresses`, a set of its own.
  std::unique_lock lock(deleted.mu);
  QUARN_ASSIGN_OR_RETURN(quarn_core::RowIdTreeMap addresses,
                         row_ids_to_addresses(dataset, deleted.rows));
  lock.unlock();
  return apply_row_deletions(dataset, addresses);
}

// Blocks until the background task is done. A task that did not finish is reported as an error,
// like one that returned an error.
Result<RowDeletions> joined_deletions(runtime::Future<Result<RowDeletions>>& deleting) {
  auto joined = deleting.get();
  if (!joined) return std::unexpected(quarn_core::join_error_to_quarn_error(joined.error()));
  return std::move(*joined);
}

// Matched rows are rewritten in place; the target rows stay where they are.
Result<MergeInsertResult> merge_partial_source(const MergeInsertJob& job,
                                               quarn_sql::SqlBatchStream joined,
                                               BatchMerger merger) {
  // This path produces rewritten and new fragments only and has no step that marks target rows
  // deleted, so such a request is refused before any row is read.
  if (!job.params.unmatched_target_action.is_keep()) {
    return std::unexpected(
        quarn_core::QuarnError::not_supported(quarn_core::make_boxed_error(quarn_core::MessageError(
            "Deleting rows from the target table when there is no match in the source table is "
            "not supported when the source data has a different schema than the target data"))));
  }
  // The counters and the schema are taken out now, because `merger` is moved into the stream
  // below.
  const std::shared_ptr<MergeCounts> counts = merger.counts;
  const columnar::SchemaRef output_schema = merger.output_schema;
  QUARN_ASSIGN_OR_RETURN(
      AddressUpdates written,
      update_fragments_by_address(job.dataset, output_schema,
                                  merged_stream(std::move(joined), std::move(merger))));
  Update update;
  update.updated_fragments = std::move(written.updated_fragments);
  update.new_fragments = std::move(written.new_fragments);
  // Read only after the rewrite has returned: by then the stream was drained and the merger has
  // counted its last row.
  const MergeCounts::Values done = counts->get();
  update.inserted_keyed_rows = done.inserted_rows > 0;
  return MergeInsertResult{new_transaction(job.dataset->version(), std::move(update)), done};
}

}  // namespace

// The usual way in: joins first and then hands over to `merge_insert_joined`, which can also be
// given a stream that is already joined.
Result<MergeInsertResult> merge_insert_join(const MergeInsertJob& job,
                                            quarn_sql::SqlSchemaStream source) {
  QUARN_TRY(refuse_blob_columns(*job.dataset));
  // Kept before `source` is moved into the join, because the choice between the two paths depends
  // on the source's own schema.
  const columnar::SchemaRef source_schema = source.schema;
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlSchemaStream joined,
                         build_joined_stream(job, std::move(source)));
  return merge_insert_joined(job, source_schema, std::move(joined));
}

Result<MergeInsertResult> merge_insert_joined(const MergeInsertJob& job,
                                              const columnar::SchemaRef& source_schema,
                                              quarn_sql::SqlSchemaStream joined) {
  const Dataset& dataset = *job.dataset;
  QUARN_TRY(refuse_blob_columns(dataset));
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema converted,
                         quarn_core::schema_from_arrow(*source_schema));
  // Decides the path. A source that does not fit the table's schema, for example one with only the
  // key and one other column, cannot supply whole new rows for matched targets.
  const bool full = quarn_core::schema_compatible(converted, dataset.manifest->schema, {});
  // The row address is needed only for rewriting in place, where it says which fragment and row an
  // output belongs to.
  QUARN_ASSIGN_OR_RETURN(BatchMerger merger,
                         merge_condition_check(job.params, source_schema, /*with_row_addr=*/!full));
  if (!full) return merge_partial_source(job, std::move(joined.batches), std::move(merger));
  // Shared with the merger, which fills both while the stream is read; they are copied out before
  // it is moved.
  const std::shared_ptr<DeletedRowSet> deleted = merger.deleted_row_set;
  const std::shared_ptr<MergeCounts> counts = merger.counts;
  const columnar::SchemaRef output_schema = merger.output_schema;

  // The deletion files are written while the new data file is finished (its last pages,
  // its sync and its rename): both only have to be durable before the manifest naming them.
  std::optional<runtime::Future<Result<RowDeletions>>> deleting;
  // `deleting` is filled by the callback when the joined stream ends, from inside the pull that
  // finds the end. It is declared before the stream because the callback holds it by reference.
  // The background task has its own shared pointers to the snapshot and the set.
  WriteStream merged{
      output_schema,
      merged_stream(std::move(joined.batches), std::move(merger),
                    [&deleting, snapshot = job.dataset, deleted] {
                      deleting.emplace(quarn_io::io_pool().spawn_blocking([snapshot, deleted] {
                        return delete_replaced_rows(*snapshot, *deleted);
                      }));
                    })};
  // The result is kept and not returned at once on failure, because a deletion task may already be
  // running and has to be joined first.
  Result<NewFragments> written =
      write_new_fragments(&dataset, dataset.object_store, dataset.base, dataset.manifest->schema,
                          std::move(merged), write_settings_default());
  // Nothing of the deletions outlives this call, whatever the write's outcome; a writer that
  // stopped pulling before the end leaves them to be made here.
  Result<RowDeletions> deletions = deleting  ? joined_deletions(*deleting)
                                   : written ? delete_replaced_rows(dataset, *deleted)
                                             : Result<RowDeletions>(RowDeletions{});
  // When both steps failed, the write's error is the one reported.
  if (!written) return std::unexpected(std::move(written).error());
  if (written->blobs) {
    return std::unexpected(
        quarn_core::QuarnError::internal("A merge insert wrote a part of the blob storage class"));
  }
  if (!deletions) return std::unexpected(std::move(deletions).error());

  // An updated row is a deletion in its old fragment plus a row in a new one. Both go into the
  // same transaction, so a version of the table shows either the old row or the new one.
  Update update;
  update.removed_fragment_ids = std::move(deletions->removed_fragment_ids);
  update.updated_fragments = std::move(deletions->updated_fragments);
  update.new_fragments = std::move(written->fragments);
  const MergeCounts::Values done = counts->get();
  // Records whether source-only rows went in; such rows can clash with equal keys that another
  // writer adds at the same time.
  update.inserted_keyed_rows = done.inserted_rows > 0;
  return MergeInsertResult{new_transaction(dataset.version(), std::move(update)), done};
}

namespace {

// How often a merge runs in all when concurrent commits keep adding rows under its keys.
constexpr int kKeyedInsertRuns = 10;

// The source's batches as the merge reads them, kept so that a merge that has to run again
// on a newer version reads the same rows.
struct RecordedSource {
  columnar::SchemaRef schema;
  std::vector<RecordBatchRef> batches;
  // Stays false after a read error or an early stop. A second run would then see only part of the
  // source, so `execute_merge_insert` does not start one.
  bool complete = false;  // the source's end was read
};

// Passes the source through unchanged and keeps a reference to each batch on the way. The recorded
// batches stay in memory until the merge is over.
class RecordingReader final : public quarn_sql::SyncBatchReader {
 public:
  RecordingReader(std::unique_ptr<quarn_sql::SyncBatchReader> inner,
                  std::shared_ptr<RecordedSource> recorded)
      : inner_(std::move(inner)), recorded_(std::move(recorded)) {
    // Uses the member and not the parameter, which has been moved from by now.
    recorded_->schema = inner_->schema();
  }
  columnar::SchemaRef schema() const override { return recorded_->schema; }
  Result<RecordBatchRef> next() override {
    Result<RecordBatchRef> batch = inner_->next();
    if (batch && *batch) recorded_->batches.push_back(*batch);
    // A result without an error but with a null batch marks the end of the source.
    if (batch && !*batch) recorded_->complete = true;
    return batch;
  }

 private:
  std::unique_ptr<quarn_sql::SyncBatchReader> inner_;
  std::shared_ptr<RecordedSource> recorded_;
};

// Reads a recorded source from its first batch. The position belongs to the reader, so each
// further run takes a new one over the same record.
class ReplayReader final : public quarn_sql::SyncBatchReader {
 public:
  explicit ReplayReader(std::shared_ptr<const RecordedSource> recorded)
      : recorded_(std::move(recorded)) {}
  columnar::SchemaRef schema() const override { return recorded_->schema; }
  Result<RecordBatchRef> next() override {
    // Ends as the recorded source did, with a null batch.
    if (next_ == recorded_->batches.size()) return RecordBatchRef();
    return recorded_->batches[next_++];
  }

 private:
  std::shared_ptr<const RecordedSource> recorded_;
  size_t next_ = 0;
};

// One full attempt against one snapshot. The job is built anew each time, because its conditions
// are planned against the schema of that snapshot and its transaction is based on that version.
Result<MergeInsertOutcome> merge_and_commit(DatasetPtr snapshot, const MergeInsertRequest& request,
                                            std::unique_ptr<quarn_sql::SyncBatchReader> data) {
  QUARN_ASSIGN_OR_RETURN(MergeInsertJob job, build_merge_insert_job(snapshot, request));
  quarn_sql::SqlSchemaStream source = quarn_sql::reader_into_stream(std::move(data));
  QUARN_ASSIGN_OR_RETURN(MergeInsertResult merged, merge_insert_join(job, std::move(source)));
  CommitRequest commit;
  // The last use of `snapshot` here; the job holds its own reference.
  commit.destination = std::move(snapshot);
  commit.commit_settings.num_retries = kWriteCommitAttempts;
  QUARN_ASSIGN_OR_RETURN(Dataset committed,
                         commit_builder_execute(std::move(commit), merged.transaction));
  return MergeInsertOutcome{std::move(committed), merged.counts};
}

}  // namespace

Result<MergeInsertOutcome> execute_merge_insert(DatasetPtr snapshot,
                                                const MergeInsertRequest& request,
                                                std::unique_ptr<quarn_sql::SyncBatchReader> data) {
  auto recorded = std::make_shared<RecordedSource>();
  std::unique_ptr<quarn_sql::SyncBatchReader> source =
      std::make_unique<RecordingReader>(std::move(data), recorded);
  for (int run = 1;; ++run) {
    Result<MergeInsertOutcome> outcome = merge_and_commit(snapshot, request, std::move(source));
    // Another run is worth it only for a clash of inserted keys with the whole source on record.
    // Any other error, and the outcome of the tenth run, goes to the caller as it is.
    if (outcome || run == kKeyedInsertRuns || !recorded->complete ||
        !is_inserted_keys_conflict(outcome.error())) {
      return outcome;
    }
    // Another writer added rows that may hold our new keys: match them this time.
    Dataset latest = *snapshot;
    // Say key 5 was source-only at version 3 and another writer added it in version 4. Merged
    // against version 3 again it would be inserted a second time; against the latest version it is
    // matched.
    QUARN_TRY(checkout_latest(latest));
    snapshot = std::make_shared<const Dataset>(std::move(latest));
    // The first reader was used up by the failed run, so the rows now come from the record, which
    // replaying does not change.
    source = std::make_unique<ReplayReader>(recorded);
  }
}

}  // namespace quarn
