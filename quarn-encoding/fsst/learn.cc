/*
 * Learns a symbol table from data: whole values are drawn into a sample, a rare byte becomes the
 * terminator, and the table is then measured and rebuilt in rounds. Each round parses the sample
 * with the current table, which yields both that table's gain and the use counts the next one is
 * built from, so symbols grow by joining neighbours. The table with the best measured gain is
 * returned. All rounds share one set of counters, so counting must come before rebuilding.
 */
#include "quarn-encoding/fsst/learn.h"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/base/random.h"
#include "quarn-encoding/fsst/fsst.h"

namespace fsst::internal {
namespace {

constexpr std::size_t kSampleTarget = 16384;
constexpr std::size_t kSampleCapacity = 32768;
constexpr std::uint64_t kTerminatorLimit = 32768;
constexpr std::array<unsigned, 6> kRounds = {8, 38, 68, 98, 108, 128};
// In the round with this value, the last in kRounds, count_uses leaves the pair counters at zero
// and make_table proposes no joined symbols, so both must test the same constant.
constexpr unsigned kNoPairCounting = 128;

// Use counts of codes and of code pairs in one round, 16-bit and saturating.
struct Counters {
  std::array<std::uint16_t, kLearningCodes> single{};
  std::vector<std::uint16_t> pair = std::vector<std::uint16_t>(kLearningCodes * kLearningCodes);

  void clear() {
    single.fill(0);
    std::fill(pair.begin(), pair.end(), 0);
  }
  // Stopping at the maximum matters because a wrap to 0 would make a heavily used code look unused
  // to make_table, which skips zero counts.
  static void bump(std::uint16_t& counter) {
    if (counter != std::numeric_limits<std::uint16_t>::max()) ++counter;
  }
  void count(std::uint16_t code) { bump(single[code]); }
  void count(std::uint16_t first, std::uint16_t second) {
    bump(pair[std::size_t{first} * kLearningCodes + second]);
  }
  std::uint16_t of(std::uint16_t first, std::uint16_t second) const {
    return pair[std::size_t{first} * kLearningCodes + second];
  }
};

// A real symbol saves its length in one code byte; a pseudo-symbol costs two for one byte.
int gain_of(const SymbolTable& table, std::uint16_t code) {
  // A real 3-byte symbol gains 2, a real 1-byte symbol 0 and a pseudo-symbol -1, so a table
  // without real symbols scores minus the sample size.
  const int cost = code < FSST_CODE_BASE ? 2 : 1;
  return int(table.symbol(code).length) - cost;
}

// Greedy longest-symbol parse of every sampled value with `table`, counting each code used
// and each pair of neighbouring codes (and, after a multi-byte symbol, the single byte that
// follows it, so that shorter extensions get counted too). Returns the bytes saved.
std::int64_t count_uses(const Sample& sample, const SymbolTable& table, unsigned f,
                        Counters& counters) {
  counters.clear();
  std::int64_t gain = 0;
  for (std::size_t v = 0; v + 1 < sample.offsets.size(); ++v) {
    const std::uint8_t* value = sample.bytes.data() + sample.offsets[v];
    const std::size_t length = sample.offsets[v + 1] - sample.offsets[v];
    if (length == 0) continue;
    std::uint16_t code1 = table.longest_code(value, length);
    std::size_t pos = table.symbol(code1).length;
    gain += gain_of(table, code1);
    while (true) {
      counters.count(code1);
      // The test is for equality, so it relies on longest_code never matching more than the
      // remaining length it is given.
      if (pos == length) break;
      if (table.symbol(code1).length > 1) counters.count(value[pos]);
      const std::uint16_t code2 = table.longest_code(value + pos, length - pos);
      gain += gain_of(table, code2);
      if (f < kNoPairCounting) {
        counters.count(code1, code2);
        if (table.symbol(code2).length > 1) counters.count(code1, value[pos]);
      }
      pos += table.symbol(code2).length;
      code1 = code2;
    }
  }
  return gain;
}

struct Candidate {
  Symbol symbol;
  std::uint32_t gain = 0;
};

class Candidates {
 public:
  // Integer division gives minimum counts of 0, 1, 2, 3, 4 and 5 for the six rounds, so early
  // rounds admit rare candidates and later ones are stricter.
  explicit Candidates(unsigned f) : threshold_((5 * f) / 128) {}

  void add(Symbol symbol, std::uint32_t count) {
    if (count < threshold_) return;
    list_.push_back(Candidate{symbol, count * symbol.length});
  }

  // Duplicates merged (their gains added), highest gain first, then the smaller value.
  std::vector<Candidate> ranked() && {
    std::sort(list_.begin(), list_.end(), [](const Candidate& a, const Candidate& b) {
      // The length is compared too, since the value alone cannot tell a symbol from the same
      // symbol followed by zero bytes.
      return a.symbol.value != b.symbol.value ? a.symbol.value < b.symbol.value
                                              : a.symbol.length < b.symbol.length;
    });
    std::vector<Candidate> merged;
    for (const Candidate& c : list_) {
      // The same string can arise from several joins, such as "a" + "bc" and "ab" + "c"; sorting
      // has made such copies adjacent, so looking at the last merged entry is enough.
      if (!merged.empty() && merged.back().symbol.value == c.symbol.value &&
          merged.back().symbol.length == c.symbol.length) {
        merged.back().gain += c.gain;
      } else {
        merged.push_back(c);
      }
    }
    // Stability keeps the value order among equal gains, which makes the ranking repeatable.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const Candidate& a, const Candidate& b) { return a.gain > b.gain; });
    return merged;
  }

