/*
 * Encodes structs and lists by turning their nesting into layers on a `LevelBuilder` and passing
 * the remaining values down to child encoders. Layers are pushed from the outside in: each encoder
 * adds its own before calling a child, so the builder that reaches a leaf describes all the
 * nesting above it. The struct encoder fans out to several children and the list encoder passes
 * its items to one. Neither keeps rows between calls, so `flush` and `finish` just collect what
 * the children return.
 */
#include "quarn-encoding/encodings/logical/structural_encoders.h"

#include <fmt/format.h>

#include <utility>

#include "platform/columnar/compute/selection.h"

namespace quarn_encoding {
namespace {

using quarn_core::QuarnError;

// Expands an array's null bitmap into one entry per slot, true where the slot is valid. An array
// without a bitmap gives `nullopt`, which spares building a mask of ones.
std::optional<LevelBitmap> validity_of(const columnar::ArrayData& data) {
  auto bitmap = data.null_bitmap();
  if (!bitmap) return std::nullopt;
  LevelBitmap out(size_t(bitmap->length()));
  for (int64_t i = 0; i < bitmap->length(); ++i) out[size_t(i)] = bitmap->get(i);
  return out;
}

class StructuralStructEncoder final : public ColumnEncoder {
 public:
  explicit StructuralStructEncoder(std::vector<std::unique_ptr<ColumnEncoder>> children)
      : children_(std::move(children)) {}

  Result<std::vector<PageEncodeTask>> accept_array(const columnar::ArrayRef& array,
                                                   ExternalBuffers& external_buffers,
                                                   LevelBuilder repdef, uint64_t row_number,
                                                   uint64_t num_rows) override {
    const auto structs = columnar::downcast<columnar::StructArray>(array);
    if (structs == nullptr)
      return std::unexpected(QuarnError::internal(fmt::format(
          "a struct encoder was given an array of type {}", array->type().to_string())));
    if (auto validity = validity_of(array->data())) {
      repdef.push_validity(std::move(*validity));
    } else {
      // A struct without nulls still pushes a layer, so the number of layers depends on the
      // field's type and not on the data of one batch.
      repdef.push_all_valid(uint64_t(array->length()));
    }
    const auto columns = structs->columns();
    std::vector<PageEncodeTask> tasks;
    for (size_t i = 0; i < children_.size() && i < columns.size(); ++i) {
      // The builder is copied for each child because siblings push different layers of their own
      // onto the same struct layer.
      QUARN_ASSIGN_OR_RETURN(auto child, children_[i]->accept_array(columns[i], external_buffers,
                                                                    repdef, row_number, num_rows));
      for (auto& task : child) tasks.push_back(std::move(task));
    }
    return tasks;
  }

  Result<std::vector<PageEncodeTask>> flush(ExternalBuffers& external_buffers) override {
    std::vector<PageEncodeTask> tasks;
    for (auto& child : children_) {
      QUARN_ASSIGN_OR_RETURN(auto more, child->flush(external_buffers));
      for (auto& task : more) tasks.push_back(std::move(task));
    }
    return tasks;
  }

  Result<std::vector<ColumnOutput>> finish(ExternalBuffers& external_buffers) override {
    std::vector<ColumnOutput> out;
    for (auto& child : children_) {
      QUARN_ASSIGN_OR_RETURN(auto columns, child->finish(external_buffers));
      for (auto& column : columns) out.push_back(std::move(column));
    }
    return out;
  }

  uint32_t num_columns() const override {
    // Starts at zero, since a struct adds no column here: its validity travels in the children's
    // levels.
    uint32_t n = 0;
    for (const auto& child : children_) n += child->num_columns();
    return n;
  }

