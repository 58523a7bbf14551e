/*
 * Drives a compaction from plan to commit. `compact_files` copies the dataset into a shared
 * snapshot, feeds the planned tasks to a join set and collects their results in the order they
 * finish; `commit_compaction` turns those results into one transaction. Between the two, the kind
 * of row ids picks the path: stable ids need only new fragment ids, while row addresses need the
 * tasks' address maps merged and handed to an index remapper. Either step has to be done before
 * the transaction is built, since it fills in the ids that the transaction carries.
 */
#include "quarn/dataset/optimize/commit.h"

#include <memory>
#include <utility>

#include "platform/runtime/join_set.h"
#include "quarn-core/compute_pool.h"
#include "quarn-io/io_pool.h"
#include "quarn/commit.h"
#include "quarn/transaction.h"

namespace quarn {

Result<CompactionMetrics> compact_files(Dataset& dataset, CompactionSettings settings,
                                        IndexRemapperFactoryPtr remapper) {
  QUARN_TRY(validate_compaction_settings(settings));
  // Refused before planning reads anything: nothing of such a table can be rewritten.
  QUARN_TRY(check_compactable(dataset));
  // From here on `plan.settings` is used and not the argument, since planning may have adjusted
  // them.
  QUARN_ASSIGN_OR_RETURN(CompactionPlan plan, plan_compaction(dataset, settings));
  if (plan.tasks.empty()) return CompactionMetrics{};

  // The tasks read the planned version whatever happens to `dataset` meanwhile.
  auto planned = std::make_shared<const Dataset>(dataset);
  size_t limit = 0;
  if (plan.settings.task_concurrency) {
    limit = size_t(*plan.settings.task_concurrency);
  } else {
    QUARN_ASSIGN_OR_RETURN(limit, quarn_core::compute_thread_count());
  }
  // A limit of 0 would make the wait loop below true on an empty set, and `take_one` would then
  // have nothing to join.
  limit = std::max<size_t>(limit, 1);

  std::vector<RewriteResult> results;
  results.reserve(plan.tasks.size());
  runtime::JoinSet<Result<RewriteResult>> running;
  // Needs a non-empty set, since the outer optional is dereferenced unchecked. Inside it lie two
  // separate failures: the join's own, when the task did not run to its end, and the error that
  // the task returned.
  const auto take_one = [&]() -> Result<void> {
    auto joined = running.join_next();
    if (!*joined) return std::unexpected(quarn_core::join_error_to_quarn_error(joined->error()));
    if (!**joined) return std::unexpected(std::move(**joined).error());
    results.push_back(std::move(***joined));
    return {};
  };
  auto task_settings = std::make_shared<const CompactionSettings>(plan.settings);
  const auto run_all = [&]() -> Result<void> {
    // With a limit of 2 and five tasks, the third is spawned only after one of the first two has
    // been joined, whichever finishes first.
    for (CompactionTask& task : plan.tasks) {
      while (running.size() >= limit) QUARN_TRY(take_one());
      // The closure owns its task and shares the snapshot and settings, so it holds no reference
      // to this stack frame.
      running.spawn_blocking(quarn_io::io_pool(),
                             [planned, task = std::move(task), task_settings]() {
                               return rewrite_task(*planned, task, *task_settings);
                             });
    }
    while (!running.empty()) QUARN_TRY(take_one());
    return {};
  };
  // Collecting the loop in one lambda brings each early return through this one place, where the
  // set is shut down.
  if (Result<void> ran = run_all(); !ran) {
    // The tasks not yet started never start; those running are waited for and their results
    // dropped, so that nothing of this compaction writes after it has returned.
    running.shutdown();
    return std::unexpected(std::move(ran).error());
  }
  return commit_compaction(dataset, std::move(results), std::move(remapper), plan.settings);
}

Result<CompactionMetrics> commit_compaction(Dataset& dataset, std::vector<RewriteResult> results,
                                            IndexRemapperFactoryPtr remapper,
                                            const CompactionSettings& /*settings*/) {
  CompactionMetrics metrics;
  if (results.empty()) return metrics;
  const bool stable = uses_stable_row_ids(*dataset.manifest);

  Rewrite rewrite;
  RowAddressMap combined;
  if (!stable) {
    size_t entries = 0;
    for (const RewriteResult& result : results) entries += result.row_address_map.size();
    combined.reserve(entries);
  }
  for (RewriteResult& result : results) {
    metrics += result.metrics;
    // Tasks never share old fragments, so their keys are disjoint.
    if (!stable) combined.merge(result.row_address_map);
    rewrite.groups.push_back(
        RewriteGroup{std::move(result.planned_fragments), std::move(result.new_fragments)});
  }

  if (stable) {
    // The new fragments are copied into one flat list for a single reservation, then the ids are
    // written back in the same nested order. With groups of two and three fragments, `all[0..1]`
    // go to the first and `all[2..4]` to the second.
    std::vector<Fragment> all;
    for (const RewriteGroup& group : rewrite.groups)
      all.insert(all.end(), group.new_fragments.begin(), group.new_fragments.end());
    QUARN_TRY(reserve_fragment_ids(dataset, all));
    size_t next = 0;
    for (RewriteGroup& group : rewrite.groups) {
      for (Fragment& fragment : group.new_fragments) fragment.id = all[next++].id;
    }
  } else {
    // Allocated once and never destroyed, so the reference stays valid during program exit.
    static const DefaultIndexRemapperFactory& kDefault = *new DefaultIndexRemapperFactory();
    const IndexRemapperFactory& factory = remapper ? *remapper : kDefault;
    QUARN_ASSIGN_OR_RETURN(std::unique_ptr<IndexRemapper> indices, factory.create_remapper(dataset));
    // The remapper uses these old fragment ids to tell which indexes are touched; the address map
    // says where their rows went.
    std::vector<uint64_t> affected;
    for (const RewriteGroup& group : rewrite.groups) {
      for (const Fragment& fragment : group.old_fragments) affected.push_back(fragment.id);
    }
    QUARN_ASSIGN_OR_RETURN(auto pairs, indices->remap_indices(combined, affected));
    for (const auto& [old_id, new_id] : pairs)
      rewrite.rewritten_indices.push_back(RewrittenIndex{old_id, new_id});
  }

  const Transaction transaction = new_transaction(dataset.version(), std::move(rewrite));
  QUARN_TRY(commit_and_checkout(dataset, transaction, CommitConfig{}.num_retries));
  return metrics;
}

}  // namespace quarn
