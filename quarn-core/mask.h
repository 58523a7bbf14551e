#pragma once

// Sets of rows of a table and the masks built from them.
//
// A row address is a u64: the fragment id in the upper 32 bits, the row offset within the
// fragment in the lower 32 bits.
//
// `RowIdTreeMap` groups row addresses by fragment, each fragment selected whole or by a
// bitmap of offsets. Its serialised form (all integers little-endian, no magic, no
// version) is stored by the bitmap scalar index and passed between plan nodes:
//   count u32, then per entry in ascending fragment id:
//   fragment id u32, length L u32 (0: the whole fragment, nothing follows),
//   L bytes: the offsets as a portable Roaring bitmap ("quarn-core/roaring_bitmap.h").
//
// `RowIdMask` is an optional allow list and an optional block list; a row passes when the
// allow list is absent or holds it, and the block list is absent or does not hold it.
//
// All types are values: copies are deep, and they are thread-compatible.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/columnar/array.h"
#include "quarn-core/error.h"
#include "quarn-core/roaring_bitmap.h"

namespace quarn_core {

inline constexpr uint32_t row_address_fragment(uint64_t address) {
  return static_cast<uint32_t>(address >> 32);
}
inline constexpr uint32_t row_address_offset(uint64_t address) {
  return static_cast<uint32_t>(address);
}
inline constexpr uint64_t row_address(uint32_t fragment, uint32_t offset) {
  return (uint64_t{fragment} << 32) | offset;
}

// What is selected of one fragment: every offset 0 .. 2^32 - 1 (held without a bitmap), or
// the offsets of a bitmap.
class RowIdSelection {
 public:
  static RowIdSelection whole() { return RowIdSelection(); }
  static RowIdSelection partial(Bitmap32 offsets) { return RowIdSelection(std::move(offsets)); }

  bool is_whole() const { return !offsets_.has_value(); }
  // The bitmap of a partial selection; null for a whole fragment.
  const Bitmap32* offsets() const { return offsets_ ? &*offsets_ : nullptr; }
  Bitmap32* offsets() { return offsets_ ? &*offsets_ : nullptr; }
  bool contains(uint32_t offset) const { return !offsets_ || offsets_->contains(offset); }
  friend bool operator==(const RowIdSelection&, const RowIdSelection&) = default;

 private:
  RowIdSelection() = default;
  explicit RowIdSelection(Bitmap32 offsets) : offsets_(std::move(offsets)) {}
  std::optional<Bitmap32> offsets_;
};

class RowIdTreeMap {
 public:
  RowIdTreeMap() = default;
  // An empty map followed by one insert per address.
  static RowIdTreeMap from_ids(std::span<const uint64_t> addresses);
  // Every fragment of `fragments` selected whole.
  static RowIdTreeMap from_whole_fragments(std::span<const uint32_t> fragments);
  // The union of all maps, each fragment combined once.
  static RowIdTreeMap union_all(std::vector<RowIdTreeMap> maps);

  bool contains(uint64_t address) const;
  // A fragment selected whole stays whole.
  void insert(uint64_t address);
  // Adds [start, end) fragment by fragment; fragments selected whole are not touched, and a
  // fragment in the middle of the range gets a bitmap of all 2^32 offsets.
  void insert_range(uint64_t start, uint64_t end);
  // Selects the fragment whole, replacing what it held.
  void insert_whole_fragment(uint32_t fragment);
  // Replaces what the fragment held by `offsets`.
  void insert_bitmap(uint32_t fragment, Bitmap32 offsets);
  // A whole fragment becomes a bitmap of every offset but this one; an emptied bitmap
  // removes its fragment.
  void remove(uint64_t address);
  // Drops the fragment's entry, whatever it selects.
  void remove_fragment(uint32_t fragment) { fragments_.erase(fragment); }
  // The fragment's entry; null when it has none. Valid until the map changes shape.
  RowIdSelection* find(uint32_t fragment);

  // this |= other.
  void union_in_place(RowIdTreeMap other);
  // this &= other; fragments left empty are removed, whole fragments stay.
  void intersect_in_place(RowIdTreeMap other);
  // this -= other; fragments left empty are removed.
  void subtract_in_place(const RowIdTreeMap& other);

  // Every address, ascending; none when a fragment is selected whole.
  std::optional<std::vector<uint64_t>> row_ids() const;
  // Number of selected rows; none when a fragment is selected whole.
  std::optional<uint64_t> len() const;
  bool empty() const { return fragments_.empty(); }
  const std::map<uint32_t, RowIdSelection>& fragments() const { return fragments_; }

