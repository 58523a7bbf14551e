#pragma once

// The label-list scalar index: a bitmap index over the items of a List or LargeList
// column. Every item becomes one (item, row id) pair, so a label's set is the set of rows
// whose list holds that label; a null item is one label of its own (the bitmap index's null
// set). It answers `HasAnyLabel` (the union of the labels' sets) and `HasAllLabels` (their
// intersection) exactly.
//
// It has no file of its own: its data is the bitmap index's `bitmap_page_lookup.quarn`,
// keyed by the list's item type. A loaded `LabelListIndex` never changes.

#include <memory>

#include "quarn-index/scalar/bitmap.h"
#include "quarn-index/scalar/scalar_index.h"

namespace quarn_index {

// The item type of a List or LargeList type; `InvalidInput` for any other type.
Result<columnar::DataType> list_item_type(const columnar::DataType& list_type);

// Each batch of `input` with its list column 0 replaced by the list's items, one row per
// item, every other column repeated once per item of its row. The first field keeps the
// list field's name, takes the item type, and is nullable when the list field or its item
// field is. Rows contribute exactly the items their offsets span (empty lists, and null
// lists, which span nothing, contribute nothing). Every input batch gives one output batch,
// possibly empty. A batch whose column 0 is no List or LargeList is `InvalidInput`; errors
// of the input pass unchanged.
BatchStream unnest_list_stream(BatchStream input);

// A training source whose lists are flattened into their items (`unnest_list_stream`);
// both of its streams ask the wrapped source for the same stream with the same chunk size.
// Batches therefore hold one row per item, and may hold more or fewer rows than the chunk
// size.
class ListItemTrainingSource final : public TrainingData {
 public:
  explicit ListItemTrainingSource(TrainingData& inner) : inner_(inner) {}

  Result<BatchStream> ordered_chunks(uint32_t chunk_size) override;
  Result<BatchStream> unordered_chunks(uint32_t chunk_size) override;

 private:
  TrainingData& inner_;
};

// Trains a label-list index over `source`, whose column 0 is of `list_type` (List or
// LargeList), into `dest`.
Result<void> build_label_list_index(TrainingData& source, const columnar::DataType& list_type,
                                    const IndexFileStore& dest);

class LabelListIndex final : public ScalarIndexOps {
 public:
  explicit LabelListIndex(std::shared_ptr<const ScalarIndexOps> values_index)
      : values_index_(std::move(values_index)) {}

  // The index over the items; a `BitmapIndex` once loaded.
  const ScalarIndexOps& values_index() const { return *values_index_; }

  // IndexCore.
  uint64_t deep_size_of() const override { return deep_size_with_record(*this); }
  // The wrapped index, once per pass.
  uint64_t deep_size_of_children(DeepSizeContext& context) const override;
  AnyRef as_any() const override { return AnyRef::of(*this); }
  // NotSupported "LabeListIndex is not a vector index".
  Result<std::shared_ptr<const VectorIndexOps>> as_vector_index() const override;
  // The wrapped index's: {"num_bitmaps": the number of distinct non-null labels}.
  Result<nlohmann::json> statistics() const override { return values_index_->statistics(); }
  EngineIndexType index_type() const override { return EngineIndexType::LabelList; }
  Result<quarn_core::Bitmap32> calculate_included_frags() const override {
    return values_index_->calculate_included_frags();
  }

  // ScalarIndexOps.
  // LabelListIndex { values_index: <the wrapped index's debug text> }
  std::string debug() const override;
  // A `LabelListQuery`: one equality search per label, in list order (a null label finds
  // the rows holding a null item), united for `HasAnyLabel` and intersected for
  // `HasAllLabels`. No labels: `HasAnyLabel` selects nothing, `HasAllLabels` is
  // `InvalidInput` (every row would hold all of none, and the index does not know every
  // row). A wrapped answer that is not exact is Internal "Label list sub-index should return
  // exact results"; a query of another type is `Internal`.
  Result<SearchOutcome> search(const IndexQuery& query) const override;
  bool answers_exactly() const override { return true; }
  // The wrapped index's remap.
  Result<void> remap(const RowIdMapping& mapping, const IndexFileStore& dest) const override {
    return values_index_->remap(mapping, dest);
  }
  // `new_data` (lists with row ids) flattened, then the wrapped index's update.
  Result<void> update(BatchStream new_data, const IndexFileStore& dest) const override;

 private:
  std::shared_ptr<const ScalarIndexOps> values_index_;
};

// A bitmap index loaded from `store` (`bitmap_load`), wrapped.
Result<std::shared_ptr<const LabelListIndex>> label_list_load(
    std::shared_ptr<const IndexFileStore> store);

}  // namespace quarn_index
