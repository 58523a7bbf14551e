#pragma once

// The flat scalar index: one record batch of (value, row id) pairs in memory, searched by
// evaluating the query over the whole batch. Every answer is exact. It is the page
// sub-index of the B-tree: `FlatIndexMetadata` shapes training batches into pages, turns a
// stored page into a searchable `FlatIndex` and remaps a page's row ids.
//
// A flat page batch has two columns, addressed by position: 0 "values" (the indexed
// column's type, nullable) and 1 "row_ids" (UInt64, nullable, never null in practice;
// fragment id in the high 32 bits). The remap of a loaded `FlatIndex` writes one such batch
// as the stand-alone file "data.quarn".
//
// `FlatIndex` is immutable and shares its page batch (a page is never copied on load); any
// number of searches may run on one page at once. Trained pages are sorted (nulls first,
// then ascending); a page found sorted when it is made answers by binary search, any other
// page by evaluating the query over every row, with the same answer.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-index/scalar/scalar_index.h"

namespace quarn_index {

// The stand-alone file of a remapped flat index.
inline constexpr std::string_view kFlatIndexFile = "data.quarn";

// The B-tree's page interface: how a sub-index kind shapes, loads and remaps its pages.
class PageSubIndex {
 public:
  virtual ~PageSubIndex() = default;
  // A page batch from a two-column training batch (values, row ids), whatever its names.
  virtual Result<columnar::RecordBatchRef> train_page(
      const columnar::RecordBatchRef& batch) const = 0;
  // A searchable index over a stored page.
  virtual Result<std::shared_ptr<const ScalarIndexOps>> load_page(
      const columnar::RecordBatchRef& page) const = 0;
  // The page's data as it was trained.
  virtual Result<columnar::RecordBatchRef> retrieve_page_data(
      const columnar::RecordBatchRef& page) const = 0;
  virtual const columnar::SchemaRef& page_schema() const = 0;
  // The page with every row id passed through `mapping`, removed rows dropped, the order
  // of the rows kept.
  virtual Result<columnar::RecordBatchRef> remap_page(const columnar::RecordBatchRef& page,
                                                      const RowIdMapping& mapping) const = 0;
};

// The flat sub-index kind for one value type.
class FlatIndexMetadata final : public PageSubIndex {
 public:
  explicit FlatIndexMetadata(const columnar::DataType& value_type);

  // The input's columns 0 and 1 under `schema`; an input of other types is `Arrow`.
  Result<columnar::RecordBatchRef> train_page(const columnar::RecordBatchRef& batch) const override;
  Result<std::shared_ptr<const ScalarIndexOps>> load_page(
      const columnar::RecordBatchRef& page) const override;
  Result<columnar::RecordBatchRef> retrieve_page_data(
      const columnar::RecordBatchRef& page) const override {
    return page;
  }
  const columnar::SchemaRef& page_schema() const override { return schema_; }
  // Row ids that are not UInt64 are `Arrow`.
  Result<columnar::RecordBatchRef> remap_page(const columnar::RecordBatchRef& page,
                                              const RowIdMapping& mapping) const override;

 private:
  columnar::SchemaRef schema_;
};

// The page schema for one value type: "values" of that type, "row_ids" UInt64, both
// nullable.
columnar::SchemaRef flat_page_schema(const columnar::DataType& value_type);

// `FlatIndexMetadata::remap_page` without a sub-index kind: the batch's schema is kept.
Result<columnar::RecordBatchRef> remap_flat_page(const columnar::RecordBatch& page,
                                                 const RowIdMapping& mapping);

class FlatIndex final : public ScalarIndexOps {
 public:
  // `has_nulls`: column 0 holds a null. The values are checked once for order: nulls first,
  // then non-decreasing in the comparison kernels' order.
  static std::shared_ptr<const FlatIndex> make(columnar::RecordBatchRef data);

  const columnar::RecordBatchRef& data() const { return data_; }
  bool has_nulls() const { return has_nulls_; }
  // Whether searches go by binary search (the page was found sorted).
  bool sorted() const { return sorted_nulls_.has_value(); }

  // IndexCore.
  uint64_t deep_size_of() const override { return deep_size_with_record(*this); }
  // The memory of every column array of the page.
  uint64_t deep_size_of_children(DeepSizeContext& context) const override;
  AnyRef as_any() const override { return AnyRef::of(*this); }
  // NotSupported "FlatIndex is not vector index".
  Result<std::shared_ptr<const VectorIndexOps>> as_vector_index() const override;
  // {"num_values": rows, nulls included}
  Result<nlohmann::json> statistics() const override;
  EngineIndexType index_type() const override { return EngineIndexType::Scalar; }
  // The fragment ids of every row, each row id shifted right by 32.
  Result<quarn_core::Bitmap32> calculate_included_frags() const override;

  // ScalarIndexOps.
  // FlatIndex { data: <n> rows of <type>, has_nulls: <b> }
  std::string debug() const override;
  // Answers a `SargableQuery` exactly; a null predicate entry counts as false. Nulls match
  // `IsNull`, `Equals`(null) and an `IsIn` whose list holds a null, never a range. A range
  // with neither bound answers every non-null row. `FullTextSearch` is InvalidInput "full
  // text search is not supported for flat index, build a inverted index for it"; a value of
  // another type than the column is the comparison kernel's `Arrow` error.
  Result<SearchOutcome> search(const IndexQuery& query) const override;
  // For each position in `which`, the rows whose value equals `values[position]`, appended
  // to `out` as (position, row id) pairs, positions in list order and rows in page order:
  // each position's rows are those `search` of its `Equals` answers.
  Result<void> find_each(std::span<const query::ScalarValue> values,
                         std::span<const uint32_t> which,
                         std::vector<std::pair<uint32_t, uint64_t>>& out) const;
  bool answers_exactly() const override { return true; }
  // The remapped page written to `dest` as "data.quarn".
  Result<void> remap(const RowIdMapping& mapping, const IndexFileStore& dest) const override;
  // NotSupported: pages are rewritten whole, never updated.
  Result<void> update(BatchStream new_data, const IndexFileStore& dest) const override;

  // `sorted_nulls`: the count of leading nulls of a page whose values are sorted as `make`
  // checks; none answers every query by the scan.
  FlatIndex(columnar::RecordBatchRef data, bool has_nulls,
            std::optional<int64_t> sorted_nulls = std::nullopt);

 private:
  columnar::RecordBatchRef data_;
  bool has_nulls_;
  std::optional<int64_t> sorted_nulls_;
  // On a sorted page of texts, the first eight bytes (as a big-endian word) of every
  // sixteenth non-null value: a search narrows its range over these few words, which stay
  // in the processor's caches, before it compares values across the page's bytes. Not
  // counted in the page's memory, a small fraction of it.
  std::vector<uint64_t> fence_;
};

}  // namespace quarn_index