  size_t serialized_size() const;
  // Writes the serialised form to the front of `out`; fails with `IO` "failed to write
  // whole buffer" when `out` is shorter than `serialized_size()`.
  Result<void> serialize_into(std::span<uint8_t> out) const;
  // Appends the serialised form.
  void serialize(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> to_bytes() const;
  // Reads the serialised form; bytes after the last entry are ignored. A fragment id read
  // twice keeps its last entry. Failures are `IO`, and no partial map is returned.
  static Result<RowIdTreeMap> from_bytes(std::span<const uint8_t> bytes);

  // "RowIdTreeMap {1: Partial([3, 5]), 7: Whole}"; a bitmap shows its first 16 offsets and
  // its count, so a fragment of 2^32 offsets costs no more than a short one.
  std::string debug() const;
  // Memory held: the map itself, a fixed amount per fragment entry and each bitmap's own.
  uint64_t deep_size() const;
  friend bool operator==(const RowIdTreeMap&, const RowIdTreeMap&) = default;

 private:
  std::map<uint32_t, RowIdSelection> fragments_;
};

// The two serialised lists of a mask laid out as a two-element binary array with 32-bit
// offsets: element 0 the block list, element 1 the allow list, an absent list null and of
// length 0.
struct RowIdMaskBinary {
  std::array<int32_t, 3> offsets{};
  std::array<bool, 2> valid{};
  std::vector<uint8_t> values;
};

struct RowIdMask {
  std::optional<RowIdTreeMap> allow_list;
  std::optional<RowIdTreeMap> block_list;

  static RowIdMask all_rows() { return {}; }
  static RowIdMask allow(RowIdTreeMap rows) { return {std::move(rows), std::nullopt}; }
  static RowIdMask block(RowIdTreeMap rows) { return {std::nullopt, std::move(rows)}; }

  bool selected(uint64_t address) const;
  // True when no row can fail the mask (neither list is present).
  bool selects_all() const { return !allow_list && !block_list; }
  // Memory held: the mask record and the deep sizes of its lists.
  uint64_t deep_size() const;
  friend bool operator==(const RowIdMask&, const RowIdMask&) = default;
};

// Positions (from 0) of the addresses that pass. Calling it on a mask that selects every
// row is a caller error, reported as `Internal`.
Result<std::vector<uint64_t>> row_id_mask_selected_indices(const RowIdMask& mask,
                                                           std::span<const uint64_t> addresses);
// A row passes the result exactly when it passes both masks.
RowIdMask row_id_mask_and(RowIdMask a, RowIdMask b);
// A row passes the result exactly when it passes either mask. The result's lists are made
// of the inputs' rows (never "whole fragment minus a few rows" built from an allow list),
// so its size stays within the inputs' except where the exact answer is itself such a set:
// a block list whose fragment is whole on one side and partly allowed by the other.
RowIdMask row_id_mask_or(RowIdMask a, RowIdMask b);
// A row passes the result exactly when it fails `mask`. The negation of an allow list that
// holds a fragment whole with some rows blocked is a block list of nearly all of that
// fragment: that is the exact answer, and it is large.
RowIdMask row_id_mask_not(RowIdMask mask);

// The Arrow form of a mask: a binary array (32-bit offsets) of two elements, the serialised
// block list then the serialised allow list, an absent list null. `InvalidInput` when the
// lists reach 2^31 bytes together.
Result<std::shared_ptr<const columnar::BinaryArray>> row_id_mask_to_arrow(const RowIdMask& mask);
// Reads the Arrow form; a failure while reading the allow list discards the block list.
Result<RowIdMask> row_id_mask_from_arrow(const columnar::BinaryArray& array);

// The binary form of a mask; `InvalidInput` when the lists reach 2^31 bytes together.
Result<RowIdMaskBinary> row_id_mask_to_binary(const RowIdMask& mask);
// The operations under the names the rest of the engine uses.
inline bool row_id_tree_map_contains(const RowIdTreeMap& map, uint64_t address) {
  return map.contains(address);
}
inline void row_id_tree_map_insert(RowIdTreeMap& map, uint64_t address) {
  map.insert(address);
}
inline void row_id_tree_map_insert_range(RowIdTreeMap& map, uint64_t start, uint64_t end) {
  map.insert_range(start, end);
}
inline void row_id_tree_map_remove(RowIdTreeMap& map, uint64_t address) {
  map.remove(address);
}
inline void row_id_tree_map_union_in_place(RowIdTreeMap& map, RowIdTreeMap other) {
  map.union_in_place(std::move(other));
}
inline void row_id_tree_map_intersect_in_place(RowIdTreeMap& map, RowIdTreeMap other) {
  map.intersect_in_place(std::move(other));
}
inline Result<RowIdTreeMap> row_id_tree_map_from_bytes(std::span<const uint8_t> bytes) {
  return RowIdTreeMap::from_bytes(bytes);
}
inline bool row_id_mask_selected(const RowIdMask& mask, uint64_t address) {
  return mask.selected(address);
}

}  // namespace quarn_core
