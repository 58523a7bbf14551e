#include "quarn/dataset/optimize/compaction_plan.h"

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "quarn-core/roaring_bitmap.h"
#include "quarn-io/encodings/page_util.h"
#include "quarn-io/storage_options.h"
#include "quarn/dataset/indices.h"
#include "quarn/index/prefilter.h"
#include "quarn/manifest_builder.h"

namespace quarn {

using quarn_core::Bitmap32;
using RowStatistics = DatasetFragment::RowStatistics;

namespace {

// Per index of the version's list, in list order, the fragment ids it covers. An index
// that records no set covers what its own version held; those versions are opened once.
Result<std::vector<Bitmap32>> index_fragment_sets(const Dataset& dataset) {
  QUARN_ASSIGN_OR_RETURN(IndexListPtr indices, load_indices(dataset));
  std::vector<Bitmap32> sets;
  sets.reserve(indices->size());
  std::map<uint64_t, quarn_table::ManifestPtr> versions{{dataset.version(), dataset.manifest}};
  for (const IndexMetadata& index : *indices) {
    if (index.fragment_bitmap) {
      QUARN_ASSIGN_OR_RETURN(Bitmap32 set, parse_fragment_bitmap(*index.fragment_bitmap));
      sets.push_back(std::move(set));
      continue;
    }
    auto found = versions.find(index.dataset_version);
    if (found == versions.end()) {
      QUARN_ASSIGN_OR_RETURN(Dataset built_on, dataset.checkout_version(index.dataset_version));
      found = versions.emplace(index.dataset_version, built_on.manifest).first;
    }
    // The same coverage rule as the prefilter's: every id up to the version's largest.
    QUARN_ASSIGN_OR_RETURN(Bitmap32 set, covered_fragments(*found->second, index));
    sets.push_back(std::move(set));
  }
  return sets;
}

std::vector<size_t> coverage_key(uint64_t fragment_id, const std::vector<Bitmap32>& sets) {
  std::vector<size_t> key;
  // Index sets hold 32-bit ids: a larger fragment id is covered by none.
  if (fragment_id > std::numeric_limits<uint32_t>::max()) return key;
  for (size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].contains(uint32_t(fragment_id))) key.push_back(i);
  }
  return key;
}

// The physical rows `physical_rows` answers without a read: the recorded count, trusted
// under a writer version, of a fragment with data files (one without fails there).
std::optional<uint64_t> recorded_physical_rows(const quarn_table::Manifest& manifest,
                                               const quarn_table::Fragment& fragment) {
  if (fragment.files.empty() || !manifest.writer_version) return std::nullopt;
  return fragment.physical_rows;
}

// The counts of a fragment the manifest answers whole; none when something must be read.
std::optional<RowStatistics> recorded_counts(const quarn_table::Manifest& manifest,
                                             const quarn_table::Fragment& fragment) {
  const std::optional<uint64_t> physical = recorded_physical_rows(manifest, fragment);
  if (!physical) return std::nullopt;
  if (!fragment.deletion_file) return RowStatistics{*physical, 0};
  if (!fragment.deletion_file->num_deleted_rows) return std::nullopt;
  return RowStatistics{*physical, *fragment.deletion_file->num_deleted_rows};
}

// A bin that rewrites something: two or more fragments, or one deletion-heavy fragment.
bool bin_changes_something(const CandidateBin& bin) {
  if (bin.entries.empty()) return false;
  return bin.entries.size() > 1 || bin.entries.front().candidacy == Candidacy::DeletionHeavy;
}

}  // namespace

Result<void> validate_compaction_settings(CompactionSettings& settings) {
  if (settings.target_fragment_rows == 0) {
    return std::unexpected(
        quarn_core::invalid_input_error("target_fragment_rows must be at least 1"));
  }
  if (settings.task_concurrency && *settings.task_concurrency == 0) {
    return std::unexpected(quarn_core::invalid_input_error("task_concurrency must be at least 1"));
  }
  // A NaN compares false and leaves the flag as it is.
  if (settings.materialize_deletions && settings.deletion_threshold >= 1.0f) {
    settings.materialize_deletions = false;
  }
  return {};
}

std::optional<Candidacy> fragment_candidacy(const RowStatistics& counts,
                                            const CompactionSettings& settings) {
  if (settings.materialize_deletions && deleted_share(counts) > settings.deletion_threshold) {
    return Candidacy::DeletionHeavy;
  }
  if (counts.physical_rows < settings.target_fragment_rows) return Candidacy::Undersized;
  return std::nullopt;
}

