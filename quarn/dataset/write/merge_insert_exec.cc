#include "quarn/dataset/write/merge_insert_exec.h"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "platform/runtime/join_set.h"
#include "quarn-core/datatypes/compare.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/storage_options.h"
#include "quarn-table/fragment_ops.h"
#include "quarn/dataset/fragment.h"
#include "quarn/dataset/rowids.h"
#include "quarn/dataset/write/commit.h"
#include "quarn/dataset/write/merge_insert_join.h"
#include "quarn/dataset/write/merge_insert_merger.h"
#include "quarn/dataset/write/write.h"

namespace quarn {

namespace {

using columnar::RecordBatchRef;
using quarn_table::Fragment;

// The merger's output, batch by batch, as the writer pulls it. Empty outputs are left out:
// they hold nothing to write.
quarn_sql::BatchStream merged_stream(quarn_sql::SqlBatchStream joined, BatchMerger merger) {
  return quarn_sql::BatchStream::from_fn(
      [joined = std::move(joined), merger = std::move(merger),
       pending = std::deque<RecordBatchRef>(),
       failed = false]() mutable -> runtime::StreamItem<RecordBatchRef, quarn_core::QuarnError> {
        while (pending.empty()) {
          if (failed) return std::nullopt;
          auto item = joined.next();
          if (!item) return std::nullopt;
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

bool has_stable_row_ids(const Dataset& dataset) {
  return (dataset.manifest->reader_feature_flags & quarn_table::kFlagStableRowIds) != 0;
}

Result<void> refuse_blob_columns(const Dataset& dataset) {
  auto [main, blobs] = quarn_core::schema_split_by_storage_class(dataset.manifest->schema);
  if (!blobs) return {};
  return std::unexpected(
      quarn_core::QuarnError::not_supported(quarn_core::make_boxed_error(quarn_core::MessageError(
          "Merge insert does not support tables with columns of the blob storage class"))));
}

struct FragmentOutcome {
  uint64_t id = 0;
  std::optional<Fragment> updated;  // none: every row deleted
};

}  // namespace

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
    if (!address) {
      return std::unexpected(quarn_core::QuarnError::internal(fmt::format(
          "Row id {} of a merge insert is not in version {} of the table", id, dataset.version())));
    }
    addresses.insert(*address);
  }
  return addresses;
}

Result<RowDeletions> apply_row_deletions(const Dataset& dataset,
                                         const quarn_core::RowIdTreeMap& addresses) {
  std::map<uint32_t, std::vector<uint32_t>> offsets;
  for (const auto& [fragment, selection] : addresses.fragments()) {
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

Result<MergeInsertResult> merge_insert_join(const MergeInsertJob& job,
                                            quarn_sql::SqlSchemaStream source) {
  QUARN_TRY(refuse_blob_columns(*job.dataset));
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
  const bool full = quarn_core::schema_compatible(converted, dataset.manifest->schema, {});
  QUARN_ASSIGN_OR_RETURN(BatchMerger merger,
                         merge_condition_check(job.params, source_schema, /*with_row_addr=*/!full));
  if (!full) {
    return std::unexpected(
        quarn_core::QuarnError::not_supported(quarn_core::make_boxed_error(quarn_core::MessageError(
            "Merge insert of a source that carries only some of the table's columns is not "
            "supported yet"))));
  }
  const std::shared_ptr<DeletedRowSet> deleted = merger.deleted_row_set;
  const std::shared_ptr<MergeCounts> counts = merger.counts;
  const columnar::SchemaRef output_schema = merger.output_schema;

  WriteStream merged{output_schema, merged_stream(std::move(joined.batches), std::move(merger))};
  QUARN_ASSIGN_OR_RETURN(
      NewFragments written,
      write_new_fragments(&dataset, dataset.object_store, dataset.base, dataset.manifest->schema,
                          std::move(merged), write_settings_default()));
  if (written.blobs) {
    return std::unexpected(
        quarn_core::QuarnError::internal("A merge insert wrote a part of the blob storage class"));
  }

  // The stream and its merger are gone: these are the only holders left.
  Result<quarn_core::RowIdTreeMap> translated = [&] {
    std::lock_guard lock(deleted->mu);
    return row_ids_to_addresses(dataset, deleted->rows);
  }();
  QUARN_ASSIGN_OR_RETURN(quarn_core::RowIdTreeMap addresses, std::move(translated));
  QUARN_ASSIGN_OR_RETURN(RowDeletions deletions, apply_row_deletions(dataset, addresses));

  Update update;
  update.removed_fragment_ids = std::move(deletions.removed_fragment_ids);
  update.updated_fragments = std::move(deletions.updated_fragments);
  update.new_fragments = std::move(written.fragments);
  return MergeInsertResult{new_transaction(dataset.version(), std::move(update)), counts->get()};
}

Result<MergeInsertOutcome> execute_merge_insert(DatasetPtr snapshot,
                                                const MergeInsertRequest& request,
                                                std::unique_ptr<quarn_sql::SyncBatchReader> data) {
  QUARN_ASSIGN_OR_RETURN(MergeInsertJob job, build_merge_insert_job(snapshot, request));
  quarn_sql::SqlSchemaStream source = quarn_sql::reader_into_stream(std::move(data));
  QUARN_ASSIGN_OR_RETURN(MergeInsertResult merged, merge_insert_join(job, std::move(source)));
  CommitRequest commit;
  commit.destination = std::move(snapshot);
  commit.commit_settings.num_retries = kWriteCommitAttempts;
  QUARN_ASSIGN_OR_RETURN(Dataset committed,
                         commit_builder_execute(std::move(commit), merged.transaction));
  return MergeInsertOutcome{std::move(committed), merged.counts};
}

}  // namespace quarn
