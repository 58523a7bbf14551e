#pragma once

// Repetition and definition levels: how the structure above a leaf column (struct
// validity, list offsets and validity, fixed-size-list validity) travels with the leaf's
// values in the 2.1 layout.
//
// A page is a sequence of slots: one per leaf value, plus one special slot for every empty
// or null list and for every null row above a list (which has no value below it). Each slot
// has a repetition level (the number of the outermost list beginning there, list layers
// numbered from 1 innermost; 0 when none begins) and a definition level (0 when present and
// valid, else the level of the null or empty that hides it, levels numbered from 1
// innermost first).
//
// Write side: every field encoder pushes its layer onto its own copy of a `LevelBuilder`
// (outermost first); the leaf encoder hands the builders of a page to `build_page_levels`.
// A null row above a list becomes a single special slot of the null's level, and the values
// that lay below it are reported in `PageLevels::dropped_values` for the page writer to
// leave out, so readers never see a value under an invisible slot.
//
// Read side: a `LevelUnraveler` per page (or a `CompositeLevelUnraveler` over the pages of
// one decode) hands back validity and list offsets, innermost layer first. Levels read from
// a page are input: `LevelUnraveler::create` checks them against the page's layers, and
// every later operation returns an error rather than stopping on a damaged page.
//
// Validity bitmaps are `std::vector<bool>` (true = valid); callers pack them as they need.
// All types are plain values, thread-compatible.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "quarn-core/error.h"

namespace quarn_encoding {

using quarn_core::Result;

using LevelBitmap = std::vector<bool>;

// Stored in pages as code + 1 (the `RepdefLayer` values); do not renumber.
enum class LayerKind : uint8_t {
  AllValidItem = 0,
  AllValidList = 1,
  NullableItem = 2,
  NullableList = 3,
  EmptyableList = 4,
  NullableAndEmptyableList = 5,
};

bool layer_is_list(LayerKind kind);
bool layer_is_all_valid(LayerKind kind);
// Definition levels the layer owns: 0, 1 or 2.
uint16_t layer_owned_levels(LayerKind kind);
// The stored value (1 to 6) of a kind, and back; values 0 and above 6 are refused.
uint32_t layer_kind_to_stored(LayerKind kind);
Result<LayerKind> layer_kind_from_stored(uint32_t value);

struct ItemLayer {
  std::optional<LevelBitmap> validity;
  uint64_t num_values = 0;
};

struct FixedListLayer {
  std::optional<LevelBitmap> validity;
  uint64_t dimension = 0;
  uint64_t num_values = 0;
};

struct NullMark {
  uint64_t list = 0;
};
struct EmptyMark {
  uint64_t list = 0;
};
using ListMark = std::variant<NullMark, EmptyMark>;

struct ListLayer {
  // num_values + 1 entries from 0; a null list always has length 0.
  std::vector<uint64_t> offsets;
  std::vector<ListMark> marks;  // ascending by list index
  std::optional<LevelBitmap> validity;
  uint64_t num_values = 0;
  bool any_empty = false;
};

using LayerRecord = std::variant<ItemLayer, FixedListLayer, ListLayer>;

class LevelBuilder {
 public:
  // The pushes stop the process when the row count disagrees with the layer above: the
  // encoders guarantee it.
  void push_validity(LevelBitmap validity);
  void push_all_valid(uint64_t num_values);
  void push_fixed_list(std::optional<LevelBitmap> validity, uint64_t dimension,
                       uint64_t num_values);
  // `offsets` of n lists (n + 1 entries, any start). Answers whether some null list spans
  // items, in which case the caller removes those items before passing the items on.
  [[nodiscard]] bool push_list_offsets(std::span<const int32_t> offsets,
                                       std::optional<LevelBitmap> validity);
  [[nodiscard]] bool push_list_offsets(std::span<const int64_t> offsets,
                                       std::optional<LevelBitmap> validity);

  const std::optional<uint64_t>& len() const { return len_; }
  const std::vector<LayerRecord>& layers() const { return layers_; }

 private:
  template <class T>
  bool push_offsets(std::span<const T> offsets, std::optional<LevelBitmap> validity);
  void expect_len(uint64_t n) const;

  std::optional<uint64_t> len_;
  std::vector<LayerRecord> layers_;
};

// [start, end) of leaf values.
struct ValueRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const ValueRange&, const ValueRange&) = default;
};

struct PageLevels {
  std::optional<std::vector<uint16_t>> rep_levels;
  std::optional<std::vector<uint16_t>> def_levels;
  std::vector<LayerKind> def_meaning;  // innermost first
  std::optional<uint16_t> max_visible_level;
  // Leaf values under a null row above a list, ascending and disjoint: they have no slot,
  // and the page writer leaves them out of the value data.
  std::vector<ValueRange> dropped_values;
};

