/*
 * Works out which rows of one dataset version an index search may return. `DatasetPrefilter::make`
 * resolves the covered fragments, `build_deletion_mask` checks them against the manifest and picks
 * one of two mask forms, and the chosen work is spawned beside the filter's load. `address_form`
 * blocks deleted row addresses, while `stable_form` allows live ids and goes through the session
 * cache. `wait_for_ready` intersects the loaded masks into `combined_mask_`, the one member that
 * changes after construction, guarded by `mu_`. `mask` and `selected_positions` read that result,
 * so they need a successful wait first.
 */
#include "quarn/index/prefilter.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "quarn-core/compute_pool.h"
#include "quarn-io/encodings/page_util.h"
#include "quarn-io/storage_options.h"
#include "quarn-table/rowids.h"
#include "quarn-table/rowids_edit.h"
#include "quarn/dataset/fragment.h"
#include "quarn/dataset/rowids.h"
#include "quarn/manifest_builder.h"
#include "quarn/session.h"

namespace quarn {

using quarn_core::Bitmap32;
using quarn_core::RowIdMask;
using quarn_core::RowIdTreeMap;

namespace {

inline constexpr std::string_view kRowIdMaskKey = "row_id_mask";  // cache key only

// The cache record of a version's stable-form allow list.
struct CachedRowIdMask {
  // Must not be null, since `deep_size` dereferences it.
  RowIdMaskPtr mask;
  uint64_t deep_size() const { return sizeof(*this) + mask->deep_size(); }
};

// The version is part of the key, so a commit that deletes rows is looked up under a new key and
// an older mask is not served for it. Version 7 gives the child `row_id_mask7`.
quarn_io::Path stable_mask_key(const Dataset& dataset) {
  return dataset.base.child(std::string(kRowIdMaskKey) + std::to_string(dataset.version()));
}

Result<size_t> load_parallelism(const Dataset& dataset) {
  return quarn_io::io_thread_count(dataset.object_store->io_parallelism);
}

// A null vector yields an empty bitmap, so its fragment has no blocked row.
Bitmap32 deleted_offsets(const DeletionVectorPtr& vector) {
  return vector ? vector->to_bitmap() : Bitmap32();
}

// Every id in `deleted` must be a fragment of this dataset, because `by_id.at` throws for an
// unknown one. `build_deletion_mask` takes the ids from the same manifest. Ids in `missing` are
// never looked up.
Result<RowIdMaskPtr> address_form(DatasetPtr dataset, std::vector<uint32_t> deleted,
                                  std::vector<uint32_t> missing) {
  std::unordered_map<uint32_t, DatasetFragment> by_id;
  for (DatasetFragment& fragment : dataset_fragments(*dataset)) {
    by_id.emplace(uint32_t(fragment.id()), std::move(fragment));
  }
  QUARN_ASSIGN_OR_RETURN(size_t parallelism, load_parallelism(*dataset));
  // Results come back in the order of `deleted`, whatever order the reads finish in. The loop
  // below relies on that to pair `offsets[i]` with `deleted[i]`.
  QUARN_ASSIGN_OR_RETURN(std::vector<Bitmap32> offsets,
                         quarn_io::read_in_order<Bitmap32>(
                             deleted.size(), parallelism, [&](size_t i) -> Result<Bitmap32> {
                               QUARN_ASSIGN_OR_RETURN(DeletionVectorPtr vector,
                                                      by_id.at(deleted[i]).load_deletion_vector());
                               return deleted_offsets(vector);
                             }));
  RowIdTreeMap block;
  for (size_t i = 0; i < deleted.size(); ++i)
    block.insert_bitmap(deleted[i], std::move(offsets[i]));
  // A gone fragment has no metadata left to give a row count, so the block covers every offset
  // under its id.
  for (uint32_t id : missing) block.insert_whole_fragment(id);
  return std::make_shared<const RowIdMask>(RowIdMask::block(std::move(block)));
}

// The ids of a range segment at sequence positions [first, first + len) less the deleted
// positions, when the range lies under one fragment key: a range bitmap with the deleted
// few taken out, so the cost follows the deletions, not the rows.
std::optional<RowIdTreeMap> live_range(const quarn_table::U64Segment& segment, uint64_t first,
                                       const Bitmap32& deleted) {
  const auto* range = std::get_if<quarn_table::U64Segment::Range>(&segment.kind);
  // No value means "use the general path", not "no live rows". The empty range must be caught
  // here, before `end - 1` is formed, which would wrap for an end of 0.
  if (range == nullptr || range->start >= range->end) return std::nullopt;
  const uint32_t key = quarn_core::row_address_fragment(range->start);
  // The end is exclusive, so the last id is tested instead. A range from 2^32 - 2 to 2^32 still
  // lies under key 0 and stays on this path.
  if (quarn_core::row_address_fragment(range->end - 1) != key) return std::nullopt;
  // Held in 64 bits because `low` plus the length can reach 2^32 when the range runs up to the end
  // of its key.
  const uint64_t low = quarn_core::row_address_offset(range->start);
  Bitmap32 offsets = Bitmap32::from_range(low, low + (range->end - range->start));
  const uint64_t last = first + (range->end - range->start);
  deleted.for_each([&](uint32_t position) {
    // Turns a sequence position into an offset under the key. For ids 10 to 13 starting at
    // position 0, deleted position 1 removes offset 10 + 1 - 0 = 11. Positions of other segments
    // are passed over.
    if (position >= first && position < last) offsets.remove(uint32_t(low + position - first));
  });
  RowIdTreeMap out;
  out.insert_bitmap(key, std::move(offsets));
  return out;
}

// The ids of any segment at sequence positions [first, first + len) less the deleted
// positions: the segment's set less the ids found at the deleted positions, one walk that
// skips between them, so nothing costs one step per id.
RowIdTreeMap live_segment(const quarn_table::U64Segment& segment, uint64_t first,
                          const Bitmap32& deleted) {
  RowIdTreeMap out = quarn_table::row_id_tree_map_from_segment(segment);
  const uint64_t last = first + quarn_table::row_id_segment_len(segment);
  RowIdTreeMap gone;
  quarn_table::RowIdSegmentIter it(segment);
  uint64_t at = first;
  // Positions must arrive in ascending order: the iterator only moves forward, and `position - at`
  // is unsigned. The first position past the segment ends the walk.
  deleted.for_each_while([&](uint32_t position) {
    if (position >= last) return false;
    if (position >= first) {
      // `at` is the position the iterator would yield next. With ids 20 22 23 25 from position 0
      // and deletions 0 and 2, the first step skips 0 and takes 20, the second skips 2 - 1 = 1 and
      // takes 23, leaving 22 and 25.
      it.skip(position - at);
      if (auto id = it.next()) gone.insert(*id);
      at = uint64_t{position} + 1;
    }
    return true;
  });
  if (!gone.empty()) out.subtract_in_place(gone);
  return out;
}

// One fragment's live row ids as a map: its sequence less the deleted positions (position
// i is the row at fragment offset i).
RowIdTreeMap live_row_ids(const RowIdSequencePtr& sequence, const DeletionVectorPtr& deletions) {
  if (!deletions || deletions->is_none()) {
    return quarn_table::row_id_tree_map_from_sequence(*sequence);
  }
  const Bitmap32 deleted = deletions->to_bitmap();
  RowIdTreeMap out;
  // Deletion positions count through the whole sequence, so this carries the start of each segment
  // across the loop and must advance on both branches.
  uint64_t position = 0;
  for (const quarn_table::U64Segment& segment : sequence->segments) {
    const uint64_t len = quarn_table::row_id_segment_len(segment);
    if (auto fast = live_range(segment, position, deleted)) {
      out.union_in_place(std::move(*fast));
    } else {
      out.union_in_place(live_segment(segment, position, deleted));
    }
    position += len;
  }
  return out;
}

using LiveRows = std::pair<RowIdSequencePtr, DeletionVectorPtr>;

// Takes no covered set: an allow list rejects what it does not name, so it has to span the whole
// version. That also makes the mask the same for every index, which is why the version alone can
// key the cache. A failed read or fold returns before the insert, so only complete masks are
// cached.
Result<RowIdMaskPtr> stable_form(DatasetPtr dataset) {
  const quarn_core::FileMetadataCache& cache = dataset->session->file_metadata_cache();
  const quarn_io::Path key = stable_mask_key(*dataset);
  if (auto hit = cache_get_by_path<CachedRowIdMask>(cache, key)) return hit->mask;

  const std::vector<DatasetFragment> fragments = dataset_fragments(*dataset);
  QUARN_ASSIGN_OR_RETURN(size_t parallelism, load_parallelism(*dataset));
  QUARN_ASSIGN_OR_RETURN(std::vector<LiveRows> pairs,
                         quarn_io::read_in_order<LiveRows>(
                             fragments.size(), parallelism, [&](size_t i) -> Result<LiveRows> {
                               QUARN_ASSIGN_OR_RETURN(
                                   RowIdSequencePtr sequence,
                                   load_row_id_sequence(*dataset, fragments[i].metadata));
                               QUARN_ASSIGN_OR_RETURN(DeletionVectorPtr deletions,
                                                      fragments[i].load_deletion_vector());
                               return LiveRows{std::move(sequence), std::move(deletions)};
                             }));
  // The fold is CPU-heavy for large tables: it runs on the compute pool.
  QUARN_ASSIGN_OR_RETURN(RowIdTreeMap allow,
                         quarn_core::spawn_compute_task([pairs = std::move(pairs)]() {
                           return Result<RowIdTreeMap>(fold_live_row_ids(pairs));
                         }).get());
  auto mask = std::make_shared<const RowIdMask>(RowIdMask::allow(std::move(allow)));
  cache_insert_by_path(cache, key, std::make_shared<const CachedRowIdMask>(CachedRowIdMask{mask}));
  return mask;
}

}  // namespace

RowIdTreeMap fold_live_row_ids(
    const std::vector<std::pair<RowIdSequencePtr, DeletionVectorPtr>>& pairs) {
  RowIdTreeMap out;
  for (const auto& [sequence, deletions] : pairs) {
    quarn_core::row_id_tree_map_union_in_place(out, live_row_ids(sequence, deletions));
  }
  return out;
}

Result<Bitmap32> covered_fragments(const quarn_table::Manifest& manifest,
                                   const quarn_table::IndexMetadata& index) {
  if (index.fragment_bitmap) return parse_fragment_bitmap(*index.fragment_bitmap);
  // `max_fragment_id` is the largest id in use, so the range includes it.
  if (manifest.max_fragment_id == 0 && manifest.fragments->empty()) return Bitmap32();
  // The end is exclusive, hence the + 1, and the widening comes first so that the sum cannot wrap
  // in 32 bits.
  return Bitmap32::from_range(0, uint64_t{manifest.max_fragment_id} + 1);
}

// Looks only at the manifest already in memory. With covered ids 3, 5 and 6, where 5 has a
// deletion file, 6 has none and 3 is not in the manifest, `deleted` is {5} and `missing` is {3}; 6
// needs nothing.
std::optional<PrerequisiteWork<RowIdMaskPtr>> build_deletion_mask(DatasetPtr dataset,
                                                                  Bitmap32 covered) {
  std::unordered_map<uint32_t, const quarn_table::Fragment*> by_id;
  for (const quarn_table::Fragment& fragment : *dataset->manifest->fragments) {
    by_id.emplace(uint32_t(fragment.id), &fragment);
  }
  std::vector<uint32_t> deleted;
  std::vector<uint32_t> missing;
  covered.for_each([&](uint32_t id) {
    auto found = by_id.find(id);
    if (found == by_id.end()) {
      missing.push_back(id);
    } else if (found->second->deletion_file) {
      deleted.push_back(id);
    }
  });
  if (deleted.empty() && missing.empty()) return std::nullopt;
  // With stable ids a row id is not an address, so blocked addresses would match the wrong rows.
  // Here the two lists only decide whether a mask is needed at all.
  if ((dataset->manifest->reader_feature_flags & quarn_table::kFlagStableRowIds) != 0) {
    return PrerequisiteWork<RowIdMaskPtr>([dataset] { return stable_form(dataset); });
  }
  // The call moves both lists out of the closure, so this work is good for a single run. The
  // captured `dataset` keeps the version alive until then.
  return PrerequisiteWork<RowIdMaskPtr>(
      [dataset, deleted = std::move(deleted), missing = std::move(missing)]() mutable {
        return address_form(dataset, std::move(deleted), std::move(missing));
      });
}

Result<std::shared_ptr<DatasetPrefilter>> DatasetPrefilter::make(
    DatasetPtr dataset, const quarn_table::IndexMetadata& index, FilterMaskLoaderPtr filter) {
  QUARN_ASSIGN_OR_RETURN(Bitmap32 covered, covered_fragments(*dataset->manifest, index));
  SharedPrerequisitePtr<RowIdMaskPtr> deletion;
  // The coverage is decoded before anything is spawned, so a bad bitmap fails `make` with no task
  // started. Without work `deletion` stays null, which `is_empty` reads as nothing to block.
  if (auto work = build_deletion_mask(dataset, std::move(covered))) {
    deletion = SharedPrerequisite<RowIdMaskPtr>::spawn(std::move(*work));
  }
  SharedPrerequisitePtr<RowIdMask> filter_mask;
  if (filter) {
    filter_mask = SharedPrerequisite<RowIdMask>::spawn(
        [loader = std::move(filter)]() mutable { return loader->load(); });
  }
  // The constructor is private, out of reach of `make_shared`.
  return std::shared_ptr<DatasetPrefilter>(
      new DatasetPrefilter(std::move(deletion), std::move(filter_mask)));
}

quarn_core::Result<void> DatasetPrefilter::wait_for_ready() const {
  if (filter_) QUARN_TRY(filter_->wait_ready());
  if (deletion_) QUARN_TRY(deletion_->wait_ready());
  // Taken only after both waits, so no thread sleeps on a load while holding the lock. The check
  // below lets the first one through combine and the others reuse its result.
  std::lock_guard lock(mu_);
  if (!combined_mask_) {
    // The neutral start of the intersection: with neither load present, the mask selects every
    // row.
    RowIdMask combined = RowIdMask::all_rows();
    if (filter_)
      combined = quarn_core::row_id_mask_and(std::move(combined), filter_->ready_value());
    if (deletion_) {
      combined = quarn_core::row_id_mask_and(std::move(combined), *deletion_->ready_value());
    }
    combined_mask_ = std::make_shared<const RowIdMask>(std::move(combined));
  }
  return {};
}

std::shared_ptr<const RowIdMask> DatasetPrefilter::mask() const {
  std::lock_guard lock(mu_);
  if (!combined_mask_) internal::prerequisite_misuse("mask called without call to wait_for_ready");
  return combined_mask_;
}

// Returns indexes into `row_ids`, in ascending order, not the ids themselves. The mask is fetched
// before the loop, so even an empty span needs a prior successful wait.
std::vector<uint64_t> DatasetPrefilter::selected_positions(
    std::span<const uint64_t> row_ids) const {
  const std::shared_ptr<const RowIdMask> combined = mask();
  std::vector<uint64_t> positions;
  for (size_t i = 0; i < row_ids.size(); ++i) {
    if (combined->selected(row_ids[i])) positions.push_back(i);
  }
  return positions;
}

}  // namespace quarn
