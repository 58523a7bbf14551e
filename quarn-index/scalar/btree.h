#pragma once

// The B-tree scalar index: a column's values sorted ascending (nulls first) and cut into
// pages of `batch_size` rows. Each page is a small sub-index (a flat page) stored as one
// batch of `page_data.quarn`; `page_lookup.quarn` holds one row per page with its smallest
// and largest non-null value and its null count. A loaded index keeps only the lookup in
// memory, picks the pages that can hold the wanted values, loads them on demand into its
// own page cache, searches each with the whole query and unites the answers. Every answer
// is exact.
//
// Stored layout (both files written once by training, never changed):
//   page_data.quarn: page n is rows n × batch_size .. (n + 1) × batch_size − 1, in the
//     sub-index kind's page schema ("values" of the column's type, "row_ids" UInt64).
//   page_lookup.quarn: one batch, one row per page in page order: "min" and "max" (the
//     column's type, null for a page of nulls only), "null_count" and "page_idx" (UInt32,
//     not null); schema metadata "batch_size" = the page size as decimal text.
//
// A loaded `BTreeIndex` is immutable apart from its page cache, which carries its own
// lock: any number of searches may run on one index at once.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/cache.h"
#include "platform/columnar/record_batch.h"
#include "platform/query/scalar_value.h"
#include "quarn-index/scalar/flat.h"
#include "quarn-index/scalar/index_store.h"
#include "quarn-index/scalar/orderable_scalar.h"
#include "quarn-index/scalar/scalar_index.h"

namespace quarn_index {

// Stored names and defaults.
inline constexpr std::string_view kBTreePageDataFile = "page_data.quarn";
inline constexpr std::string_view kBTreePageLookupFile = "page_lookup.quarn";
inline constexpr std::string_view kBTreeBatchSizeKey = "batch_size";
inline constexpr uint32_t kDefaultBTreeBatchSize = 4096;
// The page cache's capacity in bytes when `QUARN_BTREE_CACHE_SIZE` is absent or malformed.
inline constexpr uint64_t kDefaultBTreeCacheBytes = 536'870'912;
// The log target of searches.
inline constexpr std::string_view kBTreeLogTarget = "quarn_index::scalar::btree";

// What training collects of one page: min and max of its non-null values (the typed null
// when it has none), its null count and its number.
struct PageStats {
  query::ScalarValue min;
  query::ScalarValue max;
  uint32_t null_count = 0;
  uint32_t page_number = 0;
};

// The statistics of one training batch (column 0 the values), ordered as the comparisons
// order values: a float NaN is the greatest value. A type without an order is `Arrow`.
Result<PageStats> analyze_page(const columnar::RecordBatch& batch, uint32_t page_number);

// The lookup batch of `pages`, in list order, its "min" and "max" of `value_type` (empty
// arrays of that type for no pages). Values of another type are `Arrow`.
Result<columnar::RecordBatchRef> page_stats_batch(std::span<const PageStats> pages,
                                                  const columnar::DataType& value_type);

// Writes `page_data.quarn` and `page_lookup.quarn` into `dest` from the source's ordered
// chunks of `batch_size` rows, one page per chunk. Errors of the source, the sub-index kind
// and the store are returned unchanged; files already written must then not be used.
Result<void> btree_train(TrainingData& source, const PageSubIndex& sub_index,
                         const IndexFileStore& dest, uint32_t batch_size = kDefaultBTreeBatchSize);

struct PageRecord {
  OrderableScalarValue max;
  uint32_t page_number = 0;
};

// The in-memory page lookup. `tree` maps each page minimum to the pages that start there
// (in page order; pages of nulls only are not in it), and holds the last lookup row's
// maximum as a key too (with no pages when no page starts there). `null_pages` lists the
// pages holding a null, in page order. Immutable once built.
class BTreeLookup {
 public:
  using Tree = std::map<OrderableScalarValue, std::vector<PageRecord>>;
  // What the lookup row of a page says the page holds: its least and greatest values (null
  // for a page of nulls only) and its null count.
  struct PageClaim {
    query::ScalarValue min, max;
    uint32_t null_count = 0;
  };

  BTreeLookup() = default;
  BTreeLookup(Tree tree, std::vector<uint32_t> null_pages, std::vector<PageClaim> claims = {});

  // From the rows of a lookup batch. A batch of another shape (fewer than four columns,
  // "min" and "max" of different types, counts that are not UInt32 or are null) or a row
  // whose values do not convert is an `Index` error naming `page_lookup.quarn`. Rows that
  // sorted data cannot give (pages not numbered 0, 1, 2, ... in row order, a page's least
  // value above its greatest or only one of them null, a page starting below the end of
  // the page before it, nulls after a page of values, a page holding nothing) are damaged
  // bytes: `CorruptFile` naming `page_lookup.quarn`.
  static Result<BTreeLookup> from_batch(const columnar::RecordBatch& lookup);