// Refuses (NotSupported) a list layer below a fixed-size-list layer and shapes whose
// levels do not fit in 16 bits. Stops when `builders` is empty or a builder has no rows.
Result<PageLevels> build_page_levels(std::span<const LevelBuilder> builders);

// Control words of full-zip pages.
enum class ControlWordKind : uint8_t {
  Nil,
  Rep8,
  Rep16,
  Rep32,
  Def8,
  Def16,
  Def32,
  Both8,
  Both16,
  Both32
};

uint32_t control_word_bytes(ControlWordKind kind);
ControlWordKind control_word_kind(uint32_t bits_rep, uint32_t bits_def);
// 0 for 0, else floor(log2 m) + 1.
uint32_t level_bit_width(uint32_t max_level);

struct ControlWordFlags {
  bool starts_row = true;
  bool is_visible = true;
  bool item_is_valid = true;
  friend bool operator==(const ControlWordFlags&, const ControlWordFlags&) = default;
};

// Reads one control word of `kind` (which must have `control_word_bytes` bytes at `word`).
struct ControlWord {
  uint16_t rep = 0;
  uint16_t def = 0;
};
ControlWord read_control_word(ControlWordKind kind, uint32_t bits_def, const uint8_t* word);

class ControlWordWriter {
 public:
  // Borrows the page's level lists, which must outlive the writer. `num_slots` counts the
  // items of a page that has no level lists.
  ControlWordWriter(const PageLevels& levels, uint64_t num_slots);
  // Appends the next item's word to `out`; nothing after the last item.
  std::optional<ControlWordFlags> write_next(std::vector<uint8_t>& out);
  uint32_t word_bytes() const { return control_word_bytes(kind_); }
  ControlWordKind kind() const { return kind_; }
  uint32_t bits_rep() const { return bits_rep_; }
  uint32_t bits_def() const { return bits_def_; }

 private:
  const std::vector<uint16_t>* rep_ = nullptr;
  const std::vector<uint16_t>* def_ = nullptr;
  uint64_t num_items_ = 0;
  uint64_t next_ = 0;
  uint16_t max_rep_ = 0;
  uint16_t max_visible_def_ = 65535;
  uint32_t bits_rep_ = 0;
  uint32_t bits_def_ = 0;
  ControlWordKind kind_ = ControlWordKind::Nil;
};

// The flags of one item with levels (rep, def) in a page of `kind`.
ControlWordFlags control_word_flags(ControlWordKind kind, ControlWord word, uint16_t max_rep,
                                    uint16_t max_visible_def);

struct ListOffsets {
  std::vector<int64_t> offsets;  // from 0
  std::optional<LevelBitmap> validity;
};

class LevelUnraveler {
 public:
  // `num_items`: the page's visible items, which counts the rows of a page without level
  // lists. Refuses levels that the layers cannot have produced.
  static Result<LevelUnraveler> create(std::optional<std::vector<uint16_t>> rep_levels,
                                       std::optional<std::vector<uint16_t>> def_levels,
                                       std::vector<LayerKind> def_meaning, uint64_t num_items);

  bool layer_all_valid() const;
  bool layers_remain() const { return layer_index_ < def_meaning_.size(); }
  // Rows of the current layer, from the levels when the page has them.
  uint64_t current_rows() const;
  // Keeps every `dimension`-th definition level (the rows of a fixed-size-list layer).
  Result<void> collapse_fixed_list(uint64_t dimension);

 private:
  friend class CompositeLevelUnraveler;
  LevelUnraveler() = default;
  Result<void> append_validity(LevelBitmap& out);
  Result<void> append_list_offsets(int64_t width_max, std::vector<int64_t>& offsets,
                                   LevelBitmap* validity);

  std::optional<std::vector<uint16_t>> rep_;
  std::optional<std::vector<uint16_t>> def_;
  std::vector<uint16_t> level_depths_;
  std::vector<LayerKind> def_meaning_;
  size_t layer_index_ = 0;
  uint16_t defs_consumed_ = 0;
  uint16_t lists_consumed_ = 0;
  uint64_t rows_ = 0;
};

// The unravelers of the consecutive pages of one decode, in page order.
class CompositeLevelUnraveler {
 public:
  explicit CompositeLevelUnraveler(std::vector<LevelUnraveler> pages) : pages_(std::move(pages)) {}
  bool layer_all_valid() const;
  // The validity of the current (non-list) layer, none when every page's layer is all
  // valid. `num_values` is the caller's row count, checked against the pages.
  Result<std::optional<LevelBitmap>> pop_validity(uint64_t num_values);
  // `width` is 32 or 64 bits.
  Result<ListOffsets> pop_list_offsets(uint32_t width);
  Result<void> collapse_fixed_list(uint64_t dimension);

 private:
  std::vector<LevelUnraveler> pages_;
};

}  // namespace quarn_encoding
