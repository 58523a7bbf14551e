/*
 * Turns nested validity and list structure into flat repetition and definition levels, and back.
 * Layers are pushed outermost first into a LevelBuilder; build_page_levels joins the builders of a
 * page, numbers the levels from the innermost layer outwards and has SlotWriter emit one pair of
 * levels per slot. ControlWordWriter can pack those pairs into small words. Reading runs the other
 * way: LevelUnraveler checks the levels in create, then its layers are consumed innermost first
 * while the levels shrink in place, and CompositeLevelUnraveler does this across several pages.
 */
#include "quarn-encoding/repdef.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "quarn-encoding/internal/contract.h"

namespace quarn_encoding {

using quarn_core::QuarnError;

namespace {

QuarnError damaged(std::string message) {
  return quarn_core::invalid_input_error_owned(std::move(message));
}

QuarnError unsupported(std::string message) {
  return QuarnError::not_supported(std::make_unique<quarn_core::MessageError>(std::move(message)));
}

}  // namespace

bool layer_is_list(LayerKind kind) {
  return kind == LayerKind::AllValidList || kind == LayerKind::NullableList ||
         kind == LayerKind::EmptyableList || kind == LayerKind::NullableAndEmptyableList;
}

// An emptyable list counts as all valid: an empty list is not a null, so such a layer needs no
// validity bitmap.
bool layer_is_all_valid(LayerKind kind) {
  return kind == LayerKind::AllValidItem || kind == LayerKind::AllValidList ||
         kind == LayerKind::EmptyableList;
}

// One level for null and one for empty, as far as the kind allows them. Writer and reader both
// advance their level numbers by this count, so a change here moves the levels of the layers
// further out.
uint16_t layer_owned_levels(LayerKind kind) {
  switch (kind) {
    case LayerKind::AllValidItem:
    case LayerKind::AllValidList:
      return 0;
    case LayerKind::NullableAndEmptyableList:
      return 2;
    default:
      return 1;
  }
}

// Stored values are shifted by one so that 0 can mean unspecified. The order of LayerKind is
// therefore part of the stored form, and layer_kind_from_stored accepts 1 to 6.
uint32_t layer_kind_to_stored(LayerKind kind) {
  return uint32_t(kind) + 1;
}

Result<LayerKind> layer_kind_from_stored(uint32_t value) {
  if (value == 0) return std::unexpected(damaged("Unspecified repdef layer"));
  if (value > 6) return std::unexpected(damaged(fmt::format("Unknown repdef layer {}", value)));
  return LayerKind(value - 1);
}

// ---------------------------------------------------------------------------------------
// Builder

void LevelBuilder::expect_len(uint64_t n) const {
  if (len_ && *len_ != n) {
    internal::contract_stop(
        fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", *len_, n));
  }
}

void LevelBuilder::push_validity(LevelBitmap validity) {
  // The size must be read before the bitmap is moved into the layer.
  uint64_t n = validity.size();
  expect_len(n);
  layers_.emplace_back(ItemLayer{std::move(validity), n});
  len_ = n;
}

void LevelBuilder::push_all_valid(uint64_t num_values) {
  expect_len(num_values);
  layers_.emplace_back(ItemLayer{std::nullopt, num_values});
  len_ = num_values;
}

void LevelBuilder::push_fixed_list(std::optional<LevelBitmap> validity, uint64_t dimension,
                                   uint64_t num_values) {
  expect_len(num_values);
  layers_.emplace_back(FixedListLayer{std::move(validity), dimension, num_values});
  // Null rows keep their values, so the next layer has a full dimension for every row: 3 rows of
  // dimension 4 need 12 rows below.
  len_ = dimension * num_values;
}

bool LevelBuilder::push_list_offsets(std::span<const int32_t> offsets,
                                     std::optional<LevelBitmap> validity) {
  return push_offsets(offsets, std::move(validity));
}

bool LevelBuilder::push_list_offsets(std::span<const int64_t> offsets,
                                     std::optional<LevelBitmap> validity) {
  return push_offsets(offsets, std::move(validity));
}

// Rebuilds the offsets from 0 and leaves out the items of null lists. Offsets {2, 5, 5, 9} with
// the last list null become {0, 3, 3, 3}, with an empty mark on list 1 and a null mark on list 2.
// The next layer must then have 3 rows, and the result true tells the caller that a null list
// spanned items which are no longer counted.
template <class T>
bool LevelBuilder::push_offsets(std::span<const T> offsets, std::optional<LevelBitmap> validity) {
  if (offsets.empty()) internal::contract_stop("list offsets need at least one entry");
  uint64_t n = offsets.size() - 1;
  if (validity && validity->size() != n) {
    internal::contract_stop("assertion failed: validity.len() == offsets.len() - 1");
  }
  ListLayer layer;
  layer.offsets.reserve(offsets.size());
  layer.offsets.push_back(0);
  uint64_t total = 0;
  bool null_spans_items = false;
  for (uint64_t i = 0; i < n; ++i) {
    int64_t a = offsets[i];
    int64_t b = offsets[i + 1];
    if (validity && !(*validity)[i]) {
      // A null list gets a null mark alone, even when it spans nothing; empty marks are for valid
      // lists.
      layer.marks.emplace_back(NullMark{i});
      null_spans_items |= a != b;
    } else {
      if (a == b) {
        layer.marks.emplace_back(EmptyMark{i});
        layer.any_empty = true;
      }
      total += uint64_t(b - a);
    }
    layer.offsets.push_back(total);
  }
  // len_ still holds the row count set by the layer above, so this check has to come before len_
  // is replaced by the item total.
  if (len_ && *len_ != n) internal::contract_stop("assertion failed: offsets.len() == len + 1");
  layer.validity = std::move(validity);
  layer.num_values = n;
  layers_.emplace_back(std::move(layer));
  len_ = total;
  return null_spans_items;
}

// ---------------------------------------------------------------------------------------
// Page levels

namespace {

uint64_t record_rows(const LayerRecord& record) {
  return std::visit([](const auto& layer) { return layer.num_values; }, record);
}

// Returns a reference into the record, which must outlive it. The lambda names its return type
// because a deduced one would copy the optional and leave the reference dangling.
const std::optional<LevelBitmap>& record_validity(const LayerRecord& record) {
  return std::visit(
      [](const auto& layer) -> const std::optional<LevelBitmap>& { return layer.validity; },
      record);
}

// Creates the bitmap only when the first part with nulls turns up, and fills the rows before it
// with true. A part of 3 rows without a bitmap followed by {0, 1} gives 1, 1, 1, 0, 1; if no part
// has a bitmap, out stays empty.
void append_validity(std::optional<LevelBitmap>& out, const std::optional<LevelBitmap>& part,
                     uint64_t rows, uint64_t rows_before) {
  if (!part && !out) return;
  if (!out) out = LevelBitmap(rows_before, true);
  if (part) {
    out->insert(out->end(), part->begin(), part->end());
  } else {
    out->insert(out->end(), rows, true);
  }
}

// Layer i of every builder, joined in builder order.
LayerRecord combine_layer(std::span<const LevelBuilder> builders, size_t i) {
  const LayerRecord& first = builders[0].layers()[i];
  std::optional<LevelBitmap> validity;
  uint64_t rows = 0;
  for (const LevelBuilder& builder : builders) {
    if (builder.layers().size() != builders[0].layers().size() ||
        builder.layers()[i].index() != first.index()) {
      internal::contract_stop("the builders of one page differ in their layers");
    }
    const LayerRecord& record = builder.layers()[i];
    // rows must still be the count before this builder, as it is the number of rows to fill in; it
    // is increased afterwards.
    append_validity(validity, record_validity(record), record_rows(record), rows);
    rows += record_rows(record);
  }
  if (std::holds_alternative<ItemLayer>(first)) return ItemLayer{std::move(validity), rows};
  if (const auto* fixed = std::get_if<FixedListLayer>(&first)) {
    return FixedListLayer{std::move(validity), fixed->dimension, rows};
  }
  ListLayer joined;
  joined.offsets.push_back(0);
  uint64_t lists_before = 0;
  for (const LevelBuilder& builder : builders) {
    const auto& list = std::get<ListLayer>(builder.layers()[i]);
    // Each builder's offsets start at 0, so the first entry is skipped and the rest are shifted by
    // the items so far: {0, 2, 3} and {0, 4} join to {0, 2, 3, 7}.
    uint64_t shift = joined.offsets.back();
    for (size_t k = 1; k < list.offsets.size(); ++k)
      joined.offsets.push_back(list.offsets[k] + shift);
    for (const ListMark& mark : list.marks) {
      std::visit(
          [&](auto m) {
            // Marks hold list numbers local to their builder. The mark is a copy, so shifting it
            // leaves the builder unchanged.
            m.list += lists_before;
            joined.marks.emplace_back(m);
          },
          mark);
    }
    joined.any_empty |= list.any_empty;
    lists_before += list.num_values;
  }
  joined.validity = std::move(validity);
  joined.num_values = rows;
  return joined;
}

// Level numbers given to one layer. 0 stands for "has none", which works because real levels start
// at 1.
struct LayerLevels {
  uint16_t null_level = 0;
  uint16_t empty_level = 0;
  uint16_t rep = 0;            // list number, lists only
  uint16_t next_list_rep = 0;  // number of the nearest list layer at or below this one
};

// Walks the combined layers outermost first and lays out the slots in row order.
class SlotWriter {
 public:
  SlotWriter(const std::vector<LayerRecord>& layers, const std::vector<LayerLevels>& levels,
             uint64_t total)
      : layers_(layers), levels_(levels) {
    // An estimate from the innermost row counts: null and empty lists add slots, and dropped
    // values take some away.
    rep_.reserve(total);
    def_.reserve(total);
  }

  // Emits the slots of row r of layer i by recursion. rep is the repetition level owed by the
  // first slot below, 0 if no list starts there; hidden is the definition level of a null item
  // layer further out, 0 if there is none.
  void row(size_t i, uint64_t r, uint16_t rep, uint16_t hidden) {
    if (i == layers_.size()) {
      slot(rep, hidden);
      return;
    }
    const LayerRecord& record = layers_[i];
    const LayerLevels& level = levels_[i];
    const auto& validity = record_validity(record);
    bool is_null = validity && !(*validity)[r];
    if (const auto* list = std::get_if<ListLayer>(&record)) {
      // An outer list starting at the same place wins, as its number is larger. For [[1, 2], [3]],
      // with the outer list numbered 2 and the inner 1, the slots get 2, 0, 1.
      uint16_t start_rep = rep != 0 ? rep : level.rep;
      // Null has to be tested before empty: push_offsets gives null lists no items, so a null list
      // also has a == b and would otherwise be written as empty.
      if (is_null) return special(start_rep, level.null_level);
      uint64_t a = list->offsets[r];
      uint64_t b = list->offsets[r + 1];
      if (a == b) return special(start_rep, level.empty_level);
      for (uint64_t c = a; c < b; ++c) row(i + 1, c, c == a ? start_rep : 0, hidden);
      return;
    }
    // The outermost null wins. Its level is the larger one, and the reader treats a larger level
    // as null in the inner layers too.
    if (is_null && hidden == 0) {
      if (level.next_list_rep != 0) {
        // A null row above a list: one invisible slot, and its values leave the page.
        drop(i, r);
        // The slot must start a list of the nearest list layer below. With repetition level 0 the
        // reader would count it as one more item of the list before it.
        return special(rep != 0 ? rep : level.next_list_rep, level.null_level);
      }
      hidden = level.null_level;
    }
    if (const auto* fixed = std::get_if<FixedListLayer>(&record)) {
      // A null fixed-size row still writes all its slots, since the reader divides the slots by
      // the dimension.
      for (uint64_t k = 0; k < fixed->dimension; ++k) {
        row(i + 1, r * fixed->dimension + k, k == 0 ? rep : 0, hidden);
      }
      return;
    }
    row(i + 1, r, rep, hidden);
  }

  std::vector<uint16_t> rep_;
  std::vector<uint16_t> def_;
  // Ranges of innermost values that have no slot, in ascending order.
  std::vector<ValueRange> dropped_;
  bool any_special_ = false;

 private:
  void slot(uint16_t rep, uint16_t def) {
    rep_.push_back(rep);
    def_.push_back(def);
  }
  void special(uint16_t rep, uint16_t def) {
    any_special_ = true;
    slot(rep, def);
  }
  // The leaf values below rows [r, r + 1) of layer i.
  void drop(size_t i, uint64_t r) {
    // Carries the row range down layer by layer, through the offsets of a list or times the
    // dimension of a fixed list, until it counts innermost values.
    uint64_t a = r;
    uint64_t b = r + 1;
    for (size_t k = i; k < layers_.size(); ++k) {
      if (const auto* list = std::get_if<ListLayer>(&layers_[k])) {
        a = list->offsets[a];
        b = list->offsets[b];
      } else if (const auto* fixed = std::get_if<FixedListLayer>(&layers_[k])) {
        a *= fixed->dimension;
        b *= fixed->dimension;
      }
    }
    if (a == b) return;
    // Rows arrive in order, so comparing with the last range is enough to merge neighbours: {0, 2}
    // followed by {2, 5} becomes {0, 5}.
    if (!dropped_.empty() && dropped_.back().end == a) {
      dropped_.back().end = b;
    } else {
      dropped_.push_back({a, b});
    }
  }

  // Held by reference, so both vectors must stay alive and unchanged while rows are written.
  const std::vector<LayerRecord>& layers_;
  const std::vector<LayerLevels>& levels_;
};

}  // namespace

// Builds the levels of one page from builders that must have the same layers in the same order.
// Having no builder, or one without rows, is a caller error and stops the program's contract
// check; nesting the format cannot express comes back as an error result.
Result<PageLevels> build_page_levels(std::span<const LevelBuilder> builders) {
  if (builders.empty()) internal::contract_stop("assertion failed: !builders.is_empty()");
  size_t num_layers = builders[0].layers().size();
  PageLevels out;
  bool all_plain = true;
  uint64_t total = 0;
  for (const LevelBuilder& builder : builders) {
    if (!builder.len()) internal::contract_stop("a level builder without rows reached its page");
    total += *builder.len();
    for (const LayerRecord& record : builder.layers()) {
      const auto* item = std::get_if<ItemLayer>(&record);
      all_plain &= item != nullptr && !item->validity;
    }
  }
  // With neither lists nor validity bitmaps no levels are stored, but each layer still gets its
  // entry so that the reader can count layers.
  if (all_plain) {
    out.def_meaning.assign(num_layers, LayerKind::AllValidItem);
    return out;
  }

  std::vector<LayerRecord> layers;
  layers.reserve(num_layers);
  bool has_nulls = false;
  bool has_lists = false;
  for (size_t i = 0; i < num_layers; ++i) {
    layers.push_back(combine_layer(builders, i));
    // Validity of list layers is left out here: a null list produces a special slot, which
    // any_special_ reports. A list bitmap without an actual null thus does not force definition
    // levels.
    has_nulls |= !std::holds_alternative<ListLayer>(layers.back()) &&
                 record_validity(layers.back()).has_value();
    has_lists |= std::holds_alternative<ListLayer>(layers.back());
  }

  // Levels are numbered from the innermost layer outwards.
  std::vector<LayerLevels> levels(num_layers);
  uint32_t current_def = 1;
  uint32_t current_rep = 1;
  bool fixed_seen = false;
  uint16_t next_list_rep = 0;
  // Runs from the innermost layer out, which also fixes the order of def_meaning.
  for (size_t k = num_layers; k-- > 0;) {
    const LayerRecord& record = layers[k];
    LayerLevels& level = levels[k];
    LayerKind kind = LayerKind::AllValidItem;
    if (const auto* list = std::get_if<ListLayer>(&record)) {
      // fixed_seen covers the layers further in, so this refuses a list that has a fixed-size list
      // somewhere below it.
      if (fixed_seen) {
        return std::unexpected(
            unsupported("not yet implemented: List<...FSL<...>> not yet supported"));
      }
      bool nullable = list->validity.has_value();
      kind = nullable && list->any_empty ? LayerKind::NullableAndEmptyableList
             : nullable                  ? LayerKind::NullableList
             : list->any_empty           ? LayerKind::EmptyableList
                                         : LayerKind::AllValidList;
      // Null takes the lower number. A list with both kinds at current_def 1 gets null 1 and empty
      // 2, and the next layer out starts at 3; append_list_offsets derives the same numbers when
      // reading.
      if (nullable) level.null_level = uint16_t(current_def);
      if (list->any_empty) level.empty_level = uint16_t(current_def + (nullable ? 1 : 0));
      level.rep = uint16_t(current_rep);
      next_list_rep = level.rep;
      ++current_rep;
    } else {
      fixed_seen |= std::holds_alternative<FixedListLayer>(record);
      if (record_validity(record)) {
        kind = LayerKind::NullableItem;
        level.null_level = uint16_t(current_def);
      }
    }
    // Set after a list has updated next_list_rep, so a list sees its own number and an item layer
    // sees the nearest list below it, or 0.
    level.next_list_rep = next_list_rep;
    out.def_meaning.push_back(kind);
    current_def += layer_owned_levels(kind);
    // The counters are 32 bits wide so that passing 65,535 can be seen. A level cut by the 16-bit
    // casts above is not used, because the page is refused before a slot is written.
    if (current_def - 1 > 65535 || current_rep - 1 > 65535) {
      return std::unexpected(unsupported("a column nests more than 65,535 levels"));
    }
  }

  SlotWriter writer(layers, levels, total);
  // There is at least one layer here, since a page without layers leaves all_plain true and has
  // already returned.
  uint64_t top_rows = record_rows(layers[0]);
  for (uint64_t r = 0; r < top_rows; ++r) writer.row(0, r, 0, 0);

  if (has_lists) out.rep_levels = std::move(writer.rep_);
  if (has_nulls || writer.any_special_) out.def_levels = std::move(writer.def_);
  out.dropped_values = std::move(writer.dropped_);
  if (has_lists) {
    // Sums the levels of the item layers inside the innermost list. For nullable items in a
    // nullable list this is 1: level 1 is a null item that still has a value slot, level 2 a null
    // list that has none.
    uint16_t visible = 0;
    for (LayerKind kind : out.def_meaning) {
      if (layer_is_list(kind)) break;
      visible += layer_owned_levels(kind);
    }
    out.max_visible_level = visible;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Control words

uint32_t level_bit_width(uint32_t max_level) {
  uint32_t bits = 0;
  while (max_level != 0) {
    ++bits;
    max_level >>= 1;
  }
  return bits;
}

// Picks the smallest of 1, 2 or 4 bytes that holds both levels: 2 + 7 bits make 9, so Both16.
// Adding the size relies on the 8, 16 and 32 bit kinds being consecutive in the enum.
ControlWordKind control_word_kind(uint32_t bits_rep, uint32_t bits_def) {
  uint32_t total = bits_rep + bits_def;
  int size = total <= 8 ? 0 : total <= 16 ? 1 : 2;
  if (bits_rep > 0 && bits_def > 0) return ControlWordKind(uint8_t(ControlWordKind::Both8) + size);
  if (bits_rep > 0) return ControlWordKind(uint8_t(ControlWordKind::Rep8) + size);
  if (bits_def > 0) return ControlWordKind(uint8_t(ControlWordKind::Def8) + size);
  return ControlWordKind::Nil;
}

// After Nil the kinds come in groups of three by width, so (kind - 1) % 3 gives 0, 1 or 2 and the
// shift gives 1, 2 or 4 bytes.
uint32_t control_word_bytes(ControlWordKind kind) {
  if (kind == ControlWordKind::Nil) return 0;
  return 1u << ((uint8_t(kind) - 1) % 3);
}

namespace {

bool kind_has_rep(ControlWordKind kind) {
  return (kind >= ControlWordKind::Rep8 && kind <= ControlWordKind::Rep32) ||
         kind >= ControlWordKind::Both8;
}
bool kind_has_def(ControlWordKind kind) {
  return kind >= ControlWordKind::Def8;
}

// Shifting a 32-bit value by 32 is undefined in C++, so full width is handled apart.
uint32_t low_bits(uint32_t value, uint32_t bits) {
  return bits >= 32 ? value : value & ((1u << bits) - 1);
}

}  // namespace

// Reverses write_next: bytes are low first, with the repetition level above the bits_def low bits.
// bits_def must be the width used for writing, and word must have control_word_bytes(kind)
// readable bytes.
ControlWord read_control_word(ControlWordKind kind, uint32_t bits_def, const uint8_t* word) {
  uint32_t value = 0;
  uint32_t bytes = control_word_bytes(kind);
  for (uint32_t b = 0; b < bytes; ++b) value |= uint32_t(word[b]) << (8 * b);
  ControlWord out;
  if (kind >= ControlWordKind::Both8) {
    out.rep = uint16_t(bits_def >= 32 ? 0 : value >> bits_def);
    out.def = uint16_t(low_bits(value, bits_def));
  } else if (kind_has_rep(kind)) {
    out.rep = uint16_t(value);
  } else if (kind_has_def(kind)) {
    out.def = uint16_t(value);
  }
  return out;
}

// A flag whose level the kind does not carry keeps its default. A row starts only at the highest
// repetition level, that of the outermost list; lower ones start inner lists within the same row.
ControlWordFlags control_word_flags(ControlWordKind kind, ControlWord word, uint16_t max_rep,
                                    uint16_t max_visible_def) {
  ControlWordFlags flags;
  if (kind_has_rep(kind)) flags.starts_row = word.rep == max_rep;
  if (kind >= ControlWordKind::Both8) flags.is_visible = word.def <= max_visible_def;
  if (kind_has_def(kind)) flags.item_is_valid = word.def == 0;
  return flags;
}

// Keeps pointers into levels, so the page levels must outlive the writer. num_slots counts only
// when the page has no levels; otherwise the level vectors give the number of items.
ControlWordWriter::ControlWordWriter(const PageLevels& levels, uint64_t num_slots)
    : rep_(levels.rep_levels ? &*levels.rep_levels : nullptr),
      def_(levels.def_levels ? &*levels.def_levels : nullptr),
      num_items_(num_slots) {
  for (LayerKind kind : levels.def_meaning) max_rep_ += layer_is_list(kind) ? 1 : 0;
  if (!rep_) max_rep_ = 0;
  uint16_t max_def = 0;
  if (def_) {
    for (uint16_t d : *def_) max_def = std::max(max_def, d);
  }
  if (rep_) num_items_ = rep_->size();
  if (def_) num_items_ = def_->size();
  if (levels.max_visible_level) max_visible_def_ = *levels.max_visible_level;
  bits_rep_ = level_bit_width(max_rep_);
  // The width comes from the highest level that occurs, not from def_meaning. If all definition
  // levels are 0 the words carry none, and the reader has to take every row as valid.
  bits_def_ = level_bit_width(max_def);
  kind_ = control_word_kind(bits_rep_, bits_def_);
}

// Appends the next word and returns its flags, or nullopt once the items are used up. For Nil it
// appends no bytes but still steps through the items.
std::optional<ControlWordFlags> ControlWordWriter::write_next(std::vector<uint8_t>& out) {
  if (next_ >= num_items_) return std::nullopt;
  ControlWord word;
  if (rep_) word.rep = (*rep_)[next_];
  if (def_) word.def = (*def_)[next_];
  ++next_;
  uint32_t value = 0;
  if (kind_ >= ControlWordKind::Both8) {
    // With 2 definition bits, repetition 1 and definition 2 become (1 << 2) + 2 = 6.
    value = (low_bits(word.rep, bits_rep_) << bits_def_) + low_bits(word.def, bits_def_);
  } else if (kind_has_rep(kind_)) {
    value = low_bits(word.rep, bits_rep_);
  } else if (kind_has_def(kind_)) {
    value = low_bits(word.def, bits_def_);
  }
  for (uint32_t b = 0; b < word_bytes(); ++b) out.push_back(uint8_t(value >> (8 * b)));
  return control_word_flags(kind_, word, max_rep_, max_visible_def_);
}

// ---------------------------------------------------------------------------------------
// Unravelers

Result<LevelUnraveler> LevelUnraveler::create(std::optional<std::vector<uint16_t>> rep_levels,
                                              std::optional<std::vector<uint16_t>> def_levels,
                                              std::vector<LayerKind> def_meaning,
                                              uint64_t num_items) {
  LevelUnraveler out;
  // level_depths_ maps a definition level to the number of list layers up to and including the one
  // that owns it. A nullable item inside a list that can be null or empty gives {0, 0, 1, 1}.
  out.level_depths_.push_back(0);
  uint16_t lists = 0;
  for (LayerKind kind : def_meaning) {
    if (layer_is_list(kind)) ++lists;
    for (uint16_t k = 0; k < layer_owned_levels(kind); ++k) out.level_depths_.push_back(lists);
  }
  if (rep_levels && def_levels && rep_levels->size() != def_levels->size()) {
    return std::unexpected(damaged("assertion failed: rep_levels.len() == def_levels.len()"));
  }
  // The largest level first, in a pass without branches over sixteen running maxima (a
  // body the compiler makes one vector operation); only a page that fails looks for the
  // first level at fault.
  const auto highest = [](const std::vector<uint16_t>& levels) {
    std::array<uint16_t, 16> lanes{};
    size_t i = 0;
    for (; i + 16 <= levels.size(); i += 16) {
      for (size_t k = 0; k < 16; ++k) lanes[k] = std::max(lanes[k], levels[i + k]);
    }
    // Takes the levels left over after the blocks of sixteen: of 20 levels, the last 4.
    uint16_t out = 0;
    for (; i < levels.size(); ++i) out = std::max(out, levels[i]);
    for (uint16_t lane : lanes) out = std::max(out, lane);
    return out;
  };
  // This bound is what lets the later passes index level_depths_ with a stored level without
  // checking again.
  if (def_levels && highest(*def_levels) >= out.level_depths_.size()) {
    for (uint16_t d : *def_levels) {
      if (d >= out.level_depths_.size()) {
        return std::unexpected(
            damaged(fmt::format("definition level {} is above the page's highest level {}", d,
                                out.level_depths_.size() - 1)));
      }
    }
  }
  if (rep_levels && highest(*rep_levels) > lists) {
    for (uint16_t r : *rep_levels) {
      if (r > lists) {
        return std::unexpected(damaged(
            fmt::format("repetition level {} is above the page's {} list layers", r, lists)));
      }
    }
  }
  out.rep_ = std::move(rep_levels);
  out.def_ = std::move(def_levels);
  out.def_meaning_ = std::move(def_meaning);
  out.rows_ = num_items;
  return out;
}

// False when no layer remains, which sends the caller to the per-page pass where the missing layer
// is reported.
bool LevelUnraveler::layer_all_valid() const {
  return layers_remain() && layer_is_all_valid(def_meaning_[layer_index_]);
}

// Counts the rows of the layer about to be read. A slot owned by a list layer not yet consumed
// marks a null or empty list and stands for no row here.
uint64_t LevelUnraveler::current_rows() const {
  if (def_) {
    uint64_t rows = 0;
    for (uint16_t d : *def_) rows += level_depths_[d] <= lists_consumed_ ? 1 : 0;
    return rows;
  }
  if (rep_) return rep_->size();
  return rows_;
}

Result<void> LevelUnraveler::collapse_fixed_list(uint64_t dimension) {
  if (rep_)
    return std::unexpected(unsupported("not yet implemented: Not yet supported FSL<...List<...>>"));
  if (dimension == 0)
    return std::unexpected(damaged("a fixed-size list of dimension 0 has no rows"));
  if (def_) {
    std::vector<uint16_t>& def = *def_;
    size_t kept = 0;
    // The first slot speaks for its whole row: with dimension 3, {0, 0, 0, 2, 2, 2} becomes {0,
    // 2}. A leftover level of an inner null does no harm, since the outer layer counts levels up
    // to defs_consumed_ as valid. Writing in place works because kept never passes j.
    for (size_t j = 0; j < def.size(); j += dimension) def[kept++] = def[j];
    def.resize(kept);
  }
  rows_ /= dimension;
  return {};
}

// Reads the validity of the next item layer and appends it to out, so several pages can share one
// bitmap.
Result<void> LevelUnraveler::append_validity(LevelBitmap& out) {
  if (!layers_remain())
    return std::unexpected(damaged("the page has fewer layers than its column"));
  LayerKind kind = def_meaning_[layer_index_];
  if (layer_is_list(kind))
    return std::unexpected(damaged("a list layer where an item layer was expected"));
  ++layer_index_;
  if (layer_is_all_valid(kind)) {
    out.insert(out.end(), current_rows(), true);
    return {};
  }
  uint16_t old = defs_consumed_;
  ++defs_consumed_;
  // A page whose levels are all 0 stores none (a full-zip page then has no definition bits
  // in its control words): every row of the layer is valid.
  if (!def_) {
    out.insert(out.end(), current_rows(), true);
    return {};
  }
  for (uint16_t d : *def_) {
    // This layer's null is old + 1, and anything higher is a null further out, which hides this
    // row as well. For {0, 1, 2} and two nullable item layers, the inner pass gives 1, 0, 0 and
    // the outer 1, 1, 0.
    if (level_depths_[d] <= lists_consumed_) out.push_back(d <= old);
  }
  return {};
}

// Consumes one list layer: appends its offsets and reduces the levels to one slot per list, so
// that the next layer out sees lists as its items. Without definition levels, repetition {2, 0, 1}
// gives offsets {0, 2, 3} and leaves {1, 0}; the next list layer then gives {0, 2}.
Result<void> LevelUnraveler::append_list_offsets(int64_t width_max, std::vector<int64_t>& offsets,
                                                 LevelBitmap* validity) {
  if (!rep_)
    return std::unexpected(damaged("Expected repetition level but data didn't contain repetition"));
  if (!layers_remain())
    return std::unexpected(damaged("the page has fewer layers than its column"));
  LayerKind kind = def_meaning_[layer_index_];
  if (!layer_is_list(kind))
    return std::unexpected(damaged("internal error: entered unreachable code"));
  uint32_t m = defs_consumed_;
  std::optional<uint32_t> null_level;
  std::optional<uint32_t> empty_level;
  if (kind == LayerKind::NullableList || kind == LayerKind::NullableAndEmptyableList) {
    null_level = m + 1;
  }
  if (kind == LayerKind::EmptyableList) empty_level = m + 1;
  if (kind == LayerKind::NullableAndEmptyableList) empty_level = m + 2;
  defs_consumed_ = uint16_t(m + layer_owned_levels(kind));
  uint32_t max_level = defs_consumed_;
  ++layer_index_;
  ++lists_consumed_;

  int64_t base = 0;
  // The end of the previous page is the start of this page's first list. It is taken off because
  // the pass below appends it again, even for a page without slots.
  if (!offsets.empty()) {
    base = offsets.back();
    offsets.pop_back();
  }
  auto append = [&](int64_t value) -> Result<void> {
    if (value > width_max) {
      return std::unexpected(
          damaged("A single batch had more than i32::MAX values and so a large container type is "
                  "required"));
    }
    offsets.push_back(value);
    return {};
  };
  std::vector<uint16_t>& rep = *rep_;
  size_t kept = 0;
  uint64_t lists = 0;
  if (!def_) {
    for (size_t j = 0; j < rep.size(); ++j) {
      if (rep[j] == 0) continue;
      QUARN_TRY(append(base + int64_t(j)));
      rep[kept++] = uint16_t(rep[j] - 1);
    }
    // The closing offset: n lists need n + 1 entries.
    QUARN_TRY(append(base + int64_t(rep.size())));
    rep.resize(kept);
    lists = kept;
    if (validity) validity->insert(validity->end(), lists, true);
    rows_ = lists;
    return {};
  }
  std::vector<uint16_t>& def = *def_;
  // t counts the items so far. With null level 1, repetition {1, 1, 1, 0} and definition {0, 1, 0,
  // 0} give offsets {0, 1, 1, 3} and validity 1, 0, 1.
  int64_t t = base;
  for (size_t j = 0; j < rep.size(); ++j) {
    uint16_t r = rep[j];
    uint16_t d = def[j];
    if (r == 0) {
      ++t;
      continue;
    }
    // The slot is kept even if it belongs to a layer further out, because that layer still has to
    // read it. Lowering the level by one turns starts of this list into plain items for the next.
    rep[kept] = uint16_t(r - 1);
    def[kept] = d;
    ++kept;
    if (d > max_level) {
      // A null row of an item layer right above this list (a null struct) still owns one
      // list here, an empty one; nulls of layers above another list own none.
      if (level_depths_[d] == lists_consumed_) {
        QUARN_TRY(append(t));
        ++lists;
        if (validity) validity->push_back(false);
      }
      continue;
    }
    // The offset is the list's start, so it is appended before its first item is counted.
    QUARN_TRY(append(t));
    bool valid = true;
    if (null_level && d == *null_level) {
      valid = false;
    } else if (!(empty_level && d == *empty_level)) {
      ++t;  // the list's first item
    }
    ++lists;
    if (validity) validity->push_back(valid);
  }
  QUARN_TRY(append(t));
  rep.resize(kept);
  def.resize(kept);
  // Not kept, which can also include slots of outer layers that own no list here.
  rows_ = lists;
  return {};
}

// A single page with possible nulls makes this false, and then all pages contribute bits so that
// the bitmap covers the whole column.
bool CompositeLevelUnraveler::layer_all_valid() const {
  return std::all_of(pages_.begin(), pages_.end(),
                     [](const LevelUnraveler& page) { return page.layer_all_valid(); });
}

Result<std::optional<LevelBitmap>> CompositeLevelUnraveler::pop_validity(uint64_t num_values) {
  if (layer_all_valid()) {
    // append_validity is not called on this path, so the layer has to be stepped over here or the
    // next call would read it again.
    for (LevelUnraveler& page : pages_) ++page.layer_index_;
    return std::optional<LevelBitmap>();
  }
  LevelBitmap bits;
  bits.reserve(num_values);
  for (LevelUnraveler& page : pages_) QUARN_TRY(page.append_validity(bits));
  if (bits.size() != num_values) {
    return std::unexpected(damaged(
        fmt::format("the pages hold {} rows where {} were expected", bits.size(), num_values)));
  }
  return std::optional<LevelBitmap>(std::move(bits));
}

Result<ListOffsets> CompositeLevelUnraveler::pop_list_offsets(uint32_t width) {
  if (width != 32 && width != 64) internal::contract_stop("list offsets are 32 or 64 bits wide");
  int64_t width_max =
      width == 32 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int64_t>::max();
  // Must be asked before the loop, since append_list_offsets moves each page on to its next layer.
  bool all_valid = layer_all_valid();
  ListOffsets out;
  if (!all_valid) out.validity.emplace();
  for (LevelUnraveler& page : pages_) {
    QUARN_TRY(
        page.append_list_offsets(width_max, out.offsets, out.validity ? &*out.validity : nullptr));
  }
  // Without pages nothing was appended, but offsets for zero lists still need their single 0.
  if (out.offsets.empty()) out.offsets.push_back(0);
  return out;
}

// Call between reading the layer below a fixed-size list and reading the list's own validity, so
// that the slots then match its rows.
Result<void> CompositeLevelUnraveler::collapse_fixed_list(uint64_t dimension) {
  for (LevelUnraveler& page : pages_) QUARN_TRY(page.collapse_fixed_list(dimension));
  return {};
}

}  // namespace quarn_encoding
