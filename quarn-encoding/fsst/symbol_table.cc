/*
 * Holds the symbol table while it is being learned and turns it into the final form used for
 * coding. While learning, codes below FSST_CODE_BASE stand for plain bytes and added symbols are
 * numbered upwards from it, with separate lookups for one byte, two bytes and longer symbols.
 * Finalising renumbers the symbols by length class and carries all three lookups over to the new
 * codes, after which the result can be written out as bytes.
 */
#include "quarn-encoding/fsst/symbol_table.h"

#include <cassert>

#include "quarn-encoding/fsst/fsst.h"

namespace fsst::internal {

SymbolTable::SymbolTable() : pair_codes_(65536) {
  clear_symbols();
}

// The terminator is left alone, so it survives the rebuild in every learning round.
void SymbolTable::clear_symbols() {
  for (std::uint16_t b = 0; b < 256; ++b) {
    symbols_[b] = Symbol{b, 1};
    byte_codes_[b] = Entry{b, 1, false};
  }
  for (std::size_t code = 256; code < kLearningCodes; ++code) symbols_[code] = Symbol{};
  std::fill(pair_codes_.begin(), pair_codes_.end(), Entry{});
  buckets_.fill(Bucket{});
  n_symbols_ = 0;
  length_histogram_.fill(0);
}

// The same symbol must not be added twice: a repeat of one or two bytes would take a second code
// and replace the lookup entry of the first. The ranking in learning merges duplicates beforehand.
bool SymbolTable::add(Symbol symbol) {
  if (n_symbols_ >= kMaxSymbols) return false;
  const std::uint16_t code = FSST_CODE_BASE + n_symbols_;
  if (symbol.length == 1) {
    byte_codes_[symbol.first_byte()] = Entry{code, 1, false};
  } else if (symbol.length == 2) {
    pair_codes_[symbol.value & 0xFFFF] = Entry{code, 2, false};
  } else {
    Bucket& bucket = buckets_[bucket_of(symbol.value)];
    if (bucket.length != 0) return false;
    bucket = Bucket(symbol, code);
  }
  symbols_[code] = symbol;
  ++n_symbols_;
  ++length_histogram_[symbol.length];
  return true;
}

FinalTable SymbolTable::finalize() const {
  // The count must fit in one byte, as serialise puts it in the lowest byte of the header, just
  // below the terminator.
  assert(n_symbols_ < FSST_CODE_BASE);
  const std::uint16_t n = n_symbols_;

  // Next free code of each length class; 2-byte symbols split into those that start a longer
  // symbol (counting up from 0) and the rest (counting down from the class's last code).
  std::array<std::uint16_t, 9> next{};
  // Final codes run through the 2-byte symbols, then lengths 3 to 8, then single bytes. With 3
  // symbols of length 2, 5 of length 3, 2 of length 4 and 4 single bytes, these classes start at
  // 0, 3, 8 and 10.
  std::uint16_t start = length_histogram_[2];
  for (unsigned length = 3; length <= 8; ++length) {
    next[length] = start;
    start += length_histogram_[length];
  }
  next[1] = n - length_histogram_[1];
  std::vector<bool> starts_longer(65536, false);
  for (std::uint16_t i = 0; i < n; ++i) {
    const Symbol& s = symbols_[FSST_CODE_BASE + i];
    if (s.length >= 3) starts_longer[s.value & 0xFFFF] = true;
  }
  std::uint16_t prefix_next = 0;
  // Signed, because it is -1 when there are no 2-byte symbols and may drop to -1 after the last
  // one is placed.
  int other_next = int(length_histogram_[2]) - 1;

  FinalTable table;
  table.symbols.resize(n);
  table.terminator = terminator_;
  std::array<std::uint16_t, kLearningCodes> new_code{};
  for (std::uint16_t i = 0; i < n; ++i) {
    const Symbol& s = symbols_[FSST_CODE_BASE + i];
    std::uint16_t code;
    if (s.length != 2) {
      code = next[s.length]++;
    } else if (starts_longer[s.value & 0xFFFF]) {
      code = prefix_next++;
    } else {
      code = std::uint16_t(other_next--);
    }
    new_code[FSST_CODE_BASE + i] = code;
    table.symbols[code] = s;
  }
  table.pair_prefix_count = prefix_next;

  table.byte_codes.fill(Entry{FSST_ESCAPE_CODE, 1, true});
  for (std::uint16_t b = 0; b < 256; ++b) {
    // A code below FSST_CODE_BASE means that no 1-byte symbol was added for this byte, so its
    // escape entry stays.
    const std::uint16_t code = byte_codes_[b].code;
    if (code >= FSST_CODE_BASE) table.byte_codes[b] = Entry{new_code[code], 1, false};
  }
  table.pair_codes.resize(65536);
  for (std::size_t pair = 0; pair < 65536; ++pair) {
    const Entry& learned = pair_codes_[pair];
    // A pair without its own symbol falls back to the entry of its first byte, the low one, so
    // byte_codes must be complete by now. One lookup then always gives an answer: 0x6261 without a
    // symbol uses the entry for 0x61.
    table.pair_codes[pair] = learned.length == 2 ? Entry{new_code[learned.code], 2, false}
                                                 : table.byte_codes[pair & 0xFF];
  }
  for (std::size_t i = 0; i < kHashBuckets; ++i) {
    if (buckets_[i].length != 0) {
      // The bucket position depends on the symbol's value and not on its code, so only the code
      // changes.
      table.buckets[i] = Bucket(buckets_[i].symbol(), new_code[buckets_[i].code]);
    }
  }
  return table;
}

void FinalTable::serialise(std::span<std::uint8_t> out) const {
  const std::size_t n = symbols.size();
  // The output needs 8 + 9 * n bytes: this header, n values of eight bytes, then n lengths. Two
  // symbols take 26 bytes, with the lengths at 24 and 25.
  const std::uint64_t header = FSST_MAGIC | std::uint64_t{1} << 24 |
                               std::uint64_t(pair_prefix_count & 0xFF) << 16 |
                               std::uint64_t(terminator & 0xFF) << 8 | n;
  for (unsigned i = 0; i < 8; ++i) out[i] = std::uint8_t(header >> (8 * i));
  for (std::size_t code = 0; code < n; ++code) {
    for (unsigned i = 0; i < 8; ++i) {
      // Shifting writes the lowest byte first on any host, which is also the order of the symbol's
      // own bytes.
      out[8 + 8 * code + i] = std::uint8_t(symbols[code].value >> (8 * i));
    }
    out[8 + 8 * n + code] = symbols[code].length;
  }
}

}  // namespace fsst::internal