  const Tree& tree() const { return tree_; }
  const std::vector<uint32_t>& null_pages() const { return null_pages_; }
  // The claim of every page, by page number; empty for a lookup built by hand from a tree.
  const std::vector<PageClaim>& claims() const { return claims_; }

  // Whether `batch`, read from the page file as page `page` of `batch_size` rows, holds what
  // the lookup claims: `batch_size` rows (the last page 1 to `batch_size`), the claimed
  // null count, and the claimed least and greatest values. A page the lookup has no claim
  // for is not checked. `CorruptFile` naming `page_data.quarn` otherwise, before anything
  // answers from the page.
  Result<void> check_page(uint32_t page, const columnar::RecordBatch& batch,
                          uint64_t batch_size) const;

  // Page selection; every list is ascending and without repeats.
  std::vector<uint32_t> lookup_nulls() const { return null_pages_; }
  // A null value selects the null pages.
  std::vector<uint32_t> lookup_equal(const query::ScalarValue& value) const;
  // The pages whose [min, max] can meet the range. A range whose lower value lies above
  // its upper value selects nothing.
  std::vector<uint32_t> lookup_range(const Bound& lower, const Bound& upper) const;
  std::vector<uint32_t> lookup_any_of(std::span<const query::ScalarValue> values) const;
  // Every page of the index.
  std::vector<uint32_t> every_page() const;

  // The keys, page records and null list.
  uint64_t deep_size() const;

 private:
  // The tree again as plain texts, in key order, when every key and every page maximum is
  // a non-null Utf8 or LargeUtf8 value: a merge looks up a thousand keys at a time, and the
  // general comparison of scalar values costs far more than comparing their bytes.
  struct TextEntry {
    std::string key;
    std::vector<std::pair<std::string, uint32_t>> pages;  // (maximum, page number)
  };
  std::optional<std::vector<uint32_t>> lookup_text(const query::ScalarValue& value) const;

  Tree tree_;
  std::vector<uint32_t> null_pages_;
  std::vector<PageClaim> claims_;
  std::vector<TextEntry> text_tree_;  // empty unless every key and maximum is a text
};

// The capacity of every B-tree page cache: `QUARN_BTREE_CACHE_SIZE` as an unsigned 64-bit
// decimal number, read once per process; `kDefaultBTreeCacheBytes` when absent or not a
// number.
uint64_t btree_cache_capacity();
// The same rule over a given setting text.
uint64_t btree_cache_capacity_from(std::optional<std::string_view> setting);

// Loaded pages by page number, bounded by total weight (a page's `deep_size_of` plus 16
// bytes for its handle); entries never expire. Thread-safe.
using BTreeCache = base::Cache<uint32_t, std::shared_ptr<const ScalarIndexOps>>;

class BTreeIndex final : public ScalarIndexOps {
 public:
  BTreeIndex(std::shared_ptr<const BTreeLookup> page_lookup, std::shared_ptr<BTreeCache> page_cache,
             std::shared_ptr<const IndexFileStore> store,
             std::shared_ptr<const PageSubIndex> sub_index, uint64_t batch_size)
      : page_lookup_(std::move(page_lookup)),
        page_cache_(std::move(page_cache)),
        store_(std::move(store)),
        sub_index_(std::move(sub_index)),
        batch_size_(batch_size) {}

  const BTreeLookup& page_lookup() const { return *page_lookup_; }
  const std::shared_ptr<const BTreeLookup>& shared_page_lookup() const { return page_lookup_; }
  const BTreeCache& page_cache() const { return *page_cache_; }
  const std::shared_ptr<const IndexFileStore>& store() const { return store_; }
  const PageSubIndex& sub_index() const { return *sub_index_; }
  uint64_t batch_size() const { return batch_size_; }

  // IndexCore.
  uint64_t deep_size_of() const override { return deep_size_with_record(*this); }
  uint64_t deep_size_of_children(DeepSizeContext& context) const override;
  AnyRef as_any() const override { return AnyRef::of(*this); }
  // NotSupported "BTreeIndex is not vector index".
  Result<std::shared_ptr<const VectorIndexOps>> as_vector_index() const override;
  // {"min", "max", "num_pages"}: the first and last key of the lookup as display texts
  // ("N/A" without keys) and the number of keys.
  Result<nlohmann::json> statistics() const override;
  EngineIndexType index_type() const override { return EngineIndexType::BTree; }
  // The fragments of every page's rows, read from `page_data.quarn` page by page without
  // touching the page cache.
  Result<quarn_core::Bitmap32> calculate_included_frags() const override;

