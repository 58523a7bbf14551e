#pragma once

// Learning a symbol table: a random sample of whole values, its terminator byte, and six
// rounds of counting symbol and symbol-pair uses and rebuilding the table from the most
// gainful candidates. Internal to the codec.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarn-encoding/fsst/symbol_table.h"

namespace fsst::internal {

// Concatenated sampled values and their offsets (one more than the values, the first 0).
struct Sample {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> offsets;
};

// Whole values drawn at random with replacement until the sample holds at least 16384
// bytes, from a generator seeded by `seed`. Values with no bytes at all give an empty sample.
Sample draw_sample(std::span<const std::uint8_t> input, std::span<const std::int32_t> offsets,
                   std::uint64_t seed);

// The byte value counted least often (fewer than 32768 times, lowest value on ties) in the
// sample, or kNoTerminator.
std::uint16_t choose_terminator(std::span<const std::uint8_t> sample);

// The table of the round whose sample gain was highest, not yet finalised.
SymbolTable learn_table(const Sample& sample);

}  // namespace fsst::internal
