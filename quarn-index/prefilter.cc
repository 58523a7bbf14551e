/*
 * Implements prefilters whose mask is known at construction, so waiting succeeds at once. Both
 * factories build the same class and differ only in the mask and the empty flag.
 */
#include "quarn-index/prefilter.h"

#include <utility>

#include "platform/base/immortal.h"

namespace quarn_index {
namespace {

// Returns indexes into `row_ids`, not the ids: for {7, 9, 12} with 9 masked out the result is {0,
// 2}. A repeated id yields each of its positions.
std::vector<uint64_t> passing_positions(const quarn_core::RowIdMask& mask,
                                        std::span<const uint64_t> row_ids) {
  std::vector<uint64_t> positions;
  for (size_t i = 0; i < row_ids.size(); ++i) {
    if (mask.selected(row_ids[i])) positions.push_back(i);
  }
  return positions;
}

class MaskPrefilter final : public Prefilter {
 public:
  MaskPrefilter(quarn_core::RowIdMask mask, bool empty)
      : mask_(std::make_shared<const quarn_core::RowIdMask>(std::move(mask))), empty_(empty) {}

  quarn_core::Result<void> wait_for_ready() const override { return {}; }
  bool is_empty() const override { return empty_; }
  std::shared_ptr<const quarn_core::RowIdMask> mask() const override { return mask_; }
  std::vector<uint64_t> selected_positions(std::span<const uint64_t> row_ids) const override {
    return passing_positions(*mask_, row_ids);
  }

 private:
  std::shared_ptr<const quarn_core::RowIdMask> mask_;
  bool empty_;
};

}  // namespace

PrefilterPtr no_prefilter() {
  // Built on the first call and shared by later ones; initialisation of a function-local static is
  // thread-safe.
  static const base::Immortal<PrefilterPtr> none(
      std::make_shared<const MaskPrefilter>(quarn_core::RowIdMask::all_rows(), true));
  return *none;
}

PrefilterPtr mask_prefilter(quarn_core::RowIdMask mask) {
  // The flag stays false even for a mask that passes every row.
  return std::make_shared<const MaskPrefilter>(std::move(mask), false);
}

}  // namespace quarn_index
