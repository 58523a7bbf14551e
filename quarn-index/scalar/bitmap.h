#pragma once

// The bitmap scalar index: for every distinct value of a column, the set of row ids that
// hold it. The whole index is one small file, loaded whole into memory; every answer
// (equality, set membership, ranges, nulls) is exact.
//
// Stored layout: `bitmap_page_lookup.quarn`, one batch, one row per distinct value, in no
// particular order:
//   "keys"    the column's type, nullable: the value; null for the row of the null values
//             (at most one such row)
//   "bitmaps" Binary, nullable: the value's row-id set in the serialised form of
//             `RowIdTreeMap`
// A value whose set became empty (after a remap, or the null row that an update always
// writes) keeps its row with an empty set.
//
// A loaded `BitmapIndex` never changes: any number of searches may run on it at once.
// Training, update and remap write a complete new file into a destination store.

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "platform/columnar/record_batch.h"
#include "quarn-core/mask.h"
#include "quarn-index/scalar/index_store.h"
#include "quarn-index/scalar/orderable_scalar.h"
#include "quarn-index/scalar/scalar_index.h"

namespace quarn_index {

inline constexpr std::string_view kBitmapLookupFile = "bitmap_page_lookup.quarn";  // stored
// Rows per training chunk; the order of the rows does not matter to this index.
inline constexpr uint32_t kBitmapTrainingChunkSize = 4096;

// The sets of a file being written, by value; the null of the value type is one key.
using BitmapValueMap = std::map<OrderableScalarValue, quarn_core::RowIdTreeMap>;

// The file's batch: "keys" from the map's keys in map order (an empty array of
// `value_type` for an empty map), "bitmaps" their serialised sets. Keys of another type
// than `value_type` are `Arrow`.
Result<columnar::RecordBatchRef> bitmap_batch_from_map(const BitmapValueMap& map,
                                                       const columnar::DataType& value_type);

// Writes `map` as `bitmap_page_lookup.quarn` into `dest`, as one batch.
Result<void> write_bitmap_file(const BitmapValueMap& map, const columnar::DataType& value_type,
                               const IndexFileStore& dest);

// Adds every row of `rows` (column 0 the values, column 1 the UInt64 row ids) to `map`.
// Values of another type than `value_type`, or row ids that are not UInt64, are
// `InvalidInput`; errors of the stream end the call unchanged.
Result<void> add_bitmap_rows(BatchStream rows, const columnar::DataType& value_type,
                             BitmapValueMap& map);

// Trains a bitmap index over `source`'s unordered chunks of 4096 rows, whose values are of
// `value_type` (the column's type), and writes it into `dest`. Consumes the source.
Result<void> build_bitmap_index(TrainingData& source, const columnar::DataType& value_type,
                                const IndexFileStore& dest);

class BitmapIndex final : public ScalarIndexOps {
 public:
  using IndexMap = std::map<OrderableScalarValue, quarn_core::RowIdTreeMap>;

  BitmapIndex(IndexMap index_map, quarn_core::RowIdTreeMap null_map, columnar::DataType value_type,
              uint64_t index_map_size_bytes, std::shared_ptr<const IndexFileStore> store)
      : index_map_(std::move(index_map)),
        null_map_(std::move(null_map)),
        value_type_(std::move(value_type)),
        index_map_size_bytes_(index_map_size_bytes),
        store_(std::move(store)) {}

  // One entry per distinct non-null value, in the order of `OrderableScalarValue`.
  const IndexMap& index_map() const { return index_map_; }
  // The rows whose value is null.
  const quarn_core::RowIdTreeMap& null_map() const { return null_map_; }
  const columnar::DataType& value_type() const { return value_type_; }
  const std::shared_ptr<const IndexFileStore>& store() const { return store_; }

  // IndexCore.
  uint64_t deep_size_of() const override { return deep_size_with_record(*this); }
  // The keys' and serialised sets' sizes measured at load, plus the store's parts.
  uint64_t deep_size_of_children(DeepSizeContext& context) const override;
  AnyRef as_any() const override { return AnyRef::of(*this); }
  // NotSupported "BitmapIndex is not a vector index".
  Result<std::shared_ptr<const VectorIndexOps>> as_vector_index() const override;
  // {"num_bitmaps": the number of distinct non-null values}
  Result<nlohmann::json> statistics() const override;
  EngineIndexType index_type() const override { return EngineIndexType::Bitmap; }
  // The fragments of every row the index holds, nulls included.
  Result<quarn_core::Bitmap32> calculate_included_frags() const override;

  // ScalarIndexOps.
  // BitmapIndex { values: <n>, null_rows: <m>, value_type: <type> }
  std::string debug() const override;
  // A `SargableQuery`, answered exactly from memory. Nulls answer `IsNull`, `Equals`(null)
  // and a null in an `IsIn` list, never a range. A range walks only the values inside its
  // bounds; a start above its end, or equal ends with an excluded side, matches nothing.
  // `FullTextSearch` is NotSupported "full text search is not supported for bitmap
  // indexes"; a query of another type is `Internal`.
  Result<SearchOutcome> search(const IndexQuery& query) const override;
  bool answers_exactly() const override { return true; }
  // Every set passed through `mapping`; values whose set became empty keep their row.
  Result<void> remap(const RowIdMapping& mapping, const IndexFileStore& dest) const override;
  // The loaded sets plus `new_data`'s rows (any order). The file always gets a null row,
  // empty when no row is null.
  Result<void> update(BatchStream new_data, const IndexFileStore& dest) const override;

 private:
  IndexMap index_map_;
  quarn_core::RowIdTreeMap null_map_;
  columnar::DataType value_type_;
  uint64_t index_map_size_bytes_;
  std::shared_ptr<const IndexFileStore> store_;
};

// Loads `bitmap_page_lookup.quarn` of `store` whole. Rows may come in any order: a repeated
// value, or a second null row, replaces the earlier one. A file without the two columns, a
// "bitmaps" column that is not Binary, or a set whose bytes do not deserialise is an
// `Index` error naming the file; a null "bitmaps" cell is an empty set. Store errors pass
// unchanged.
Result<std::shared_ptr<const BitmapIndex>> bitmap_load(std::shared_ptr<const IndexFileStore> store);

}  // namespace quarn_index
