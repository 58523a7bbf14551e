#pragma once

// The deleted row offsets of one fragment: none, a small hash set (while there are at most
// 5000 of them) or a Roaring bitmap. Deletion files are read into it and written from it.
//
// Value semantics; thread-compatible.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "quarn-core/roaring_bitmap.h"

namespace quarn_core {

// Offsets beyond this count are held in a bitmap.
inline constexpr size_t kDeletionSetMaxOffsets = 5000;

// What a source of offsets knows about its length.
struct SizeHint {
  size_t lower = 0;
  std::optional<size_t> upper;
};

// A pulled sequence of u32 offsets. An iterator that borrows says so where it is made, and
// must not outlive what it borrows.
class U32Iterator {
 public:
  virtual ~U32Iterator() = default;
  virtual std::optional<uint32_t> next() = 0;
  virtual SizeHint size_hint() const { return {}; }
};
using BoxedU32Iterator = std::unique_ptr<U32Iterator>;

// Iterates a borrowed span; its size is known exactly.
class SpanU32Iterator final : public U32Iterator {
 public:
  explicit SpanU32Iterator(std::span<const uint32_t> values) : values_(values) {}
  std::optional<uint32_t> next() override;
  SizeHint size_hint() const override;

 private:
  std::span<const uint32_t> values_;
  size_t pos_ = 0;
};

class DeletionVector {
 public:
  using Set = std::unordered_set<uint32_t>;

  DeletionVector() = default;
  explicit DeletionVector(Set offsets) : set_(std::move(offsets)) {}
  explicit DeletionVector(Bitmap32 offsets) : bitmap_(std::move(offsets)) {}

  bool is_none() const { return !set_ && !bitmap_; }
  bool is_set() const { return set_.has_value(); }
  bool is_bitmap() const { return bitmap_.has_value(); }
  // The held form; null unless the vector holds that form.
  const Set* set() const { return set_ ? &*set_ : nullptr; }
  const Bitmap32* bitmap() const { return bitmap_ ? &*bitmap_ : nullptr; }

  // none: 0; set: its size; bitmap: its cardinality.
  uint64_t len() const;
  bool contains(uint32_t offset) const;

  // Ascending offsets; the iterator owns its data.
  BoxedU32Iterator into_sorted_iter() &&;
  // Ascending offsets. A set is copied first; a bitmap is iterated in place (the iterator
  // borrows this vector).
  BoxedU32Iterator to_sorted_iter() const;
  // Offsets in the held form's own order (hash order for a set); borrows this vector.
  BoxedU32Iterator iter() const;
  // Ascending offsets, copied.
  std::vector<uint32_t> sorted_offsets() const;

  // Adds offsets. From none: a source known to be empty keeps it none, one of at least
  // 5000 offsets goes to a bitmap, any other to a set. A set that then holds more than
  // 5000 offsets becomes a bitmap; a bitmap never becomes a set.
  void extend(U32Iterator& offsets);
  void extend(std::span<const uint32_t> offsets);

  // The offsets as a bitmap, whatever the form.
  Bitmap32 to_bitmap() const;

 private:
  void promote_if_large();
  // At most one of the two is present; neither means no deletions.
  std::optional<Set> set_;
  std::optional<Bitmap32> bitmap_;
};

inline uint64_t deletion_vector_len(const DeletionVector& vector) {
  return vector.len();
}
inline void deletion_vector_extend(DeletionVector& vector, U32Iterator& offsets) {
  vector.extend(offsets);
}
inline BoxedU32Iterator deletion_vector_iter(DeletionVector vector) {
  return std::move(vector).into_sorted_iter();
}
inline BoxedU32Iterator deletion_vector_to_sorted_iter(const DeletionVector& vector) {
  return vector.to_sorted_iter();
}
// Owned and ascending; empty for a fragment without deletions.
inline BoxedU32Iterator deletion_vector_sorted_offsets(const DeletionVector& vector) {
  return DeletionVector(vector).into_sorted_iter();
}

}  // namespace quarn_core
