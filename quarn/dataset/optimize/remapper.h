#pragma once

// Keeping indices valid through a compaction of a table whose row ids are row addresses:
// every index covering a rewritten fragment is rewritten under a new uuid with its row
// addresses translated through the compaction's `RowAddressMap`. The old index's files are
// left as they are; the `Rewrite` commit lists the new index in place of the old one, and
// files written for a compaction that then fails stay unreferenced until cleanup.
//
// Indices are remapped one after another on the calling thread. A remapper is used by one
// thread at a time; factories are shared and thread-safe.

#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/dataset.h"
#include "quarn/dataset/optimize/row_identities.h"
#include "quarn/transaction.h"

namespace quarn {

class IndexRemapper {
 public:
  virtual ~IndexRemapper() = default;
  // The (old uuid, new uuid) pairs of the indices rebuilt for a compaction that rewrote the
  // fragments `affected`, in index-list order.
  virtual Result<std::vector<std::pair<IndexId, IndexId>>> remap_indices(
      const RowAddressMap& map, std::span<const uint64_t> affected) = 0;
};

class IndexRemapperFactory {
 public:
  virtual ~IndexRemapperFactory() = default;
  virtual Result<std::unique_ptr<IndexRemapper>> create_remapper(const Dataset& dataset) const = 0;
};
using IndexRemapperFactoryPtr = std::shared_ptr<const IndexRemapperFactory>;

// Rebuilds the indices of its own copy of a dataset version.
class TableIndexRemapper final : public IndexRemapper {
 public:
  explicit TableIndexRemapper(DatasetPtr dataset) : dataset_(std::move(dataset)) {}

  // Every index of the version's list whose record has no fragment bitmap, or whose bitmap
  // holds an affected fragment, through `remap_one_index`, in list order; the others are
  // left out. The first error ends it.
  Result<std::vector<std::pair<IndexId, IndexId>>> remap_indices(
      const RowAddressMap& map, std::span<const uint64_t> affected) override;

 private:
  DatasetPtr dataset_;
};

// Holds nothing; its remappers are `TableIndexRemapper`s over a copy of the dataset.
class DefaultIndexRemapperFactory final : public IndexRemapperFactory {
 public:
  Result<std::unique_ptr<IndexRemapper>> create_remapper(const Dataset& dataset) const override;
};

// Writes index `uuid` of `dataset`'s version remapped through `map` under a fresh uuid and
// returns that uuid. `Index` errors: "Index with id <uuid> does not exist"; "Remapping
// indices with multiple fields is not supported"; "Index <uuid> has no field" for a record
// without one; "Index <uuid> refers to field id <id> which is not in the dataset schema";
// "Index type <display name> is not supported". Errors of opening and remapping the index
// as they come; nothing outside the new uuid's folder is written.
Result<IndexId> remap_one_index(const Dataset& dataset, const IndexId& uuid,
                                const RowAddressMap& map);

}  // namespace quarn