 private:
  std::vector<std::unique_ptr<ColumnEncoder>> children_;
};

// The items the lists refer to, without those of null lists when `drop_null_items`.
template <class List>
Result<columnar::ArrayRef> list_items(const List& lists, bool drop_null_items) {
  // N lists have N + 1 offsets, so fewer than two offsets mean no lists. The empty slice still
  // carries the item type.
  const auto offsets = lists.value_offsets();
  if (offsets.size() < 2) return lists.values()->slice(0, 0);
  // With nothing to drop, one slice covers the lists. Offsets {2, 5, 5, 9} give 7 items from
  // position 2, so values before the first list of a sliced array are left out.
  if (!drop_null_items)
    return lists.values()->slice(int64_t(offsets.front()),
                                 int64_t(offsets.back() - offsets.front()));
  std::vector<columnar::ArrayRef> kept;
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    // A null list may still span items in the values array. With offsets {0, 2, 5, 6} and list 1
    // null, the slices 0..2 and 5..6 remain, three items in all.
    if (lists.data().is_null(int64_t(i)) || offsets[i + 1] == offsets[i]) continue;
    kept.push_back(
        lists.values()->slice(int64_t(offsets[i]), int64_t(offsets[i + 1] - offsets[i])));
  }
  // Reached when each list is null or empty; `concat` is then not called with an empty input, and
  // the item type is kept.
  if (kept.empty()) return lists.values()->slice(0, 0);
  auto joined = columnar::compute::concat(kept);
  if (!joined) return std::unexpected(quarn_core::arrow_error_to_quarn_error(joined.error()));
  return std::move(*joined);
}

class StructuralListEncoder final : public ColumnEncoder {
 public:
  explicit StructuralListEncoder(std::unique_ptr<ColumnEncoder> child) : child_(std::move(child)) {}

  Result<std::vector<PageEncodeTask>> accept_array(const columnar::ArrayRef& array,
                                                   ExternalBuffers& external_buffers,
                                                   LevelBuilder repdef, uint64_t row_number,
                                                   uint64_t num_rows) override {
    columnar::ArrayRef items;
    if (const auto lists = columnar::downcast<columnar::ListArray>(array)) {
      // The builder's answer decides whether the items of null lists must go, so the offsets are
      // pushed before the items are cut. Levels and items then describe the same slots.
      const bool drop =
          repdef.push_list_offsets(lists->value_offsets(), validity_of(array->data()));
      QUARN_ASSIGN_OR_RETURN(items, list_items(*lists, drop));
    } else if (const auto large = columnar::downcast<columnar::LargeListArray>(array)) {
      const bool drop =
          repdef.push_list_offsets(large->value_offsets(), validity_of(array->data()));
      QUARN_ASSIGN_OR_RETURN(items, list_items(*large, drop));
    } else {
      return std::unexpected(QuarnError::internal(
          fmt::format("List encoder used for non-list data ({})", array->type().to_string())));
    }
    // `row_number` and `num_rows` go down unchanged although the number of items may differ: they
    // count rows, not list items. With a single child the builder can be moved instead of copied.
    return child_->accept_array(items, external_buffers, std::move(repdef), row_number, num_rows);
  }

  Result<std::vector<PageEncodeTask>> flush(ExternalBuffers& external_buffers) override {
    return child_->flush(external_buffers);
  }
  Result<std::vector<ColumnOutput>> finish(ExternalBuffers& external_buffers) override {
    return child_->finish(external_buffers);
  }
  uint32_t num_columns() const override { return child_->num_columns(); }

 private:
  std::unique_ptr<ColumnEncoder> child_;
};

}  // namespace

std::unique_ptr<ColumnEncoder> make_structural_struct_encoder(
    std::vector<std::unique_ptr<ColumnEncoder>> children) {
  return std::make_unique<StructuralStructEncoder>(std::move(children));
}

std::unique_ptr<ColumnEncoder> make_structural_list_encoder(std::unique_ptr<ColumnEncoder> child) {
  return std::make_unique<StructuralListEncoder>(std::move(child));
}

}  // namespace quarn_encoding