std::vector<CandidateBin> split_candidate_bin(CandidateBin bin, uint64_t target) {
  std::vector<CandidateBin> out;
  const size_t n = bin.entries.size();
  // rest[i]: the live rows of the entries from i on.
  std::vector<uint64_t> rest(n + 1, 0);
  for (size_t i = n; i-- > 0;) rest[i] = rest[i + 1] + bin.entries[i].live_rows;
  size_t start = 0;
  while (start < n) {
    size_t end = start;
    uint64_t taken = 0;
    while (end < n && taken < target) taken += bin.entries[end++].live_rows;
    // Cut only where the rest can still make a full bin; else the rest joins the taken.
    if (end == n || rest[end] < target) end = n;
    CandidateBin& piece = out.emplace_back();
    piece.coverage_key = bin.coverage_key;
    piece.entries.assign(std::make_move_iterator(bin.entries.begin() + start),
                         std::make_move_iterator(bin.entries.begin() + end));
    start = end;
  }
  return out;
}

Result<CompactionPlan> plan_compaction(const Dataset& dataset, CompactionSettings settings) {
  QUARN_TRY(validate_compaction_settings(settings));
  QUARN_ASSIGN_OR_RETURN(std::vector<Bitmap32> index_sets, index_fragment_sets(dataset));

  auto shared = std::make_shared<const Dataset>(dataset);
  const quarn_table::FragmentList fragments = shared->manifest->fragments;
  const quarn_table::Manifest& manifest = *shared->manifest;
  // Most counts come from the manifest and cost nothing; only the fragments that must read
  // go to the storage pool. Only those can fail, so their first error in fragment order is
  // the first error of all.
  std::vector<RowStatistics> counts(fragments->size());
  std::vector<size_t> to_read;
  for (size_t i = 0; i < fragments->size(); ++i) {
    if (std::optional<RowStatistics> recorded = recorded_counts(manifest, (*fragments)[i])) {
      counts[i] = *recorded;
    } else {
      to_read.push_back(i);
    }
  }
  if (!to_read.empty()) {
    QUARN_ASSIGN_OR_RETURN(size_t parallelism,
                           quarn_io::io_thread_count(shared->object_store->io_parallelism));
    auto indices = std::make_shared<const std::vector<size_t>>(std::move(to_read));
    // The reads own what they touch: a failure abandons the others still running.
    auto read_counts = [shared, fragments, indices](size_t k) -> Result<RowStatistics> {
      const DatasetFragment fragment{(*fragments)[(*indices)[k]], shared};
      // Only the deletion file to read: no second task for it.
      if (auto physical = recorded_physical_rows(*shared->manifest, fragment.metadata)) {
        QUARN_ASSIGN_OR_RETURN(uint64_t deleted, fragment.count_deletions());
        return RowStatistics{*physical, deleted};
      }
      return fragment.row_statistics();
    };
    QUARN_ASSIGN_OR_RETURN(
        std::vector<RowStatistics> read,
        quarn_io::read_in_order<RowStatistics>(indices->size(), parallelism, read_counts));
    for (size_t k = 0; k < indices->size(); ++k) counts[(*indices)[k]] = read[k];
  }

  std::vector<CandidateBin> bins;
  std::optional<CandidateBin> open;
  for (size_t i = 0; i < fragments->size(); ++i) {
    const quarn_table::Fragment& fragment = (*fragments)[i];
    const std::optional<Candidacy> candidacy = fragment_candidacy(counts[i], settings);
    if (!candidacy) {
      if (open) bins.push_back(std::move(*open));
      open.reset();
      continue;
    }
    std::vector<size_t> key = coverage_key(fragment.id, index_sets);
    if (open && open->coverage_key != key) {
      bins.push_back(std::move(*open));
      open.reset();
    }
    if (!open) {
      open.emplace();
      open->coverage_key = std::move(key);
    }
    open->entries.push_back({DatasetFragment{fragment, shared}, *candidacy, counts[i].live_rows()});
  }
  if (open) bins.push_back(std::move(*open));

  CompactionPlan plan;
  plan.read_version = dataset.version();
  plan.settings = settings;
  for (CandidateBin& bin : bins) {
    if (!bin_changes_something(bin)) continue;
    for (CandidateBin& piece : split_candidate_bin(std::move(bin), settings.target_fragment_rows)) {
      CompactionTask& task = plan.tasks.emplace_back();
      task.fragments.reserve(piece.entries.size());
      for (CandidateBin::Entry& entry : piece.entries) {
        task.fragments.push_back(std::move(entry.fragment));
      }
    }
  }
  return plan;
}

}  // namespace quarn
