#pragma once

// The copying engine under take, filter, concat, interleave and deep copy: a new array
// assembled from runs of slots of one or more source arrays of one type. Each kernel only
// describes which slots it wants, as runs; the per-type work (contiguous memcpy of fixed
// width values and string bytes, offset rebasing, recursion into children, dictionary
// merging) is written once here.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/columnar/array_data.h"
#include "platform/columnar/bitmap.h"
#include "platform/columnar/error.h"
#include "platform/columnar/type.h"

namespace columnar::compute::internal {

// Slots [start, start + length) of source `source` (slot numbers relative to the source's
// view, its offset not applied); a negative source stands for `length` null slots.
struct Run {
  int32_t source;
  int64_t start;
  int64_t length;
};

inline constexpr int32_t kNullRun = -1;

// Appends runs, merging one that continues the previous run of the same source.
class RunList {
 public:
  void reserve(size_t n) { runs_.reserve(n); }
  void add(int32_t source, int64_t start, int64_t length) {
    if (length <= 0) return;
    total_ += length;
    if (!runs_.empty()) {
      Run& last = runs_.back();
      if (last.source == source && (source < 0 || last.start + last.length == start)) {
        last.length += length;
        return;
      }
    }
    runs_.push_back({source, start, length});
  }
  std::span<const Run> runs() const { return runs_; }
  int64_t total() const { return total_; }

 private:
  std::vector<Run> runs_;
  int64_t total_ = 0;
};

// The array of `runs.total()` slots. Every source has `type` (the caller checks it, field
// names aside); the result carries `type` and fresh buffers starting at offset 0.
// Errors: ArithmeticOverflow "offset overflow" when 32-bit offsets cannot hold the
// result, DictionaryKeyOverflow when merged dictionaries outgrow the key type.
Result<ArrayData> gather(const DataType& type, std::span<const ArrayData* const> sources,
                         const RunList& runs);

// Runs for `indices` (an integer array) into a source of `source_length` slots; null
// indices become null runs. Compute error for an index outside the source.
Result<RunList> runs_from_indices(const ArrayData& indices, int64_t source_length);

// Runs of the set bits of a Boolean mask (null mask slots are false).
RunList runs_from_mask(const ArrayData& mask);

// Calls `f(i, w)` for each 64-bit word of a Boolean mask's set and valid bits, `i` the
// word's first slot; bits past the mask's length are zero.
template <class F>
void for_each_mask_word(const ArrayData& mask, F&& f) {
  const uint8_t* values = mask.buffers[0].data();
  const uint8_t* valid =
      mask.nulls.has_value() && mask.null_count != 0 ? mask.nulls->data() : nullptr;
  int64_t off = mask.offset;
  int64_t n = mask.length;
  for (int64_t i = 0; i < n; i += 64) {
    uint64_t w = bit_util::load_word_inline(values, off + i, off + n);
    if (valid) w &= bit_util::load_word_inline(valid, off + i, off + n);
    int64_t m = std::min<int64_t>(64, n - i);
    if (m < 64) w &= (uint64_t{1} << m) - 1;
    f(i, w);
  }
}

// Calls `f(start, length)` for each run of set and valid bits of a Boolean mask, in order,
// one 64-bit word of the mask at a time (a run that crosses a word comes as two).
template <class F>
void for_each_set_run(const ArrayData& mask, F&& f) {
  for_each_mask_word(mask, [&](int64_t i, uint64_t w) {
    if (w == ~uint64_t{0}) {
      f(i, int64_t{64});
      return;
    }
    while (w != 0) {
      int b = std::countr_zero(w);
      int len = std::countr_one(w >> b);
      f(i + b, int64_t{len});
      w &= len + b >= 64 ? 0 : ~uint64_t{0} << (b + len);
    }
  });
}

// Calls `whole(start)` for each mask word whose 64 bits are all set and valid, and
// `one(i)` for every other set and valid bit, in order. Suits work done per selected slot,
// where the runs of a scattered mask are too short to be worth finding.
template <class W, class O>
void for_each_set_bit(const ArrayData& mask, W&& whole, O&& one) {
  for_each_mask_word(mask, [&](int64_t i, uint64_t w) {
    if (w == ~uint64_t{0}) {
      whole(i);
      return;
    }
    for (; w != 0; w &= w - 1) one(i + std::countr_zero(w));
  });
}

}  // namespace columnar::compute::internal