  // ScalarIndexOps.
  // BTreeIndex { pages: <n>, batch_size: <b>, store: <store> }
  std::string debug() const override;
  // A `SargableQuery`, answered exactly. The selected pages, cut into runs of neighbouring
  // pages (two per compute thread at most, each searched page after page), are searched
  // with at most the compute thread count of runs at once, on the compute pool (one page on
  // the caller's thread);
  // `page_data.quarn` is opened at most once per search and only when a selected page is not
  // cached. The first failing page (in page order) ends the search with its error. `FullTextSearch`
  // is InvalidInput "full text search is not supported for BTree index, build a inverted index for
  // it"; a page answering inexactly is Internal "BTree sub-indices need to return exact results".
  Result<SearchOutcome> search(const IndexQuery& query) const override;
  // The rows holding each of `values`, as (position in `values`, row id) pairs in ascending
  // row id order, each row once: the rows `search` of the values as an `IsIn` answers, with
  // the value each holds, so that a merge can join on its keys without reading them from
  // the table. A null value matches the rows holding nulls. Pages are loaded through the
  // page cache and cut into runs as `search` does them, on the compute pool; with one
  // compute thread, or one page, they are searched on the caller's thread. The first
  // failing page (in page order) ends the lookup with its error; a page that is not a flat
  // page is Internal.
  Result<std::vector<std::pair<uint32_t, uint64_t>>> find_each(
      std::span<const query::ScalarValue> values) const;
  bool answers_exactly() const override { return true; }
  // `btree_remap` and `btree_update` into `dest`.
  Result<void> remap(const RowIdMapping& mapping, const IndexFileStore& dest) const override;
  Result<void> update(BatchStream new_data, const IndexFileStore& dest) const override;

 private:
  std::shared_ptr<const BTreeLookup> page_lookup_;
  std::shared_ptr<BTreeCache> page_cache_;
  std::shared_ptr<const IndexFileStore> store_;
  std::shared_ptr<const PageSubIndex> sub_index_;
  uint64_t batch_size_;
};

// Loads the index from `store`: the whole lookup file, with a new empty page cache. The
// page size is the lookup's "batch_size"; 4096 when the key is absent or does not parse. A
// "batch_size" of 0 and a lookup of the wrong shape are `Index` errors naming the file.
Result<std::shared_ptr<const BTreeIndex>> btree_load(std::shared_ptr<const IndexFileStore> store);

// ---- update and remap ----
//
// Neither changes the loaded index: both write a complete new pair of files into a
// destination store, which the caller then loads. What a failed call wrote there must not
// be used.

// The stored pages of `index` in page order, in the sub-index kind's page layout, so in
// ascending value order with nulls first. Each page is read with the index's own page size;
// at most the store's `io_parallelism` reads run at once, on the compute pool's blocking
// side. The first failed read ends the stream with its error.
Result<BatchStream> btree_page_stream(const BTreeIndex& index);

// The rows of a loaded index merged with new rows, as training data, consumed once. The new
// rows come in the two-column form of `TrainingData` and must already be sorted by value,
// ascending, nulls first; the merge interleaves the two sorted streams without sorting
// them again, and never holds either whole. Only `ordered_chunks` is offered.
class MergedTrainingData final : public TrainingData {
 public:
  MergedTrainingData(BTreeIndex index, BatchStream new_rows)
      : index_(std::move(index)), new_rows_(std::move(new_rows)) {}

  // Batches of exactly `chunk_size` rows except the last. The merge may spill to disk
  // unless the values are Utf8 or LargeUtf8. New rows whose columns are not of the page
  // types are `InvalidInput`; errors of the page reads and of the new rows reach the
  // consumer unchanged, the merge's own as the engine's errors.
  Result<BatchStream> ordered_chunks(uint32_t chunk_size) override;
  // Internal: an update only ever trains from sorted data.
  Result<BatchStream> unordered_chunks(uint32_t chunk_size) override;

 private:
  BTreeIndex index_;
  std::optional<BatchStream> new_rows_;  // none once consumed
};

// A new index of the loaded rows and `new_rows` (sorted as `MergedTrainingData` needs),
// with pages of 4096 rows whatever the loaded index's page size.
Result<void> btree_update(const BTreeIndex& index, BatchStream new_rows,
                          const IndexFileStore& dest);

// A new index whose row ids went through `mapping` (removed rows dropped). The remapped
// rows keep their order, so they are paged again from the start with the index's page
// size and given a new lookup: a page that lost rows would otherwise shift every later
// page away from the rows its lookup entry describes. Pages are read, remapped and
// re-paged one at a time.
Result<void> btree_remap(const BTreeIndex& index, const RowIdMapping& mapping,
                         const IndexFileStore& dest);

}  // namespace quarn_index
