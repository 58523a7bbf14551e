#pragma once

// The 240 pack and unpack bodies and their table, for inclusion by exactly one object per
// instruction set (bitpack_kernels_sse2.cc and its siblings), each compiled for its set. All
// of it has internal linkage, so the copies of the sets never meet at link time.
//
// The packed layout that these bodies write and read is described in bitpack_kernels.h; it
// is stored in data files and must never change.

#include <cstdint>
#include <utility>

#include "quarn-encoding/bitpack_kernel_sets.h"

namespace quarn_encoding::internal {
namespace {

// Stored layout constant: the order in which the row groups of a lane take their elements.
constexpr unsigned kRowOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};

template <class T>
constexpr unsigned kBits = 8 * sizeof(T);

template <class T>
constexpr unsigned kLanes = 1024 / kBits<T>;

// Element of the chunk that row `row` of lane 0 holds; lane l holds the element l further on.
constexpr unsigned element(unsigned row) {
  return 128 * (row % 8) + 16 * kRowOrder[row / 8];
}

template <class T, unsigned W>
constexpr T kMask = W == kBits<T> ? T(~T{0}) : T((T{1} << W) - 1);

// Each body below is one loop over the lanes whose pass is the rows of one lane unrolled, so
// that every shift, mask and index is a constant and consecutive lanes touch consecutive
// words: the compiler turns the lane loop into vector code as wide as the object's target.

// Row R of one lane: ORs the value into the word being built and stores each word once it is
// complete, carrying the high bits of a value that straddles two words into the next one.
template <class T, unsigned W, unsigned R>
[[gnu::always_inline]] inline void pack_row(const T* __restrict in, T* __restrict out, T& word) {
  constexpr unsigned kShift = R * W % kBits<T>;
  constexpr unsigned kWord = R * W / kBits<T>;
  const T value = in[element(R)] & kMask<T, W>;
  word |= T(value << kShift);
  if constexpr (kShift + W >= kBits<T>) {
    out[kWord * kLanes<T>] = word;
    if constexpr (kShift + W > kBits<T>) {
      word = T(value >> (kBits<T> - kShift));
    } else {
      word = 0;
    }
  }
}

// Row R of one lane: `word` holds the packed word the row starts in; each packed word is
// loaded once, when the first row that starts in it or straddles into it needs it.
template <class T, unsigned W, unsigned R>
[[gnu::always_inline]] inline void unpack_row(const T* __restrict in, T* __restrict out, T& word) {
  constexpr unsigned kShift = R * W % kBits<T>;
  constexpr unsigned kWord = R * W / kBits<T>;
  if constexpr (kShift == 0) word = in[kWord * kLanes<T>];
  T value = T(word >> kShift);
  if constexpr (kShift + W > kBits<T>) {
    word = in[(kWord + 1) * kLanes<T>];
    value |= T(word << (kBits<T> - kShift));
  }
  out[element(R)] = value & kMask<T, W>;
}

template <class T, unsigned W, unsigned... R>
[[gnu::always_inline]] inline void pack_lane(const T* __restrict in, T* __restrict out,
                                             std::integer_sequence<unsigned, R...>) {
  T word = 0;
  (pack_row<T, W, R>(in, out, word), ...);
}

template <class T, unsigned W, unsigned... R>
[[gnu::always_inline]] inline void unpack_lane(const T* __restrict in, T* __restrict out,
                                               std::integer_sequence<unsigned, R...>) {
  T word = 0;
  (unpack_row<T, W, R>(in, out, word), ...);
}

template <class T, unsigned W>
void pack_body(const T* __restrict in, T* __restrict out) {
  for (unsigned lane = 0; lane < kLanes<T>; ++lane) {
    pack_lane<T, W>(in + lane, out + lane, std::make_integer_sequence<unsigned, kBits<T>>{});
  }
}

template <class T, unsigned W>
void unpack_body(const T* __restrict in, T* __restrict out) {
  for (unsigned lane = 0; lane < kLanes<T>; ++lane) {
    unpack_lane<T, W>(in + lane, out + lane, std::make_integer_sequence<unsigned, kBits<T>>{});
  }
}

// The bodies for W = 1 to T, indexed by W - 1: the one jump per chunk on the width.
template <class T, unsigned... V>
constexpr BodyTable<T> body_table(std::integer_sequence<unsigned, V...>) {
  return {{&pack_body<T, V + 1>...}, {&unpack_body<T, V + 1>...}};
}

template <class T>
constexpr BodyTable<T> kBodies = body_table<T>(std::make_integer_sequence<unsigned, kBits<T>>{});

constexpr KernelTable kKernelTable = {kBodies<std::uint8_t>, kBodies<std::uint16_t>,
                                      kBodies<std::uint32_t>, kBodies<std::uint64_t>};

}  // namespace
}  // namespace quarn_encoding::internal
