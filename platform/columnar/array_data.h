#pragma once

// `ArrayData`: the physical description of one array in the columnar format.
//
// Layout of `buffers` per type (the validity bitmap is held apart, in `nulls`):
//   Null                              none (every slot is null; `nulls` is absent)
//   Boolean                           [values bitmap]
//   integers, floats, decimals, dates, times, timestamps, durations, FixedSizeBinary
//                                     [values]
//   Binary, Utf8                      [int32 offsets, value bytes]
//   LargeBinary, LargeUtf8            [int64 offsets, value bytes]
//   List / LargeList                  [int32 / int64 offsets]; children = [items]
//   FixedSizeList                     none; children = [items]
//   Struct                            none; children = one per field
//   Dictionary(K, V)                  [keys of type K]; `dictionary` = the values (type V)
//
// `offset` is a slot offset that applies to the validity bitmap and to every buffer of
// this level (slot i is at index offset + i); children are not sliced by their parent's
// offset except through list offsets (FixedSizeList items start at offset x size, Struct
// children at offset). Slicing is zero-copy: it changes `offset` and `length` only.
//
// Construction aligns every buffer for its values (a misaligned buffer is copied once) so
// that typed views are always valid. `make` validates fully; `make_unchecked` trusts the
// caller (builders and kernels that produce valid data by construction).
//
// Validation errors are InvalidArgument with the failing detail, for example
// "Offset invariant failure: non-monotonic offset at slot 2: 5 > 3".
//
// Immutable after construction; thread-safe to share.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/columnar/bitmap.h"
#include "platform/columnar/buffer.h"
#include "platform/columnar/error.h"
#include "platform/columnar/type.h"

namespace columnar {

inline constexpr int64_t kUnknownNullCount = -1;

struct ArrayData {
  DataType type;
  int64_t length = 0;
  int64_t offset = 0;
  // Computed from `nulls` when given as kUnknownNullCount.
  int64_t null_count = kUnknownNullCount;
  std::optional<Buffer> nulls;
  std::vector<Buffer> buffers;
  std::vector<ArrayData> children;
  std::shared_ptr<const ArrayData> dictionary;

  // Fully validated construction: layout, buffer sizes, offsets, UTF-8, dictionary keys
  // and children (recursively).
  static Result<ArrayData> make(ArrayData parts);
  // Trusted construction: aligns buffers and computes the null count only.
  static ArrayData make_unchecked(ArrayData parts);

  // The structural checks of `make` without the value-level ones (offset monotonicity,
  // UTF-8, dictionary key ranges), then the value-level ones.
  Status validate_layout() const;
  Status validate_full() const;
  // The layout checks and the offsets (slot 0 not negative, monotone, the last within the
  // values or items), down through children and dictionary values; no per-value checks
  // (UTF-8, dictionary key ranges). One pass over the offsets: cheap enough for every
  // array a decoder of stored bytes hands out.
  Status validate_structure() const;

  // Zero-copy view of slots [offset, offset + length) of this array. Requires the range
  // to lie within the array (aborts otherwise: a program error).
  ArrayData slice(int64_t slot_offset, int64_t slice_length) const;
  // Makes this view the one `parent.slice(slot_offset, slice_length)` gives, in place: for a
  // view that shares every buffer and child with `parent` (see `shares_storage`), so that
  // only its window and null count change. The same range requirement as `slice`.
  void reslice(const ArrayData& parent, int64_t slot_offset, int64_t slice_length);
  // True when both have the same type id and view the same buffers, validity, children
  // (windows included) and dictionary: then they differ at most in their own window.
  bool shares_storage(const ArrayData& other) const;

  bool is_null(int64_t i) const;
  bool is_valid(int64_t i) const { return !is_null(i); }
  // The validity of this array's slots (bit 0 = slot 0 after the view's offset), absent
  // when every slot is valid. The Null type reports an all-clear bitmap.
  std::optional<Bitmap> null_bitmap() const;

  // Values of buffer `index` as T, starting at this array's offset.
  template <class T>
  std::span<const T> values(int index) const {
    auto all = buffers[static_cast<size_t>(index)].typed<T>();
    return all.subspan(static_cast<size_t>(offset));
  }

  // Bytes that the buffers keep alive (owner capacities, children and dictionary
  // included); shared owners are counted once.
  int64_t buffer_memory_size() const;
};

}  // namespace columnar
