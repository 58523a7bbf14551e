/*
 * Stores deleted offsets as nothing, a hash set or a bitmap, and hands them out through iterators
 * local to this file. Growth runs through extend, which picks the form for an empty vector from
 * the source's size hint, drains the source, then turns an oversized set into a bitmap. Readers
 * test which form is present and get an iterator that either owns its values or borrows the
 * vector, in which case the vector must stay alive and unchanged.
 */
#include "quarn-core/deletion.h"

#include <algorithm>

namespace quarn_core {

namespace {

class EmptyIterator final : public U32Iterator {
 public:
  std::optional<uint32_t> next() override { return std::nullopt; }
  SizeHint size_hint() const override { return {0, 0}; }
};

class OwnedVectorIterator final : public U32Iterator {
 public:
  explicit OwnedVectorIterator(std::vector<uint32_t> values) : values_(std::move(values)) {}
  std::optional<uint32_t> next() override {
    if (pos_ == values_.size()) return std::nullopt;
    return values_[pos_++];
  }
  // Both bounds are exact and shrink with each pull: after two of five values the hint is {3, 3}.
  SizeHint size_hint() const override { return {values_.size() - pos_, values_.size() - pos_}; }

 private:
  std::vector<uint32_t> values_;
  size_t pos_ = 0;
};

// Walks a bitmap that it either owns or borrows.
class BitmapIterator final : public U32Iterator {
 public:
  explicit BitmapIterator(const Bitmap32* borrowed) : bitmap_(borrowed) { start(); }
  // The bitmap moves to the heap so that the address the Roaring iterator works on stays fixed.
  // owned_ is declared before bitmap_ because bitmap_ is initialized from it.
  explicit BitmapIterator(Bitmap32 owned)
      : owned_(std::make_unique<Bitmap32>(std::move(owned))), bitmap_(owned_.get()) {
    start();
  }
  std::optional<uint32_t> next() override {
    if (!it_.has_value) return std::nullopt;
    // Copied out first, because advancing overwrites current_value.
    uint32_t value = it_.current_value;
    roaring_advance_uint32_iterator(&it_);
    --remaining_;
    return value;
  }
  SizeHint size_hint() const override { return {remaining_, remaining_}; }

 private:
  void start() {
    roaring_init_iterator(bitmap_->raw(), &it_);
    remaining_ = bitmap_->cardinality();
  }
  std::unique_ptr<Bitmap32> owned_;
  const Bitmap32* bitmap_;
  roaring_uint32_iterator_t it_;
  size_t remaining_ = 0;
};

// Yields hash order. Inserting into the set may rehash it and invalidate both stored iterators.
class SetIterator final : public U32Iterator {
 public:
  explicit SetIterator(const DeletionVector::Set& set) : it_(set.begin()), end_(set.end()) {
    remaining_ = set.size();
  }
  std::optional<uint32_t> next() override {
    if (it_ == end_) return std::nullopt;
    --remaining_;
    return *it_++;
  }
  SizeHint size_hint() const override { return {remaining_, remaining_}; }

 private:
  DeletionVector::Set::const_iterator it_, end_;
  size_t remaining_;
};

std::vector<uint32_t> sorted(const DeletionVector::Set& set) {
  std::vector<uint32_t> values(set.begin(), set.end());
  std::sort(values.begin(), values.end());
  return values;
}

}  // namespace

std::optional<uint32_t> SpanU32Iterator::next() {
  if (pos_ == values_.size()) return std::nullopt;
  return values_[pos_++];
}

SizeHint SpanU32Iterator::size_hint() const {
  return {values_.size() - pos_, values_.size() - pos_};
}

uint64_t DeletionVector::len() const {
  if (set_) return set_->size();
  return bitmap_ ? bitmap_->cardinality() : 0;
}

bool DeletionVector::contains(uint32_t offset) const {
  if (set_) return set_->contains(offset);
  return bitmap_ && bitmap_->contains(offset);
}

BoxedU32Iterator DeletionVector::into_sorted_iter() && {
  if (set_) return std::make_unique<OwnedVectorIterator>(sorted(*set_));
  // The optional stays engaged around a moved-from bitmap, so the vector must not be read
  // afterwards.
  if (bitmap_) return std::make_unique<BitmapIterator>(std::move(*bitmap_));
  return std::make_unique<EmptyIterator>();
}

BoxedU32Iterator DeletionVector::to_sorted_iter() const {
  if (bitmap_) return std::make_unique<BitmapIterator>(&*bitmap_);
  // Works on a temporary copy, so the iterator for a set owns its sorted values and does not
  // borrow this vector.
  return DeletionVector(*this).into_sorted_iter();
}

BoxedU32Iterator DeletionVector::iter() const {
  if (set_) return std::make_unique<SetIterator>(*set_);
  if (bitmap_) return std::make_unique<BitmapIterator>(&*bitmap_);
  return std::make_unique<EmptyIterator>();
}

std::vector<uint32_t> DeletionVector::sorted_offsets() const {
  if (set_) return sorted(*set_);
  return bitmap_ ? bitmap_->to_vector() : std::vector<uint32_t>();
}

void DeletionVector::extend(U32Iterator& offsets) {
  auto drain = [&](auto&& add) {
    while (std::optional<uint32_t> offset = offsets.next()) add(*offset);
  };
  if (is_none()) {
    SizeHint hint = offsets.size_hint();
    if (hint.upper && *hint.upper == 0) return;
    // The lower bound counts repeats too: 5000 copies of one offset still choose a bitmap, while a
    // source with the default hint reports 0 and starts as a set.
    if (hint.lower >= kDeletionSetMaxOffsets) {
      bitmap_.emplace();
      drain([&](uint32_t offset) { bitmap_->add(offset); });
      return;
    }
    set_.emplace();
  }
  if (set_) {
    drain([&](uint32_t offset) { set_->insert(offset); });
    // Checked only after draining, so a large unsized source is first held in the set in full.
    promote_if_large();
    return;
  }
  drain([&](uint32_t offset) { bitmap_->add(offset); });
}

void DeletionVector::extend(std::span<const uint32_t> offsets) {
  SpanU32Iterator it(offsets);
  extend(it);
}

void DeletionVector::promote_if_large() {
  if (!set_ || set_->size() <= kDeletionSetMaxOffsets) return;
  std::vector<uint32_t> values(set_->begin(), set_->end());
  bitmap_ = Bitmap32::of(values);
  set_.reset();
}

Bitmap32 DeletionVector::to_bitmap() const {
  if (bitmap_) return *bitmap_;
  // Without deletions this is empty and gives an empty bitmap.
  std::vector<uint32_t> values = sorted_offsets();
  return Bitmap32::of(values);
}

}  // namespace quarn_core
