#pragma once

// Opening the loaded object of an index by the text of its uuid (the lower-case hyphenated
// 36-character form): scalar and full-text indices through the session's index cache,
// vector indices through the vector-index opening.
//
// A loaded scalar index is kept in the session's scalar cache under its uuid text for the
// life of the session (until evicted), so later opens share one handle and read nothing;
// a kind found by probing the index folder is kept in the session's kind cache. Concurrent
// opens of one uuid may each load; the last insertion wins. No loaded index is cached on a
// failing path; a probed kind stays cached even when its loader then fails.
//
// Stateless functions; thread-safe.

#include <memory>
#include <optional>
#include <string_view>

#include "quarn-index/index.h"
#include "quarn-index/scalar/bitmap.h"
#include "quarn-index/scalar/scalar_index.h"
#include "quarn/dataset.h"
#include "quarn/index/metadata.h"
#include "quarn/migrate.h"

namespace quarn {

using ScalarIndexPtr = std::shared_ptr<const quarn_index::ScalarIndexOps>;
using IndexCorePtr = std::shared_ptr<const quarn_index::IndexCore>;

// The value the session's scalar cache holds for a loaded index (the vector caches hold
// `CachedVectorIndex`).
struct LoadedIndexRecord {
  IndexCorePtr index;
  uint64_t deep_size() const { return sizeof(*this) + (index ? index->deep_size_of() : 0); }
};

// Probed in an index folder without details: written by bitmap and full-text indices.
inline constexpr std::string_view kBitmapLookupFile = quarn_index::kBitmapLookupFile;
inline constexpr std::string_view kInvertedListFile = "invert.quarn";              // stored

// A copy of the first record of the version's index list whose uuid text equals `uuid`
// exactly (an upper-case or unhyphenated text matches nothing); none without one.
Result<std::optional<IndexMetadata>> find_index_by_uuid(const Dataset& dataset,
                                                        std::string_view uuid);

// The kind of the scalar index `index` on `column` (a dotted path reaches a nested field):
//   1. details decide when present, and are not cached: Internal "Index details for index
//      <uuid> are not a recognized scalar index type" for a message of no scalar kind (a
//      vector index's); details that do not decode are their `IO` error;
//   2. else the kind cached for the uuid;
//   3. else probing: Internal "Index refers to column <column> which does not exist in
//      dataset schema" for a missing column; a List column (not LargeList) is a label list
//      without any probe; else `bitmap_page_lookup.quarn` in the folder gives Bitmap, then
//      `invert.quarn` Inverted, else BTree (an n-gram index without details reads as a
//      B-tree). Only the store's not-found counts as absent; any other store error is
//      returned as `IO`. The probed kind is cached.
Result<ScalarIndexKind> scalar_index_kind_of(const Dataset& dataset, std::string_view column,
                                             const IndexMetadata& index);

// The loaded scalar index `uuid` over `column`: from the session's scalar cache when there
// (no read), else Index "Index with id <uuid> does not exist" when the version lists no
// such record, else loaded by its kind and cached. Kinds whose loaders this build lacks
// (n-gram) are `NotSupported`.
Result<ScalarIndexPtr> load_index_cached(const Dataset& dataset, std::string_view column,
                                         std::string_view uuid);

// Any loaded index `uuid` over `column`: the session's loaded scalar indices, then its
// loaded vector indices, then, when the index folder holds `index.idx`, the vector-index
// opening; otherwise `load_index_cached`. Store errors of the probe are `IO`.
Result<IndexCorePtr> open_any_index(const Dataset& dataset, std::string_view column,
                                    std::string_view uuid);

// The opener that commits hand to the repair of index fragment bitmaps: the fragments the
// opened index reports it covers.
IndexFragmentsFn index_fragments_opener();

}  // namespace quarn
