#pragma once

// The symbol table of the compressor: learned from a sample with codes 256 and up beside the
// 256 byte pseudo-symbols, then finalised into the stored numbering that the encoder and the
// serialised table use. Internal to the codec. Thread-compatible.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace fsst::internal {

// Up to 8 bytes, the first in the lowest-order byte; bytes past `length` are zero.
struct Symbol {
  std::uint64_t value = 0;
  std::uint8_t length = 0;

  std::uint8_t first_byte() const { return std::uint8_t(value); }
};

inline std::uint64_t low_bytes(std::uint64_t word, unsigned length) {
  return length >= 8 ? word : word & ((std::uint64_t{1} << (8 * length)) - 1);
}

// Up to 8 bytes at `p` of the `remaining` there, later bytes read as zero.
inline std::uint64_t load_word(const std::uint8_t* p, std::size_t remaining) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, remaining < 8 ? remaining : 8);
  return word;
}

inline constexpr std::size_t kHashBuckets = 1024;

// Stored by the table's layout rules: the bucket of a symbol of 3 to 8 bytes is that of its
// first three bytes.
inline std::size_t bucket_of(std::uint64_t bytes) {
  const std::uint32_t h = std::uint32_t(bytes & 0xFFFFFF) * 0xB11924E1u;
  return (h ^ (h >> 15)) & (kHashBuckets - 1);
}

// What a byte or byte pair maps to: a symbol code and its length, or (finalised tables) an
// escape of the first byte.
struct Entry {
  std::uint16_t code = 0;
  std::uint8_t length = 0;
  bool escape = false;
};

// A bucket holds at most one symbol of 3 or more bytes; length 0 is empty. 16 bytes, so that
// the 1024 buckets stay in the first cache level.
struct Bucket {
  std::uint64_t value = 0;
  std::uint16_t code = 0;
  std::uint8_t length = 0;

  Bucket() = default;
  Bucket(const Symbol& symbol, std::uint16_t code)
      : value(symbol.value), code(code), length(symbol.length) {}

  Symbol symbol() const { return Symbol{value, length}; }
  bool matches(std::uint64_t word, std::size_t remaining) const {
    return length != 0 && length <= remaining && low_bytes(word, length) == value;
  }
};

inline constexpr std::uint16_t kNoTerminator = 256;
inline constexpr std::uint16_t kNewPairPrefixCount = 512;
inline constexpr std::size_t kMaxSymbols = 255;
inline constexpr std::size_t kLearningCodes = 512;

// The finalised table: real symbols numbered 0 to n - 1, 2-byte symbols first, then by
// length, 1-byte symbols last; everything else escapes.
struct FinalTable {
  std::vector<Symbol> symbols;  // in code order
  std::uint16_t terminator = kNoTerminator;
  std::uint16_t pair_prefix_count = kNewPairPrefixCount;
  std::array<Entry, 256> byte_codes{};
  std::vector<Entry> pair_codes;  // (first byte) + 256 * (second byte)
  std::array<Bucket, kHashBuckets> buckets{};

  // Header with the compressed flag set, symbol values, then lengths; the rest of `out`
  // is left alone.
  void serialise(std::span<std::uint8_t> out) const;
};

// A table while it is learned.
class SymbolTable {
 public:
  SymbolTable();

  std::size_t n_symbols() const { return n_symbols_; }
  std::uint16_t terminator() const { return terminator_; }
  void set_terminator(std::uint16_t terminator) { terminator_ = terminator; }
  const Symbol& symbol(std::uint16_t code) const { return symbols_[code]; }

  // Back to a new table's contents, keeping the terminator and the pair-prefix count.
  void clear_symbols();
  // Gives `symbol` the next code; false (and no change) when the table is full or a symbol
  // of 3 or more bytes already holds its bucket.
  bool add(Symbol symbol);

  // The code of the longest symbol at `p` with `remaining` bytes there (at least one):
  // a real symbol's code, or the byte's pseudo-symbol.
  std::uint16_t longest_code(const std::uint8_t* p, std::size_t remaining) const {
    const std::uint64_t word = load_word(p, remaining);
    if (remaining >= 3) {
      const Bucket& bucket = buckets_[bucket_of(word)];
      if (bucket.matches(word, remaining)) return bucket.code;
    }
    if (remaining >= 2) {
      const Entry& pair = pair_codes_[word & 0xFFFF];
      if (pair.length != 0) return pair.code;
    }
    return byte_codes_[word & 0xFF].code;
  }

  // `n_symbols` must be below FSST_CODE_BASE, which `add` keeps.
  FinalTable finalize() const;

 private:
  std::array<Symbol, kLearningCodes> symbols_;
  std::array<Entry, 256> byte_codes_;
  std::vector<Entry> pair_codes_;
  std::array<Bucket, kHashBuckets> buckets_;
  std::uint16_t n_symbols_ = 0;
  std::uint16_t terminator_ = kNoTerminator;
  std::uint16_t pair_prefix_count_ = kNewPairPrefixCount;
  std::array<std::uint16_t, 9> length_histogram_{};
};

}  // namespace fsst::internal