 private:
  std::uint32_t threshold_;
  std::vector<Candidate> list_;
};

Symbol concatenate(const Symbol& first, const Symbol& second) {
  // The first symbol sits in the low bytes: "ab" (0x6261) and "c" (0x63) give 0x636261 with length
  // 3. Lengths 5 and 6 are cut to 8. The first symbol must be shorter than 8 bytes, or the shift
  // would reach the full 64 bits; make_table ensures this.
  const unsigned length = std::min(8u, unsigned(first.length) + second.length);
  return Symbol{low_bytes(first.value | second.value << (8 * first.length), length),
                std::uint8_t(length)};
}

// Rebuilds `table` from the symbols and concatenated pairs that this round counted.
void make_table(SymbolTable& table, Counters& counters, unsigned f) {
  // With the factor 8 for single bytes below, the terminator reaches a gain of 524280, the most
  // one unmerged candidate can have, so it ranks near the front even if it is rare or absent in
  // the sample.
  counters.single[table.terminator()] = std::numeric_limits<std::uint16_t>::max();
  const std::uint8_t terminator_byte = std::uint8_t(table.terminator());
  const std::uint16_t codes = FSST_CODE_BASE + table.n_symbols();
  Candidates candidates(f);
  for (std::uint16_t s1 = 0; s1 < codes; ++s1) {
    if (counters.single[s1] == 0) continue;
    const Symbol& first = table.symbol(s1);
    // The weight of 8 favours single bytes, which would otherwise lose to longer symbols; even one
    // use then passes the highest threshold of 5.
    candidates.add(first, std::uint32_t(counters.single[s1]) * (first.length == 1 ? 8 : 1));
    // Joins starting with the terminator are skipped here and those whose second part starts with
    // it below. As longer symbols arise only from joins, none ever contains the terminator byte.
    if (first.length == 8 || first.first_byte() == terminator_byte || f == kNoPairCounting) {
      continue;
    }
    for (std::uint16_t s2 = 0; s2 < codes; ++s2) {
      const std::uint16_t count = counters.of(s1, s2);
      const Symbol& second = table.symbol(s2);
      if (count == 0 || second.first_byte() == terminator_byte) continue;
      candidates.add(concatenate(first, second), count);
    }
  }
  // Ranking must finish before the table is cleared, because the symbols being joined are read
  // from that table.
  const std::vector<Candidate> ranked = std::move(candidates).ranked();
  table.clear_symbols();
  for (const Candidate& c : ranked) {
    if (table.n_symbols() >= kMaxSymbols) break;
    // A symbol of three or more bytes is refused if its bucket is taken, so the better ranked one
    // keeps the place and the loop goes on to fill the table with later candidates.
    table.add(c.symbol);
  }
}

}  // namespace

Sample draw_sample(std::span<const std::uint8_t> input, std::span<const std::int32_t> offsets,
                   std::uint64_t seed) {
  Sample sample;
  sample.bytes.reserve(kSampleCapacity);
  sample.offsets.push_back(0);
  // Without this return the loop below would never end, since no draw could add a byte.
  if (offsets.size() < 2 || offsets.back() == offsets.front()) return sample;
  base::Random random(seed);
  const std::size_t values = offsets.size() - 1;
  while (sample.bytes.size() < kSampleTarget) {
    const std::size_t v = random.below(values);
    // Values are never cut, so the sample may exceed the target by almost one whole value. Offsets
    // must ascend and lie within the input.
    sample.bytes.insert(sample.bytes.end(), input.begin() + offsets[v],
                        input.begin() + offsets[v + 1]);
    sample.offsets.push_back(sample.bytes.size());
  }
  return sample;
}

std::uint16_t choose_terminator(std::span<const std::uint8_t> sample) {
  std::array<std::uint64_t, 256> counts{};
  for (std::uint8_t b : sample) ++counts[b];
  std::uint16_t terminator = kNoTerminator;
  for (std::uint16_t b = 0; b < 256; ++b) {
    // The strict comparison keeps the lowest byte on ties, so an empty sample yields 0. No byte
    // qualifies only if all 256 reach the limit, which takes at least 8388608 sampled bytes.
    if (counts[b] < kTerminatorLimit &&
        (terminator == kNoTerminator || counts[b] < counts[terminator])) {
      terminator = b;
    }
  }
  return terminator;
}

SymbolTable learn_table(const Sample& sample) {
  SymbolTable table;
  table.set_terminator(choose_terminator(sample.bytes));
  SymbolTable best = table;
  std::int64_t best_gain = std::numeric_limits<std::int16_t>::min();
  Counters counters;
  for (unsigned f : kRounds) {
    const std::int64_t gain = count_uses(sample, table, f, counters);
    // On equal gain the later table wins. The gain belongs to the table as it stood before this
    // round's rebuild, so the copy must be taken before make_table.
    if (gain >= best_gain) {
      best = table;
      best_gain = gain;
    }
    make_table(table, counters, f);
  }
  return best;
}

}  // namespace fsst::internal
