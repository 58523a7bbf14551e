/*
 * Builds, combines and serialises sets of row addresses and the masks made of them. A set is an
 * ordered map from fragment to selection, and the set operations walk it entry by entry, treating
 * a whole fragment as a case of its own because it has no bitmap to work on. Masks combine by
 * applying these operations to their allow and block lists; for the union and the negation,
 * tighten first shrinks the block list of a mask that has an allow list. For storage the two lists
 * are serialised back to back into one buffer and copied into a binary array; reading runs
 * from_bytes on each element that is not null.
 */
#include "quarn-core/mask.h"

#include <limits>

#include "platform/columnar/builder.h"

namespace quarn_core {

namespace {

// Number of offsets in a fragment, used as the exclusive end of a range that reaches the last
// offset. It needs 64 bits, as 2^32 does not fit a u32.
constexpr uint64_t kFragmentRows = uint64_t{1} << 32;

// Low byte first on every machine: 0x01020304 is written as 04 03 02 01.
void put_u32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reverses put_u32. Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or
// more does not reach the sign bit of an int.
uint32_t get_u32(const uint8_t* in) {
  return uint32_t{in[0]} | (uint32_t{in[1]} << 8) | (uint32_t{in[2]} << 16) |
         (uint32_t{in[3]} << 24);
}

// The value of an entry's length field. 0 is the mark of a whole fragment, so a partial selection
// must never serialise to 0 bytes, or it would be read back as whole.
size_t entry_bitmap_size(const RowIdSelection& selection) {
  return selection.is_whole() ? 0 : selection.offsets()->serialized_size();
}

std::string bitmap_debug(const Bitmap32& offsets) {
  constexpr size_t kShown = 16;
  std::string text = "[";
  size_t shown = 0;
  offsets.for_each_while([&](uint32_t value) {
    fmt::format_to(std::back_inserter(text), "{}{}", shown ? ", " : "", value);
    // Returning false ends the walk after the 16th offset, so a bitmap of 2^32 offsets is not
    // walked to its end.
    return ++shown < kShown;
  });
  uint64_t count = offsets.cardinality();
  // The count is the total, not the number left out: 20 offsets show 16 and then "(20 offsets)".
  if (count > kShown) fmt::format_to(std::back_inserter(text), ", … ({} offsets)", count);
  return text + "]";
}

// What a map spends on one entry besides its bitmap: the tree node with its key and
// selection.
constexpr uint64_t kEntryOverhead = sizeof(std::pair<const uint32_t, RowIdSelection>) + 32;

}  // namespace

RowIdTreeMap RowIdTreeMap::from_ids(std::span<const uint64_t> addresses) {
  RowIdTreeMap map;
  for (uint64_t address : addresses) map.insert(address);
  return map;
}

RowIdTreeMap RowIdTreeMap::from_whole_fragments(std::span<const uint32_t> fragments) {
  RowIdTreeMap map;
  for (uint32_t fragment : fragments) map.insert_whole_fragment(fragment);
  return map;
}

RowIdTreeMap RowIdTreeMap::union_all(std::vector<RowIdTreeMap> maps) {
  // The maps are ours: the first is the result and the others are united into it in
  // place, so a fragment that only one map holds is moved, never copied.
  if (maps.empty()) return {};
  // The front map is moved out before the loop, which starts at 1 so as not to unite the emptied
  // map again.
  RowIdTreeMap result = std::move(maps.front());
  for (size_t i = 1; i < maps.size(); ++i) result.union_in_place(std::move(maps[i]));
  return result;
}

bool RowIdTreeMap::contains(uint64_t address) const {
  auto it = fragments_.find(row_address_fragment(address));
  return it != fragments_.end() && it->second.contains(row_address_offset(address));
}

void RowIdTreeMap::insert(uint64_t address) {
  uint32_t fragment = row_address_fragment(address);
  auto it = fragments_.find(fragment);
  if (it == fragments_.end()) {
    it = fragments_.emplace(fragment, RowIdSelection::partial(Bitmap32())).first;
  }
  // offsets() is null for a whole fragment, which already holds the address.
  if (Bitmap32* offsets = it->second.offsets()) offsets->add(row_address_offset(address));
}

// Splits the range at fragment borders. From offset 10 of fragment 1 up to offset 3 of fragment 2,
// it adds [10, 2^32) to fragment 1 and [0, 3) to fragment 2.
void RowIdTreeMap::insert_range(uint64_t start, uint64_t end) {
  if (end <= start) return;
  uint32_t first = row_address_fragment(start);
  // Taken from the last address inside the range: an end at offset 0 of fragment 2 must not create
  // an empty entry for fragment 2.
  uint32_t last = row_address_fragment(end - 1);
  // The counter is 64 bits wide because a u32 would wrap to 0 after fragment 2^32 - 1 and the loop
  // would not end.
  for (uint64_t fragment = first; fragment <= last; ++fragment) {
    uint64_t low = fragment == first ? row_address_offset(start) : 0;
    uint64_t high = fragment == last ? uint64_t{row_address_offset(end - 1)} + 1 : kFragmentRows;
    auto key = static_cast<uint32_t>(fragment);
    auto it = fragments_.find(key);
    if (it == fragments_.end()) {
      fragments_.emplace(key, RowIdSelection::partial(Bitmap32::from_range(low, high)));
    } else if (Bitmap32* offsets = it->second.offsets()) {
      offsets->add_range(low, high);
    }
  }
}

void RowIdTreeMap::insert_whole_fragment(uint32_t fragment) {
  // Assignment matters here: a plain emplace would leave an existing bitmap in place.
  fragments_.insert_or_assign(fragment, RowIdSelection::whole());
}

// An empty bitmap is stored as it is, and the map then counts as not empty although the entry
// selects no row.
void RowIdTreeMap::insert_bitmap(uint32_t fragment, Bitmap32 offsets) {
  fragments_.insert_or_assign(fragment, RowIdSelection::partial(std::move(offsets)));
}

RowIdSelection* RowIdTreeMap::find(uint32_t fragment) {
  auto it = fragments_.find(fragment);
  return it == fragments_.end() ? nullptr : &it->second;
}

void RowIdTreeMap::remove(uint64_t address) {
  auto it = fragments_.find(row_address_fragment(address));
  if (it == fragments_.end()) return;
  // A whole selection has no bitmap to take a row from, so it is first spelled out as one. The
  // entry stays a bitmap from then on, even if the row is inserted again, and does not compare
  // equal to a whole selection.
  if (it->second.is_whole()) it->second = RowIdSelection::partial(Bitmap32::full());
  Bitmap32* offsets = it->second.offsets();
  offsets->remove(row_address_offset(address));
  // Dropping the entry keeps empty() true to the content after the last row has gone.
  if (offsets->empty()) fragments_.erase(it);
}

void RowIdTreeMap::union_in_place(RowIdTreeMap other) {
  for (auto& [fragment, selection] : other.fragments_) {
    auto it = fragments_.find(fragment);
    if (it == fragments_.end()) {
      fragments_.emplace(fragment, std::move(selection));
    } else if (it->second.is_whole() || selection.is_whole()) {
      // A whole fragment absorbs whatever the other side holds. This case must come before the
      // bitmap union, where both offsets() pointers have to be non-null.
      it->second = RowIdSelection::whole();
    } else {
      *it->second.offsets() |= *selection.offsets();
    }
  }
}

// Walks our own entries, as a fragment missing here cannot be in the result. If theirs is whole,
// ours stays unchanged; if just ours is whole, the result is their bitmap.
void RowIdTreeMap::intersect_in_place(RowIdTreeMap other) {
  for (auto it = fragments_.begin(); it != fragments_.end();) {
    auto theirs = other.fragments_.find(it->first);
    if (theirs == other.fragments_.end()) {
      it = fragments_.erase(it);
      continue;
    }
    if (!theirs->second.is_whole()) {
      if (it->second.is_whole()) {
        it->second = std::move(theirs->second);
      } else {
        *it->second.offsets() &= *theirs->second.offsets();
      }
    }
    // Also catches an empty bitmap that was taken over from the other side.
    if (!it->second.is_whole() && it->second.offsets()->empty()) {
      it = fragments_.erase(it);
    } else {
      ++it;
    }
  }
}

// Entries without a counterpart are kept. An entry that the other side holds whole goes entirely,
// so no bitmap is built for it.
void RowIdTreeMap::subtract_in_place(const RowIdTreeMap& other) {
  for (auto it = fragments_.begin(); it != fragments_.end();) {
    auto theirs = other.fragments_.find(it->first);
    if (theirs == other.fragments_.end()) {
      ++it;
      continue;
    }
    if (theirs->second.is_whole()) {
      it = fragments_.erase(it);
      continue;
    }
    // Reached when theirs is a bitmap: whole minus {3} needs a bitmap of all the other offsets.
    if (it->second.is_whole()) it->second = RowIdSelection::partial(Bitmap32::full());
    it->second.offsets()->subtract(*theirs->second.offsets());
    if (it->second.offsets()->empty()) {
      it = fragments_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::vector<uint64_t>> RowIdTreeMap::row_ids() const {
  // Besides sizing the vector, len() rules out whole fragments, so offsets() is not null in the
  // loop below.
  std::optional<uint64_t> count = len();
  if (!count) return std::nullopt;
  std::vector<uint64_t> ids;
  ids.reserve(*count);
  for (const auto& [fragment, selection] : fragments_) {
    // Fragment 2 with offset 5 gives 2 * 2^32 + 5 = 8589934597. The map and the bitmaps are walked
    // in ascending order, so the result needs no sort.
    uint64_t high = uint64_t{fragment} << 32;
    selection.offsets()->for_each([&](uint32_t offset) { ids.push_back(high | offset); });
  }
  return ids;
}

std::optional<uint64_t> RowIdTreeMap::len() const {
  uint64_t count = 0;
  for (const auto& [fragment, selection] : fragments_) {
    if (selection.is_whole()) return std::nullopt;
    count += selection.offsets()->cardinality();
  }
  return count;
}

// 4 bytes of count, then 8 bytes of fragment id and length for each entry plus its bitmap. A map
// with one whole fragment takes 12 bytes, an empty map 4.
size_t RowIdTreeMap::serialized_size() const {
  size_t size = 4;
  for (const auto& [fragment, selection] : fragments_) size += 8 + entry_bitmap_size(selection);
  return size;
}

Result<void> RowIdTreeMap::serialize_into(std::span<uint8_t> out) const {
  if (out.size() < 4) return std::unexpected(io_error_from_message("failed to write whole buffer"));
  put_u32(out.data(), static_cast<uint32_t>(fragments_.size()));
  size_t pos = 4;
  for (const auto& [fragment, selection] : fragments_) {
    size_t length = entry_bitmap_size(selection);
    // A bitmap of every offset without run containers is 65536 bitset containers, well
    // within a u32 length, so the length never wraps.
    if (out.size() - pos < 8 + length) {
      return std::unexpected(io_error_from_message("failed to write whole buffer"));
    }
    put_u32(out.data() + pos, fragment);
    put_u32(out.data() + pos + 4, static_cast<uint32_t>(length));
    pos += 8;
    if (length != 0) selection.offsets()->serialize_into(out.data() + pos);
    pos += length;
  }
  return {};
}

void RowIdTreeMap::serialize(std::vector<uint8_t>& out) const {
  // Bytes already in the vector are kept; writing starts behind them.
  size_t start = out.size();
  out.resize(start + serialized_size());
  // Sized exactly above, so this cannot fail.
  (void)serialize_into(std::span(out).subspan(start));
}

std::vector<uint8_t> RowIdTreeMap::to_bytes() const {
  std::vector<uint8_t> out;
  serialize(out);
  return out;
}

Result<RowIdTreeMap> RowIdTreeMap::from_bytes(std::span<const uint8_t> bytes) {
  auto truncated = [](SourceLocation where = SourceLocation::current()) {
    return io_error_from_message("failed to fill whole buffer", where);
  };
  if (bytes.size() < 4) return std::unexpected(truncated());
  uint32_t count = get_u32(bytes.data());
  size_t pos = 4;
  RowIdTreeMap map;
  // The count comes from the input and is not used to reserve memory; a count that is too high
  // ends in the truncation error at the first missing entry.
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes.size() - pos < 8) return std::unexpected(truncated());
    uint32_t fragment = get_u32(bytes.data() + pos);
    uint32_t length = get_u32(bytes.data() + pos + 4);
    pos += 8;
    // Must be handled before the bitmap is read, as no bytes follow a whole fragment.
    if (length == 0) {
      map.fragments_.insert_or_assign(fragment, RowIdSelection::whole());
      continue;
    }
    if (bytes.size() - pos < length) return std::unexpected(truncated());
    QUARN_ASSIGN_OR_RETURN(Bitmap32 offsets, Bitmap32::deserialize(bytes.subspan(pos, length)));
    map.fragments_.insert_or_assign(fragment, RowIdSelection::partial(std::move(offsets)));
    // Moves on by the stated length, whatever part of those bytes the bitmap used.
    pos += length;
  }
  return map;
}

std::string RowIdTreeMap::debug() const {
  std::string text = "RowIdTreeMap {";
  bool first = true;
  for (const auto& [fragment, selection] : fragments_) {
    fmt::format_to(std::back_inserter(text), "{}{}: ", first ? "" : ", ", fragment);
    text += selection.is_whole() ? "Whole" : "Partial(" + bitmap_debug(*selection.offsets()) + ")";
    first = false;
  }
  return text + "}";
}

uint64_t RowIdTreeMap::deep_size() const {
  uint64_t size = sizeof(RowIdTreeMap);
  for (const auto& [fragment, selection] : fragments_) {
    size += kEntryOverhead;
    // The entry overhead already counts the Bitmap32 object, which sits inside the selection, so
    // its own size is taken off again.
    if (!selection.is_whole()) size += selection.offsets()->deep_size() - sizeof(Bitmap32);
  }
  return size;
}

uint64_t RowIdMask::deep_size() const {
  uint64_t size = sizeof(RowIdMask);
  for (const auto* list : {&allow_list, &block_list}) {
    // The optionals are part of sizeof(RowIdMask), so the map object itself is subtracted and just
    // what it holds beyond that is added.
    if (*list) size += (*list)->deep_size() - sizeof(RowIdTreeMap);
  }
  return size;
}

// The block list wins: an address in both lists does not pass.
bool RowIdMask::selected(uint64_t address) const {
  return (!allow_list || allow_list->contains(address)) &&
         (!block_list || !block_list->contains(address));
}

Result<std::vector<uint64_t>> row_id_mask_selected_indices(const RowIdMask& mask,
                                                           std::span<const uint64_t> addresses) {
  if (mask.selects_all()) {
    return std::unexpected(QuarnError::internal(
        "selected indices asked of a mask that selects every row; test the mask first"));
  }
  std::vector<uint64_t> positions;
  // Positions come out ascending, and an address given twice is reported at both places. If none
  // passes, the result is an empty vector, not an error.
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (mask.selected(addresses[i])) positions.push_back(i);
  }
  return positions;
}

// A row must be in both allow lists and in neither block list, so allow lists intersect and block
// lists unite. Allowing {1, 2, 3} but blocking {2}, combined with allowing {2, 3, 4}, gives allow
// {2, 3} and block {2}, which passes 3.
RowIdMask row_id_mask_and(RowIdMask a, RowIdMask b) {
  RowIdMask result;
  if (a.allow_list && b.allow_list) {
    a.allow_list->intersect_in_place(std::move(*b.allow_list));
    // Kept even when the intersection is empty: a present, empty allow list passes no row, while
    // an absent one would pass all.
    result.allow_list = std::move(a.allow_list);
  } else {
    // An absent allow list stands for every row, so the other side's list is already the
    // intersection. If both are absent, the result has none.
    result.allow_list = a.allow_list ? std::move(a.allow_list) : std::move(b.allow_list);
  }
  if (a.block_list && b.block_list) {
    a.block_list->union_in_place(std::move(*b.block_list));
    result.block_list = std::move(a.block_list);
  } else {
    result.block_list = a.block_list ? std::move(a.block_list) : std::move(b.block_list);
  }
  return result;
}

namespace {

// The rows that pass a mask with an allow list, as one set.
RowIdTreeMap passing_rows(RowIdMask mask) {
  RowIdTreeMap rows = std::move(*mask.allow_list);
  if (mask.block_list) rows.subtract_in_place(*mask.block_list);
  return rows;
}

// Rewrites a mask with an allow list so that its block list only holds bitmaps inside
// fragments that the allow list selects whole; what passes is unchanged. A fragment
// blocked whole leaves both lists, block rows outside the allow list are forgotten, and a
// partial allow entry loses its blocked rows. Nothing here grows: every step removes
// entries or subtracts a bitmap from a bitmap.
void tighten(RowIdMask& mask) {
  if (!mask.block_list) return;
  RowIdTreeMap& allow = *mask.allow_list;
  RowIdTreeMap& block = *mask.block_list;
  // Collected first and removed after the loop, since erasing an entry of the map being walked
  // would invalidate the iterator.
  std::vector<uint32_t> dropped;
  for (const auto& [fragment, blocked] : block.fragments()) {
    RowIdSelection* allowed = allow.find(fragment);
    // These rows fail the allow list anyway, so blocking them changes nothing.
    if (allowed == nullptr) {
      dropped.push_back(fragment);
    } else if (blocked.is_whole()) {
      allow.remove_fragment(fragment);
      dropped.push_back(fragment);
    } else if (!allowed->is_whole()) {
      // Once the blocked rows are out of the allow bitmap, the block entry has no work left.
      // Allowed {1, 2} with blocked {2, 9} becomes allowed {1}.
      allowed->offsets()->subtract(*blocked.offsets());
      if (allowed->offsets()->empty()) allow.remove_fragment(fragment);
      dropped.push_back(fragment);
    }
  }
  for (uint32_t fragment : dropped) block.remove_fragment(fragment);
  if (block.empty()) mask.block_list.reset();
}

std::optional<RowIdTreeMap> union_of_present(std::optional<RowIdTreeMap> a,
                                             std::optional<RowIdTreeMap> b) {
  if (a && b) {
    a->union_in_place(std::move(*b));
    return a;
  }
  // With one set present that set is the union; with none the result is absent.
  return a ? std::move(a) : std::move(b);
}

// Fit for block lists, where empty and absent let the same rows pass. For an allow list the two
// are opposites.
std::optional<RowIdTreeMap> non_empty(RowIdTreeMap map) {
  if (map.empty()) return std::nullopt;
  return map;
}

}  // namespace

// Exact union of what passes either side, pass(m) = allow(m) - block(m) with a missing
// allow list standing for every row. Keeping one side's block list alone would block rows
// that the other side lets through; computing each side's passing rows would turn an
// allow list of a whole fragment into a bitmap of nearly 2^32 offsets. So block lists are
// only ever reduced by allow lists, never the reverse:
//   both bounded: allow = Aa | Ab, block = (Ba & Bb) | (Ba - Ab) | (Bb - Aa);
//   one bounded (Aa, Ba), one open (Bb): block = (Bb - Aa) | (Bb & Ba);
//   both open: block = Ba & Bb.
RowIdMask row_id_mask_or(RowIdMask a, RowIdMask b) {
  if (a.allow_list && b.allow_list) {
    // After this, each remaining block entry is a bitmap in a fragment that its own allow list
    // holds whole, so the formulas above work on bitmaps and not on whole block entries.
    tighten(a);
    tighten(b);
    std::optional<RowIdTreeMap> blocked;
    if (a.block_list && b.block_list) {
      // Copied, and taken before the subtractions below, which change both block lists. A row
      // blocked on both sides stays blocked even where both allow lists hold it.
      RowIdTreeMap both_blocked = *a.block_list;
      both_blocked.intersect_in_place(*b.block_list);
      blocked = non_empty(std::move(both_blocked));
    }
    // A row blocked here stays blocked if the other side does not allow it. With fragment 1 whole
    // minus {3, 5} on one side and {5} allowed on the other, {3} remains blocked. The allow lists
    // must still be intact here; they are moved from further down.
    if (a.block_list) a.block_list->subtract_in_place(*b.allow_list);
    if (b.block_list) b.block_list->subtract_in_place(*a.allow_list);
    blocked = union_of_present(std::move(blocked), std::move(a.block_list));
    blocked = union_of_present(std::move(blocked), std::move(b.block_list));
    RowIdMask result = RowIdMask::allow(std::move(*a.allow_list));
    result.allow_list->union_in_place(std::move(*b.allow_list));
    // The subtractions can leave a present but empty set, which becomes an absent block list here.
    if (blocked) result.block_list = non_empty(std::move(*blocked));
    return result;
  }
  if (a.allow_list || b.allow_list) {
    RowIdMask& bounded = a.allow_list ? a : b;
    RowIdMask& open = a.allow_list ? b : a;
    // An open mask without a block list passes every row, and so does its union with anything.
    if (!open.block_list) return RowIdMask::all_rows();
    tighten(bounded);
    // A copy, because the full block list is needed again for the intersection below. Blocking {4,
    // 6} against an allow list of {4} leaves {6} blocked.
    RowIdTreeMap blocked = *open.block_list;
    blocked.subtract_in_place(*bounded.allow_list);
    if (bounded.block_list) {
      // Rows that the bounded side allows but also blocks were lost in the subtraction above;
      // those that the open side blocks too are put back.
      bounded.block_list->intersect_in_place(std::move(*open.block_list));
      blocked.union_in_place(std::move(*bounded.block_list));
    }
    if (blocked.empty()) return RowIdMask::all_rows();
    return RowIdMask::block(std::move(blocked));
  }
  // Both must be present: if one side has no list at all, it passes every row and the union does
  // as well.
  if (a.block_list && b.block_list) {
    a.block_list->intersect_in_place(std::move(*b.block_list));
    if (a.block_list->empty()) return RowIdMask::all_rows();
    return RowIdMask::block(std::move(*a.block_list));
  }
  return RowIdMask::all_rows();
}

// not (allow - block) = (not allow) | block.
RowIdMask row_id_mask_not(RowIdMask mask) {
  if (mask.allow_list) {
    tighten(mask);
    return RowIdMask::block(passing_rows(std::move(mask)));
  }
  // Just the blocked rows pass the negation. A mask with neither list turns into an empty allow
  // list, which passes nothing.
  return RowIdMask::allow(mask.block_list ? std::move(*mask.block_list) : RowIdTreeMap());
}

Result<RowIdMaskBinary> row_id_mask_to_binary(const RowIdMask& mask) {
  size_t block_size = mask.block_list ? mask.block_list->serialized_size() : 0;
  size_t allow_size = mask.allow_list ? mask.allow_list->serialized_size() : 0;
  constexpr size_t kLimit = std::numeric_limits<int32_t>::max();
  // The second test is reached when block_size is within the limit, so kLimit - block_size cannot
  // wrap, and the sum is not formed before it is known to fit an int32_t.
  if (block_size > kLimit || allow_size > kLimit - block_size) {
    return std::unexpected(invalid_input_error_owned(
        fmt::format("row-id mask of {} bytes does not fit a binary array with 32-bit offsets",
                    block_size + allow_size)));
  }
  RowIdMaskBinary binary;
  // Element i spans offsets[i] to offsets[i + 1]. A block list of one whole fragment without an
  // allow list gives {0, 12, 12}.
  binary.offsets = {0, static_cast<int32_t>(block_size),
                    static_cast<int32_t>(block_size + allow_size)};
  binary.valid = {mask.block_list.has_value(), mask.allow_list.has_value()};
  binary.values.reserve(block_size + allow_size);
  // The block list must be appended first to match the offsets above.
  if (mask.block_list) mask.block_list->serialize(binary.values);
  if (mask.allow_list) mask.allow_list->serialize(binary.values);
  return binary;
}

Result<std::shared_ptr<const columnar::BinaryArray>> row_id_mask_to_arrow(const RowIdMask& mask) {
  QUARN_ASSIGN_OR_RETURN(RowIdMaskBinary binary, row_id_mask_to_binary(mask));
  columnar::BinaryBuilder builder(2, static_cast<int64_t>(binary.values.size()));
  for (size_t i = 0; i < 2; ++i) {
    // Null stands for an absent list. A present but empty list is a valid element of 4 bytes,
    // which keeps "allow nothing" apart from "allow everything".
    if (!binary.valid[i]) {
      builder.append_null();
      continue;
    }
    builder.append(std::span(binary.values)
                       .subspan(binary.offsets[i], binary.offsets[i + 1] - binary.offsets[i]));
  }
  auto array = builder.try_finish();
  if (!array.has_value()) return std::unexpected(arrow_error_to_quarn_error(array.error()));
  return std::move(*array);
}

Result<RowIdMask> row_id_mask_from_arrow(const columnar::BinaryArray& array) {
  // Checked before the elements are read, as 0 and 1 are indexed without a further test.
  if (array.length() != 2) {
    return std::unexpected(invalid_input_error_owned(
        fmt::format("a row-id mask is a binary array of 2 elements, got {}", array.length())));
  }
  auto element = [&](int64_t i) -> Result<std::optional<RowIdTreeMap>> {
    if (array.is_null(i)) return std::nullopt;
    QUARN_ASSIGN_OR_RETURN(RowIdTreeMap map, RowIdTreeMap::from_bytes(array.value_bytes(i)));
    return map;
  };
  RowIdMask mask;
  // Same order as in row_id_mask_to_binary: element 0 blocks, element 1 allows. Swapping them
  // would invert the mask without an error.
  QUARN_ASSIGN_OR_RETURN(mask.block_list, element(0));
  QUARN_ASSIGN_OR_RETURN(mask.allow_list, element(1));
  return mask;
}

}  // namespace quarn_core
