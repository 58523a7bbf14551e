/*
 * Builds a new array out of slots copied from one or more source arrays, in the order a run list
 * names them; a run with a negative source yields null slots. The main entry checks sources and
 * runs, builds the validity bitmap once, then hands the partly filled result to a routine for the
 * layout of its type. Nested layouts translate the parent's runs into runs over the child arrays
 * and call the same entry again, so checking repeats at each level. Dictionary arrays either keep
 * a common dictionary and copy keys, or merge dictionaries and rewrite the keys. The two functions
 * at the end turn take indices and filter masks into run lists over a single source, numbered 0.
 */
#include "platform/columnar/compute/gather.h"

#include <bit>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "platform/columnar/bitmap.h"
#include "platform/columnar/compute/util.h"
#include "platform/columnar/visit.h"

namespace columnar::compute::internal {

namespace {

using Sources = std::span<const ArrayData* const>;

// Returns no bitmap when no source has nulls and no run is a null run. A source with nulls forces
// a bitmap even if the runs happen to pick only its valid slots.
std::optional<Buffer> gather_validity(Sources sources, const RunList& runs) {
  bool any = false;
  for (const ArrayData* s : sources) any = any || has_nulls(*s);
  for (const Run& r : runs.runs()) any = any || r.source < 0;
  if (!any) return std::nullopt;
  BitmapBuilder bits(runs.total());
  for (const Run& r : runs.runs()) {
    if (r.source < 0) {
      bits.append_n(r.length, false);
      continue;
    }
    // Bit positions include the source's own offset, since a sliced array shares the bitmap of the
    // array it was cut from.
    const ArrayData& s = *sources[static_cast<size_t>(r.source)];
    if (!has_nulls(s)) {
      bits.append_n(r.length, true);
    } else if (r.length == 1) {
      bits.append(bit_util::get_bit(s.nulls->data(), s.offset + r.start));
    } else {
      bits.append_bits(s.nulls->data(), s.offset + r.start, r.length);
    }
  }
  return bits.finish();
}

// Single values are stored with a width known at compile time; longer runs are one memcpy.
inline void copy_one(uint8_t* dst, const uint8_t* src, int64_t width) {
  // A constant size lets the compiler turn each memcpy into a plain load and store, which also
  // copes with unaligned addresses. Other widths take the general call.
  switch (width) {
    case 1: *dst = *src; return;
    case 2: std::memcpy(dst, src, 2); return;
    case 4: std::memcpy(dst, src, 4); return;
    case 8: std::memcpy(dst, src, 8); return;
    case 16: std::memcpy(dst, src, 16); return;
    default: std::memcpy(dst, src, static_cast<size_t>(width));
  }
}

// The output is sized once from the run total, and `dst` advances by each run's bytes, so runs
// land back to back. Null runs are zeroed so that the result holds no uninitialized memory.
Buffer gather_fixed(Sources sources, const RunList& runs, int64_t width) {
  Output out = allocate_output(runs.total() * width);
  uint8_t* dst = out.data;
  for (const Run& r : runs.runs()) {
    int64_t bytes = r.length * width;
    if (r.source < 0) {
      std::memset(dst, 0, static_cast<size_t>(bytes));
    } else {
      const ArrayData& s = *sources[static_cast<size_t>(r.source)];
      // Run starts count from the source's first visible slot, so the offset is added before
      // scaling: offset 2, start 3 and width 4 give byte 20.
      const uint8_t* src = s.buffers[0].data() + (s.offset + r.start) * width;
      if (r.length == 1) {
        copy_one(dst, src, width);
      } else {
        std::memcpy(dst, src, static_cast<size_t>(bytes));
      }
    }
    dst += bytes;
  }
  return out.buffer;
}

// Boolean values are packed bits, so runs are appended at bit positions rather than copied as
// bytes. Null slots get a false bit.
Buffer gather_bits(Sources sources, const RunList& runs) {
  BitmapBuilder bits(runs.total());
  for (const Run& r : runs.runs()) {
    if (r.source < 0) {
      bits.append_n(r.length, false);
    } else {
      const ArrayData& s = *sources[static_cast<size_t>(r.source)];
      bits.append_bits(s.buffers[0].data(), s.offset + r.start, r.length);
    }
  }
  return bits.finish();
}

// The returned pointer already includes the array's offset: entry j is where slot j begins and
// entry j + 1 is where it ends.
template <class O>
const O* offsets_of(const ArrayData& s) {
  return s.buffers[0].typed<O>().data() + s.offset;
}

// What the offsets of `s` index: its value bytes, or its items.
int64_t offset_limit(const ArrayData& s) {
  // An array without children is a string or binary, whose offsets count bytes in the second
  // buffer; otherwise they count items of the first child.
  return s.children.empty() ? s.buffers[1].size() : s.children[0].length;
}

// A source's offsets come from wherever its maker got them (stored bytes among others):
// the ends of each run must lie in order within what they index before anything is sized
// or copied from them. Offsets between the ends are checked as they are copied.
template <class O>
Status check_run_offsets(const ArrayData& s, const O* so, const Run& r) {
  // For a run of n slots, n + 1 offsets matter, so `so[r.length]` is the end of the last slot.
  // Both ends are widened to 64 bits for the comparisons and for the callers' sums.
  const auto first = static_cast<int64_t>(so[0]), last = static_cast<int64_t>(so[r.length]);
  if (first < 0 || first > last || last > offset_limit(s)) [[unlikely]] {
    return invalid_argument(
        fmt::format("Offset invariant failure: slots [{}, {}) span offsets {} to {} of {}", r.start,
                    r.start + r.length, first, last, offset_limit(s)));
  }
  return {};
}

// Offsets of the result, rebased run by run; `on_run` copies what the source offsets
// [first, last) cover (value bytes or child items).
template <class O, class OnRun>
Result<Buffer> gather_offsets(Sources sources, const RunList& runs, OnRun on_run) {
  // The first pass only checks and adds up, so a total that does not fit `O` is reported before
  // the offsets are allocated. After it, the arithmetic in the second pass stays in range for
  // well-ordered offsets.
  int64_t total = 0;
  for (const Run& r : runs.runs()) {
    if (r.source < 0) continue;
    const ArrayData& s = *sources[static_cast<size_t>(r.source)];
    const O* so = offsets_of<O>(s) + r.start;
    QUARN_TRY(check_run_offsets<O>(s, so, r));
    total += static_cast<int64_t>(so[r.length]) - static_cast<int64_t>(so[0]);
  }
  if (total > static_cast<int64_t>(std::numeric_limits<O>::max())) {
    return make_error(ErrorKind::ArithmeticOverflow, "offset overflow");
  }
  TypedOutput<O> out = allocate_typed<O>(runs.total() + 1);
  O* o = out.data;
  O cur = 0;
  *o++ = 0;
  // Order violations are gathered in a flag to keep the inner loop free of branches, and reported
  // once at the end. `on_run` may already have run by then, but it is given only the run's ends,
  // which the first pass checked.
  bool monotonic = true;
  for (const Run& r : runs.runs()) {
    // Null slots are empty: repeating `cur` gives them zero length and leaves the position in the
    // output unchanged.
    if (r.source < 0) {
      std::fill(o, o + r.length, cur);
      o += r.length;
      continue;
    }
    const O* so = offsets_of<O>(*sources[static_cast<size_t>(r.source)]) + r.start;
    // Shifting by one delta rebases the whole run. With source offsets 10, 13, 17 and `cur` 5,
    // delta is -5, the entries written are 8 and 12, and `cur` moves on to 12.
    O delta = static_cast<O>(cur - so[0]);
    for (int64_t j = 1; j <= r.length; ++j) {
      monotonic &= so[j] >= so[j - 1];
      *o++ = static_cast<O>(so[j] + delta);
    }
    // `cur` is passed before it advances, so the callback receives the output position where this
    // run's first byte or item belongs.
    on_run(r, static_cast<int64_t>(so[0]), static_cast<int64_t>(so[r.length]), cur);
    cur = static_cast<O>(cur + (so[r.length] - so[0]));
  }
  if (!monotonic) [[unlikely]]
    return invalid_argument("Offset invariant failure: non-monotonic offsets in a source");
  return out.buffer;
}

// The value bytes are totalled here before gather_offsets runs, because its callback writes into
// the value buffer as the offsets are produced. The total is kept in 64 bits even for 32-bit
// offsets; gather_offsets is what rejects a total too large for `O`.
template <class O>
Result<ArrayData> gather_binary(ArrayData out, Sources sources, const RunList& runs) {
  int64_t bytes = 0;
  for (const Run& r : runs.runs()) {
    if (r.source < 0) continue;
    const ArrayData& s = *sources[static_cast<size_t>(r.source)];
    const O* so = offsets_of<O>(s) + r.start;
    QUARN_TRY(check_run_offsets<O>(s, so, r));
    bytes += static_cast<int64_t>(so[r.length]) - static_cast<int64_t>(so[0]);
    // Stopping at half the 64-bit range leaves room to add the slack below without overflow.
    if (bytes > std::numeric_limits<int64_t>::max() / 2) [[unlikely]]
      return make_error(ErrorKind::ArithmeticOverflow, "offset overflow");
  }
  // Short values are copied as one fixed 64-byte block (a few vector moves instead of a
  // call), which may write past the value into space that the next value overwrites, and
  // so needs that much slack at the end of the output and readable bytes in the source.
  constexpr int64_t kShort = 64;
  Output values = allocate_output(bytes + kShort);
  QUARN_ASSIGN_OR_RETURN(
      Buffer offsets,
      gather_offsets<O>(sources, runs, [&](const Run& r, int64_t first, int64_t last, O at) {
        const Buffer& src = sources[static_cast<size_t>(r.source)]->buffers[1];
        int64_t n = last - first;
        // Both limits must hold: the run fits in one block, and 64 bytes can be read from `first`.
        // With `first` 100, 10 bytes wanted and a source of 150 bytes, 164 exceeds 150, so exactly
        // 10 bytes are copied. Runs are written in ascending output order, which is why excess
        // bytes are later covered.
        if (n <= kShort && first + kShort <= src.size()) {
          std::memcpy(values.data + at, src.data() + first, kShort);
        } else {
          std::memcpy(values.data + at, src.data() + first, static_cast<size_t>(n));
        }
      }));
  // The slack past the last value must read as zero padding.
  std::memset(values.data + bytes, 0, kShort);
  // The slice ends at the last value byte, so the buffer's size does not count the slack.
  out.buffers = {std::move(offsets), values.buffer.slice(0, bytes)};
  return out;
}

// Keeps the order of `sources`, so a run's source number means the same thing one level down. The
// pointers are borrowed and are valid only while the source arrays live.
std::vector<const ArrayData*> children_of(Sources sources, size_t index) {
  std::vector<const ArrayData*> out;
  out.reserve(sources.size());
  for (const ArrayData* s : sources) out.push_back(&s->children[index]);
  return out;
}

// Each parent run covers one contiguous stretch of child items, so it becomes a single child run
// however many lists it holds. Null lists own no items and add no child run. The child is gathered
// last, once gather_offsets has collected all the runs.
template <class O>
Result<ArrayData> gather_list(ArrayData out, Sources sources, const RunList& runs) {
  RunList child_runs;
  QUARN_ASSIGN_OR_RETURN(
      Buffer offsets,
      gather_offsets<O>(sources, runs, [&](const Run& r, int64_t first, int64_t last, O) {
        // The offsets count from the child's first visible item; the child's own offset is added
        // when the child itself is gathered.
        child_runs.add(r.source, first, last - first);
      }));
  auto child_sources = children_of(sources, 0);
  QUARN_ASSIGN_OR_RETURN(ArrayData child,
                         gather(out.type.value_field()->type(), child_sources, child_runs));
  out.buffers = {std::move(offsets)};
  out.children = {std::move(child)};
  return out;
}

// There are no offsets here: slot k always owns `size` items, starting at k * size. Null slots own
// items as well, so a null run must become a null child run or later lists would shift.
Result<ArrayData> gather_fixed_size_list(ArrayData out, Sources sources, const RunList& runs) {
  int64_t size = out.type.list_size();
  RunList child_runs;
  for (const Run& r : runs.runs()) {
    if (r.source < 0) {
      child_runs.add(kNullRun, 0, r.length * size);
    } else {
      const ArrayData& s = *sources[static_cast<size_t>(r.source)];
      // With lists of 3, offset 1, start 2 and length 2, the child run starts at item 9 and covers
      // 6 items.
      child_runs.add(r.source, (s.offset + r.start) * size, r.length * size);
    }
  }
  auto child_sources = children_of(sources, 0);
  QUARN_ASSIGN_OR_RETURN(ArrayData child,
                         gather(out.type.value_field()->type(), child_sources, child_runs));
  out.children = {std::move(child)};
  return out;
}

// One set of child runs serves every field, since fields line up slot by slot with the struct. The
// struct's offset is folded into the starts because the children are not sliced along with it, and
// null structs produce null slots in each field.
Result<ArrayData> gather_struct(ArrayData out, Sources sources, const RunList& runs) {
  RunList child_runs;
  for (const Run& r : runs.runs()) {
    if (r.source < 0) {
      child_runs.add(kNullRun, 0, r.length);
    } else {
      child_runs.add(r.source, sources[static_cast<size_t>(r.source)]->offset + r.start,
                     r.length);
    }
  }
  for (int i = 0; i < out.type.num_fields(); ++i) {
    auto child_sources = children_of(sources, static_cast<size_t>(i));
    QUARN_ASSIGN_OR_RETURN(ArrayData child,
                           gather(out.type.field(i)->type(), child_sources, child_runs));
    out.children.push_back(std::move(child));
  }
  return out;
}

// ---- dictionaries ----

int64_t max_key(const DataType& key) {
  int64_t max = 0;
  dispatch_integer(key.id(), [&]<class K>() {
    using C = typename K::CType;
    max = static_cast<int64_t>(std::min<uint64_t>(std::numeric_limits<C>::max(),
                                                  std::numeric_limits<int64_t>::max()));
  });
  return max;
}

// A false answer costs only a merge, not correctness, so the test stays cheap and gives up on
// distinct dictionaries with children instead of descending into them.
bool same_dictionary(const ArrayData& a, const ArrayData& b) {
  if (&a == &b) return true;
  if (a.length != b.length || a.offset != b.offset || a.buffers.size() != b.buffers.size() ||
      a.children.size() != b.children.size() || !a.children.empty()) {
    return false;
  }
  for (size_t i = 0; i < a.buffers.size(); ++i) {
    if (!a.buffers[i].same_as(b.buffers[i])) return false;
  }
  return a.nulls.has_value() == b.nulls.has_value() && (!a.nulls || a.nulls->same_as(*b.nulls));
}

// The bytes that identify a dictionary value, for types that dedupe by bytes.
std::optional<std::string_view> value_bytes(const ArrayData& d, int64_t j) {
  const auto* base = reinterpret_cast<const char*>(d.buffers[0].data());
  switch (d.type.id()) {
    case TypeId::Binary:
    case TypeId::Utf8: {
      const int32_t* o = offsets_of<int32_t>(d);
      return std::string_view(reinterpret_cast<const char*>(d.buffers[1].data()) + o[j],
                              static_cast<size_t>(o[j + 1] - o[j]));
    }
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: {
      const int64_t* o = offsets_of<int64_t>(d);
      return std::string_view(reinterpret_cast<const char*>(d.buffers[1].data()) + o[j],
                              static_cast<size_t>(o[j + 1] - o[j]));
    }
    default: {
      auto width = d.type.primitive_width();
      if (!width || d.type.id() == TypeId::Boolean) return std::nullopt;
      return std::string_view(base + (d.offset + j) * *width, static_cast<size_t>(*width));
    }
  }
}

// `remap[s][k]` is the new key for key k of source s, and `values` is the dictionary the new keys
// index.
struct MergedDictionary {
  std::shared_ptr<const ArrayData> values;
  std::vector<std::vector<int64_t>> remap;  // per source: old key -> new key
};

// Walks the dictionaries in source order and keeps the first occurrence of each value. Merging [a,
// b] with [b, c] gives [a, b, c], with remaps {0, 1} and {1, 2}. Null entries, and values of types
// not compared by bytes, are never matched and get an entry apiece.
Result<MergedDictionary> merge_dictionaries(const DataType& type, Sources sources) {
  const DataType& value_type = type.dictionary_value();
  ArrayData empty_dictionary;
  std::vector<const ArrayData*> dicts;
  for (const ArrayData* s : sources) {
    // The placeholder holds the position of a source without a dictionary, so that `dicts` and
    // `remap` stay indexed by source number.
    dicts.push_back(s->dictionary ? s->dictionary.get() : &empty_dictionary);
  }
  bool by_bytes = value_type.is_binary_like() ||
                  (value_type.primitive_width().has_value() && value_type.is_primitive()) ||
                  value_type.id() == TypeId::FixedSizeBinary;
  MergedDictionary merged;
  RunList picks;
  std::unordered_map<std::string_view, int64_t> seen;
  // Every value of each dictionary is read: its offsets are checked whole first.
  if (by_bytes)
    for (const ArrayData* d : dicts)
      if (d != &empty_dictionary) QUARN_TRY(d->validate_structure());
  for (size_t s = 0; s < dicts.size(); ++s) {
    const ArrayData& d = *dicts[s];
    auto& remap = merged.remap.emplace_back(static_cast<size_t>(d.length));
    for (int64_t j = 0; j < d.length; ++j) {
      if (by_bytes && !d.is_null(j)) {
        // `picks.total()` is the next unused key. If the bytes were seen before, try_emplace
        // leaves the map alone and returns the earlier key, and no new pick is made.
        auto [it, inserted] = seen.try_emplace(*value_bytes(d, j), picks.total());
        remap[static_cast<size_t>(j)] = it->second;
        if (!inserted) continue;
      } else {
        remap[static_cast<size_t>(j)] = picks.total();
      }
      // One slot is picked per new key, in key order, so the gather below places each value at the
      // position its key names.
      picks.add(static_cast<int32_t>(s), j, 1);
    }
  }
  // The highest new key is one less than the count: with 8-bit signed keys 128 entries fit and 129
  // fail. Entries count whether or not a run refers to them.
  if (picks.total() > 0 && picks.total() - 1 > max_key(type.dictionary_key())) {
    return make_error(ErrorKind::DictionaryKeyOverflow, "");
  }
  QUARN_ASSIGN_OR_RETURN(ArrayData values, gather(value_type, dicts, picks));
  merged.values = std::make_shared<const ArrayData>(std::move(values));
  return merged;
}

// If all sources share a dictionary, the keys keep their meaning and are copied as fixed-width
// values. Otherwise the dictionaries are merged and every key is translated through its source's
// remap.
Result<ArrayData> gather_dictionary(ArrayData out, Sources sources, const RunList& runs) {
  const DataType& key_type = out.type.dictionary_key();
  int64_t width = *key_type.primitive_width();
  // Stays true for an empty source list, while a source that lacks a dictionary makes it false and
  // leads to the merge.
  bool shared = true;
  for (const ArrayData* s : sources) {
    shared = shared && s->dictionary && sources[0]->dictionary &&
             same_dictionary(*s->dictionary, *sources[0]->dictionary);
  }
  if (shared) {
    out.buffers = {gather_fixed(sources, runs, width)};
    out.dictionary = sources.empty() ? nullptr : sources[0]->dictionary;
    // Reached only with no sources, since sharing otherwise requires a dictionary. Gathering
    // nothing yields an empty one of the right value type.
    if (!out.dictionary) {
      QUARN_ASSIGN_OR_RETURN(ArrayData empty, gather(out.type.dictionary_value(), {}, RunList()));
      out.dictionary = std::make_shared<const ArrayData>(std::move(empty));
    }
    return out;
  }
  QUARN_ASSIGN_OR_RETURN(MergedDictionary merged, merge_dictionaries(out.type, sources));
  Buffer keys;
  dispatch_integer(key_type.id(), [&]<class K>() {
    using C = typename K::CType;
    TypedOutput<C> dst = allocate_typed<C>(runs.total());
    C* d = dst.data;
    for (const Run& r : runs.runs()) {
      if (r.source < 0) {
        // Key 0 is a filler: the validity bitmap built in gather marks these slots null.
        std::fill(d, d + r.length, C{0});
        d += r.length;
        continue;
      }
      const ArrayData& s = *sources[static_cast<size_t>(r.source)];
      const C* k = s.buffers[0].typed<C>().data() + s.offset + r.start;
      const auto& remap = merged.remap[static_cast<size_t>(r.source)];
      // An unsigned 64-bit key above the signed range turns negative when cast, so the lower bound
      // test catches it too.
      for (int64_t j = 0; j < r.length; ++j) {
        // Null slots may hold any key; anything outside the dictionary maps to 0.
        auto key = static_cast<int64_t>(k[j]);
        *d++ = key >= 0 && static_cast<size_t>(key) < remap.size()
                   ? static_cast<C>(remap[static_cast<size_t>(key)])
                   : C{0};
      }
    }
    keys = std::move(dst.buffer);
  });
  out.buffers = {std::move(keys)};
  out.dictionary = std::move(merged.values);
  return out;
}

// Sources and runs come from callers that may hold arrays made from stored bytes without
// validation: their layout and the runs' slots are checked once per level, before any
// buffer is read (the offsets are checked as they are used).
Status check_sources(const DataType& type, Sources sources, const RunList& runs) {
  for (const ArrayData* s : sources) {
    // A dictionary array without its values stands for an empty dictionary.
    if (type.id() == TypeId::Dictionary && !s->dictionary) continue;
    QUARN_TRY(s->validate_layout());
  }
  for (const Run& r : runs.runs()) {
    if (r.source < 0) continue;
    // The source number is tested before it is used as an index. Subtracting the run's length from
    // the source's avoids overflow in start + length: for 10 slots, start 8 and length 3, 8 > 7
    // fails. A run longer than the source gives a negative limit, so even start 0 fails.
    if (static_cast<size_t>(r.source) >= sources.size() || r.start < 0 ||
        r.start > sources[static_cast<size_t>(r.source)]->length - r.length) [[unlikely]] {
      return invalid_argument(fmt::format("slots [{}, {}) of source {} lie outside it", r.start,
                                          r.start + r.length, r.source));
    }
  }
  return {};
}

}  // namespace

// Sources are read as `type`, so callers must pass arrays of that type. An empty source list is
// allowed as long as the runs are empty or null.
Result<ArrayData> gather(const DataType& type, Sources sources, const RunList& runs) {
  QUARN_TRY(check_sources(type, sources, runs));
  ArrayData out;
  out.type = type;
  out.length = runs.total();
  // A null array has neither buffers nor a bitmap; its null count alone says that every slot is
  // null.
  if (type.id() == TypeId::Null) {
    out.null_count = out.length;
    return out;
  }
  // Validity works the same way for all remaining layouts, so it is set here and the routines
  // below fill in only buffers, children or a dictionary.
  out.nulls = gather_validity(sources, runs);
  Result<ArrayData> result = [&]() -> Result<ArrayData> {
    switch (type.id()) {
      case TypeId::Boolean:
        out.buffers = {gather_bits(sources, runs)};
        return std::move(out);
      case TypeId::Binary:
      case TypeId::Utf8:
        return gather_binary<int32_t>(std::move(out), sources, runs);
      case TypeId::LargeBinary:
      case TypeId::LargeUtf8:
        return gather_binary<int64_t>(std::move(out), sources, runs);
      case TypeId::List:
        return gather_list<int32_t>(std::move(out), sources, runs);
      case TypeId::LargeList:
        return gather_list<int64_t>(std::move(out), sources, runs);
      case TypeId::FixedSizeList:
        return gather_fixed_size_list(std::move(out), sources, runs);
      case TypeId::Struct:
        return gather_struct(std::move(out), sources, runs);
      case TypeId::Dictionary:
        return gather_dictionary(std::move(out), sources, runs);
      default:
        break;
    }
    // Types not handled above are copied by width if they have one; the rest are refused rather
    // than misread.
    auto width = type.primitive_width();
    if (!width || !type.is_supported()) {
      return not_implemented(fmt::format("Copying arrays of type {}", type.to_string()));
    }
    out.buffers = {gather_fixed(sources, runs, *width)};
    return std::move(out);
  }();
  if (!result) return result;
  return ArrayData::make_unchecked(std::move(*result));
}

// Indices [3, null, 1] become the runs (source 0, start 3), (null) and (source 0, start 1), each
// of length 1. The first index out of range ends the scan, and no runs are returned.
Result<RunList> runs_from_indices(const ArrayData& indices, int64_t source_length) {
  RunList runs;
  runs.reserve(static_cast<size_t>(indices.length));
  // A return inside the lambda leaves only the lambda, so the error is carried out through this
  // variable.
  std::optional<Error> error;
  bool integer = dispatch_integer(indices.type.id(), [&]<class K>() {
    using C = typename K::CType;
    const C* idx = indices.buffers[0].typed<C>().data() + indices.offset;
    bool nulls = has_nulls(indices);
    for (int64_t i = 0; i < indices.length; ++i) {
      // Nulls are tested before the value is read, so whatever number lies under a null index is
      // not range checked.
      if (nulls && indices.is_null(i)) {
        runs.add(kNullRun, 0, 1);
        continue;
      }
      C v = idx[i];
      bool bad;
      // Signed indices need the test below zero. Unsigned ones are compared as unsigned, because a
      // 64-bit value such as 2^63 would turn negative in a signed cast and slip under the length.
      if constexpr (std::is_signed_v<C>) {
        bad = v < 0 || static_cast<int64_t>(v) >= source_length;
      } else {
        bad = static_cast<uint64_t>(v) >= static_cast<uint64_t>(source_length);
      }
      if (bad) [[unlikely]] {
        error = Error(ErrorKind::Compute,
                      fmt::format("Array index out of bounds, cannot get item at index {} "
                                  "from {} entries",
                                  v, source_length));
        return;
      }
      runs.add(0, static_cast<int64_t>(v), 1);
    }
  });
  if (!integer) {
    return invalid_argument(
        fmt::format("Take indices must be integers, got {}", indices.type.to_string()));
  }
  if (error) return std::unexpected(std::move(*error));
  return runs;
}

// Each stretch of selected slots becomes one run of source 0: start 4 and length 3 select slots 4,
// 5 and 6, which the gather routines can then copy in one piece.
RunList runs_from_mask(const ArrayData& mask) {
  RunList runs;
  for_each_set_run(mask, [&](int64_t start, int64_t length) { runs.add(0, start, length); });
  return runs;
}

}  // namespace columnar::compute::internal
